// event_messages SOURCE [ID/INSERTS...]: what the event log would show for the
// events of SOURCE in the Application log, read as an event viewer reads them:
// the source's key gives the message file (EventMessageFile), the file is
// loaded as data, and each event's text is formatted from its message table
// with FormatMessageA, the inserts given as "<1>", "<2>", ...
//
// Prints "file=PATH" (the message file as registered, environment variables
// expanded), then one line "ID: TEXT" per event asked for (the message's line
// end taken off). Binary mode ("\n" only). Exit status: 0; 1 when the source
// is not registered (prints "no source: error N"); 3 when a message is
// missing; 2 usage.
#include "platform/win32.h"

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kSourcesKey = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\";

bool message_file(const char* source, std::string* path, LSTATUS* status) {
    HKEY key = nullptr;
    *status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, (std::string(kSourcesKey) + source).c_str(), 0, KEY_READ, &key);
    if (*status != ERROR_SUCCESS) return false;
    char data[1024] = {};
    DWORD size = sizeof data - 1;
    DWORD type = 0;
    *status = RegQueryValueExA(key, "EventMessageFile", nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
    RegCloseKey(key);
    if (*status != ERROR_SUCCESS) return false;
    char expanded[1024] = {};
    if (type == REG_EXPAND_SZ && ExpandEnvironmentStringsA(data, expanded, sizeof expanded) != 0)
        *path = expanded;
    else
        *path = data;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    if (argc < 2) {
        std::fputs("Use: event_messages SOURCE [ID/INSERTS...]\n", stdout);
        return 2;
    }
    std::string path;
    LSTATUS status = ERROR_SUCCESS;
    if (!message_file(argv[1], &path, &status)) {
        std::printf("no source: error %ld\n", (long)status);
        return 1;
    }
    std::printf("file=%s\n", path.c_str());
    HMODULE module = LoadLibraryExA(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) {
        std::printf("the message file cannot be loaded: error %lu\n", (unsigned long)GetLastError());
        return 3;
    }
    int result = 0;
    for (int i = 2; i < argc; ++i) {
        const unsigned long id = std::strtoul(argv[i], nullptr, 10);
        const char* slash = std::strchr(argv[i], '/');
        const int count = slash != nullptr ? std::atoi(slash + 1) : 0;
        std::vector<std::string> inserts;
        for (int n = 1; n <= count; ++n) inserts.push_back("<" + std::to_string(n) + ">");
        std::vector<DWORD_PTR> arguments;
        for (const std::string& s : inserts) arguments.push_back(reinterpret_cast<DWORD_PTR>(s.c_str()));
        char* text = nullptr;
        const DWORD length = FormatMessageA(
            FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_ARGUMENT_ARRAY, module, id,
            MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<LPSTR>(&text), 0,
            reinterpret_cast<va_list*>(arguments.empty() ? nullptr : arguments.data()));
        if (length == 0) {
            std::printf("%lu: no message (error %lu)\n", id, (unsigned long)GetLastError());
            result = 3;
            continue;
        }
        std::string message(text, length);
        LocalFree(text);
        while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
        std::printf("%lu: %s\n", id, message.c_str());
    }
    FreeLibrary(module);
    return result;
}
