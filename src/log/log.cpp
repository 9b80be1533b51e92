#include "log/log.h"

#include "platform/win32.h"

#include <cstdarg>
#include <cstring>
#include <mutex>

namespace {

// Held by log_write, log_init and log_close: a report never touches a stream
// that is being closed, and a whole line goes out at once.
std::mutex g_log_lock;
FILE* g_log_file = nullptr;
log_time_source g_time_source = &std::time;

constexpr size_t kPathBuffer = 260;

static_assert(sizeof(std::time_t) >= 8, "the log's times need a time_t that lasts past 2038");

bool local_time(std::time_t now, std::tm* out) {
#ifdef _WIN32
    return localtime_s(out, &now) == 0;
#else
    return localtime_r(&now, out) != nullptr;
#endif
}

// The log path beside the executable, or false when it cannot be had.
bool build_log_path(char (&log_path)[kPathBuffer]) {
    char directory[kPathBuffer];
    DWORD length = GetModuleFileNameA(nullptr, directory, sizeof directory);
    if (length == 0 || length >= sizeof directory) return false;
    char* last_backslash = std::strrchr(directory, '\\');
    if (last_backslash == nullptr) return false;
    *last_backslash = '\0';
    int n = std::snprintf(log_path, sizeof log_path, "%s\\%s", directory, kLogFileName);
    return n > 0 && (size_t)n < sizeof log_path;
}

// Size of the existing log, or false when there is none or it cannot be probed
// (the probe asks for exclusive access, so a log open elsewhere has no size).
bool probe_size(const char* log_path, DWORD* size) {
    HANDLE file = CreateFileA(log_path, GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    *size = GetFileSize(file, nullptr);
    CloseHandle(file);
    return *size != INVALID_FILE_SIZE;
}

bool rotate_if_large(const char* log_path) {
    DWORD size;
    if (!probe_size(log_path, &size) || size <= kLogRotateAboveBytes) return true;
    char rotated_path[kPathBuffer];
    int n = std::snprintf(rotated_path, sizeof rotated_path, "%s.1", log_path);
    if (n <= 0 || (size_t)n >= sizeof rotated_path) return false;  // never rotate to a cut name
    return MoveFileExA(log_path, rotated_path, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

FILE* open_log() {
    char log_path[kPathBuffer];
    if (!build_log_path(log_path)) return nullptr;
    if (!rotate_if_large(log_path)) return nullptr;
    return _fsopen(log_path, "a+", _SH_DENYNO);
}

}  // namespace

void log_init() {
    FILE* opened = open_log();
    {
        std::lock_guard<std::mutex> guard(g_log_lock);
        if (g_log_file != nullptr) std::fclose(g_log_file);  // never left open twice
        g_log_file = opened;
    }
    if (opened == nullptr) {
        std::fputs("log_init failed.", stdout);
        std::fflush(stdout);
    }
}

void log_close() {
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log_file != nullptr) {
        std::fclose(g_log_file);
        g_log_file = nullptr;
    }
}

void log_write(const char* format, ...) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    if (g_log_file == nullptr) return;

    char date_time[20];
    std::tm local;
    if (!local_time(g_time_source(nullptr), &local) ||
        std::strftime(date_time, sizeof date_time, "%Y-%m-%d %H:%M:%S", &local) == 0)
        date_time[0] = '\0';

    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    ULONGLONG ticks = ((ULONGLONG)now.dwHighDateTime << 32) | now.dwLowDateTime;
    int microseconds = (int)((ticks / 10) % 1000000);

    std::fprintf(g_log_file, "%s:%03d:", date_time, microseconds);
    va_list arguments;
    va_start(arguments, format);
    std::vfprintf(g_log_file, format, arguments);
    va_end(arguments);
    std::fflush(g_log_file);
}

bool log_to_stderr(const char*) { return false; }

bool log_to_file(const char* level) { return std::strcmp(level, "ERR") == 0; }

void log_set_time_source(log_time_source source) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_time_source = source ? source : &std::time;
}
