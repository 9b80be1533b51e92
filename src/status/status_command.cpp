/*
 * Asks the running service for its status over a named pipe and prints the answer. ask_status
 * opens the pipe within a single deadline and checks through the service control manager that the
 * pipe's server process is the service's. It then writes one ask byte, reads a little-endian
 * length and that many bytes, and masks control bytes before returning the document. One Request,
 * a single OVERLAPPED with its event, carries each transfer in turn, so each transfer must end or
 * be cancelled before the next one starts. status_command prints the reply and returns its exit
 * code; is_status_command decides from argv whether it runs.
 */
#include "status/status_command.h"

#include "log/event_log.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An overlapped request ended or given up: its OVERLAPPED is free again.
class Request {
public:
    Request() {
        std::memset(&ov_, 0, sizeof ov_);
        // This is a manual-reset event that starts unsignalled. If it cannot be created, ready()
        // is false and no transfer may run.
        ov_.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    }
    ~Request() {
        if (ov_.hEvent != nullptr) CloseHandle(ov_.hEvent);
    }
    Request(const Request&) = delete;
    Request& operator=(const Request&) = delete;
    bool ready() const { return ov_.hEvent != nullptr; }

    // Moves `length` bytes before `deadline` (GetTickCount64). 0, or the error:
    // ERROR_SEM_TIMEOUT when the deadline passed first, ERROR_BROKEN_PIPE when
    // the other end closed.
    DWORD transfer(HANDLE pipe, bool write, char* data, DWORD length, ULONGLONG deadline) {
        while (length > 0) {
            DWORD done = 0;
            // The call runs overlapped, so the byte count comes from GetOverlappedResult. A call
            // that completes at once still signals the event, so every path waits the same way.
            BOOL ok = write ? WriteFile(pipe, data, length, nullptr, &ov_) : ReadFile(pipe, data, length, nullptr, &ov_);
            if (!ok && GetLastError() != ERROR_IO_PENDING) return GetLastError();
            const ULONGLONG now = GetTickCount64();
            // Once the deadline has passed, the wait is 0, which only checks whether the request
            // has already finished.
            const DWORD left = now >= deadline ? 0 : (DWORD)(deadline - now);
            if (WaitForSingleObject(ov_.hEvent, left) != WAIT_OBJECT_0) {
                // The request is cancelled and then awaited, so neither the OVERLAPPED nor the
                // caller's buffer is still in use on return. A request that finished meanwhile, or
                // a wait that failed, is still reported as a timeout.
                CancelIoEx(pipe, &ov_);
                GetOverlappedResult(pipe, &ov_, &done, TRUE);  // cancelled, or ended meanwhile: either way over
                return ERROR_SEM_TIMEOUT;
            }
            if (!GetOverlappedResult(pipe, &ov_, &done, FALSE)) return GetLastError();
            // A transfer that moves nothing counts as the other end closing. Otherwise the loop
            // continues with the remainder, so a 4-byte read that arrives as 3 bytes and then 1
            // takes two passes.
            if (done == 0) return ERROR_BROKEN_PIPE;
            data += done;
            length -= done;
        }
        return 0;
    }

private:
    OVERLAPPED ov_;
};

// `what` names the step that failed, and any text longer than the buffer is cut off.
std::string error_words(const char* what, DWORD error) {
    char text[160];
    if (error == ERROR_SEM_TIMEOUT)
        std::snprintf(text, sizeof text, "the service did not answer in time (%s)", what);
    else if (error == ERROR_BROKEN_PIPE || error == ERROR_PIPE_NOT_CONNECTED || error == ERROR_NO_DATA)
        std::snprintf(text, sizeof text, "the service closed the status pipe before it answered (%s)", what);
    else
        std::snprintf(text, sizeof text, "the status pipe failed (%s, error %lu)", what, (unsigned long)error);
    return text;
}

// Opens the pipe within the deadline: an instance free now, or the first to be.
HANDLE open_pipe(const char* pipe_name, ULONGLONG deadline, StatusReply* reply) {
    // Each pass tries to open the pipe. A busy pipe waits for a free instance and then loops back,
    // because another client may take that instance first and leave it busy again.
    for (;;) {
        // Identification only: a server that is not the service learns who asks, and cannot act as them.
        HANDLE pipe = CreateFileA(pipe_name, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
        if (pipe != INVALID_HANDLE_VALUE) return pipe;
        DWORD error = GetLastError();
        if (error == ERROR_PIPE_BUSY) {
            const ULONGLONG now = GetTickCount64();
            // Never 0 (the server's default wait) nor NMPWAIT_WAIT_FOREVER.
            const DWORD left = now + 1 >= deadline ? 1 : (DWORD)(deadline - now);
            if (now < deadline && WaitNamedPipeA(pipe_name, left)) continue;
            // A deadline that has already passed counts as a timeout without any wait. A wait that
            // failed for another reason, such as the pipe's name vanishing, is sorted by the
            // checks below.
            error = now < deadline ? GetLastError() : ERROR_SEM_TIMEOUT;
            if (error == ERROR_SEM_TIMEOUT || error == ERROR_PIPE_BUSY) {
                reply->exit_code = kStatusNoAnswer;
                reply->failure = "the service did not answer in time (every instance of its status pipe is busy)";
                return INVALID_HANDLE_VALUE;
            }
        }
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            reply->exit_code = kStatusNotRunning;
            reply->failure = std::string("the service is not running (no status pipe ") + pipe_name + ")";
        } else if (error == ERROR_ACCESS_DENIED) {
            reply->exit_code = kStatusRefused;
            reply->failure = "access denied: only administrators (from an elevated prompt) and SYSTEM may ask";
        } else {
            reply->exit_code = kStatusNoAnswer;
            reply->failure = error_words("open", error);
        }
        return INVALID_HANDLE_VALUE;
    }
}

// The service's state and process as the service control manager knows them:
// 0, or the error (ERROR_SERVICE_DOES_NOT_EXIST when it is not installed).
DWORD query_service(SERVICE_STATUS_PROCESS* status) {
    // It asks only for the connect and query-status rights, and closes every handle it opened on
    // each path.
    DWORD error = 0;
    SC_HANDLE manager = OpenSCManagerA(nullptr, nullptr, SC_MANAGER_CONNECT);
    if (manager == nullptr) return GetLastError();
    SC_HANDLE service = OpenServiceA(manager, kServiceName, SERVICE_QUERY_STATUS);
    if (service == nullptr) {
        error = GetLastError();
    } else {
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service, SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(status), sizeof *status,
                                  &needed))
            error = GetLastError();
        CloseServiceHandle(service);
    }
    CloseServiceHandle(manager);
    return error;
}

// Whether the process that serves `pipe` is the running service's. Anyone may
// make the pipe's name while the service does not hold it: where the server is
// another program, or cannot be told, `reply` says so and nothing is asked of it.
bool served_by_the_service(HANDLE pipe, StatusReply* reply) {
    const char* const kNotShown = ": its answer is not shown";
    ULONG server = 0;
    // The server's process ID is compared with the one the service control manager reports before
    // the ask byte is written, so a pipe made by another program is sent nothing.
    if (!GetNamedPipeServerProcessId(pipe, &server)) {
        const DWORD error = GetLastError();
        reply->exit_code = kStatusNotTheService;
        reply->failure = "whose status pipe this is cannot be told (error " + std::to_string(error) + ")" + kNotShown;
        return false;
    }
    SERVICE_STATUS_PROCESS service;
    std::memset(&service, 0, sizeof service);
    const DWORD error = query_service(&service);
    const std::string who = "process " + std::to_string(server);
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) {
        reply->exit_code = kStatusNotRunning;
        reply->failure = "the service is not installed, yet " + who + " serves its status pipe" + kNotShown;
    } else if (error != 0) {
        reply->exit_code = kStatusNotTheService;
        reply->failure = "the service's process cannot be told (error " + std::to_string(error) + ")" + kNotShown;
    } else if (service.dwCurrentState == SERVICE_STOPPED || service.dwProcessId == 0) {
        reply->exit_code = kStatusNotRunning;
        reply->failure = "the service is not running, yet " + who + " serves its status pipe" + kNotShown;
    } else if (service.dwProcessId != server) {
        reply->exit_code = kStatusNotTheService;
        reply->failure = "the status pipe is served by " + who + ", not by the service (process " +
                         std::to_string(service.dwProcessId) + ")" + kNotShown;
    } else {
        return true;
    }
    return false;
}

}  // namespace

StatusReply ask_status(bool json, const char* pipe_name, DWORD wait_ms) {
    StatusReply reply;
    // This single deadline bounds both the open and every transfer, so wait_ms covers the whole
    // exchange rather than each step.
    const ULONGLONG deadline = GetTickCount64() + wait_ms;
    Request request;
    // Without an event no overlapped transfer can be awaited, so nothing is opened and exit_code
    // keeps its initial value.
    if (!request.ready()) {
        reply.failure = "no event for the request";
        return reply;
    }
    HANDLE pipe = open_pipe(pipe_name, deadline, &reply);
    if (pipe == INVALID_HANDLE_VALUE) return reply;
    if (!served_by_the_service(pipe, &reply)) {
        CloseHandle(pipe);
        return reply;
    }
    char ask = json ? kStatusAskJson : kStatusAskText;
    unsigned char length_bytes[kStatusLengthBytes];
    DWORD error = request.transfer(pipe, true, &ask, 1, deadline);
    if (error != 0) {
        reply.failure = error_words("request", error);
    } else if ((error = request.transfer(pipe, false, reinterpret_cast<char*>(length_bytes), kStatusLengthBytes,
                                         deadline)) != 0) {
        reply.failure = error_words("answer", error);
    } else {
        uint32_t length = 0;
        // Byte i goes to bits 8*i and up, so the bytes 0x10 and 0x02 followed by zeros make 0x210,
        // which is 528.
        for (size_t i = 0; i < kStatusLengthBytes; ++i) length |= static_cast<uint32_t>(length_bytes[i]) << (8 * i);
        // The length is checked before the string is sized, so an oversized length is never
        // allocated.
        if (length > kStatusAnswerMaxBytes) {
            reply.failure = "the answer is larger than any the service gives (" + std::to_string(length) + " bytes)";
        } else {
            std::string document(length, '\0');
            // A length of 0 gives an empty document without a read.
            error = length == 0 ? 0 : request.transfer(pipe, false, &document[0], length, deadline);
            if (error != 0) {
                reply.failure = error_words("answer", error);
            } else {
                // The service writes printable ASCII and line ends only; whatever
                // answers here cannot steer the terminal.
                for (char& c : document) {
                    const unsigned char u = static_cast<unsigned char>(c);
                    // Among control bytes only '\n' is kept: a tab, carriage return or escape
                    // becomes '?', as does every byte from 0x7f up.
                    if (u != '\n' && (u < 0x20 || u >= 0x7f)) c = '?';
                }
                reply.document = std::move(document);
                reply.exit_code = kStatusAnswered;
            }
        }
    }
    // The pipe is closed on every path once it is open, whether or not an answer came.
    CloseHandle(pipe);
    return reply;
}

bool is_status_command(int argc, char** argv, bool* json) {
    // "status" matches in any letter case, while "--json" must match exactly and only as the third
    // argument. Any other shape is not this command and leaves *json untouched.
    if (argc < 2 || argc > 3 || lstrcmpiA(argv[1], "status") != 0) return false;
    if (argc == 3 && std::strcmp(argv[2], "--json") != 0) return false;
    *json = argc == 3;
    return true;
}

int status_command(bool json) {
    for (FILE* stream : {stdout, stderr}) {  // byte for byte, as every message of the program
        const int fd = _fileno(stream);
        // Binary mode stops the C runtime from turning each '\n' into "\r\n", so the document is
        // written as received.
        if (fd >= 0) _setmode(fd, _O_BINARY);
    }
    // The pipe name and wait are the defaults of ask_status's declaration.
    const StatusReply reply = ask_status(json);
    if (reply.exit_code == kStatusAnswered) {
        std::fwrite(reply.document.data(), 1, reply.document.size(), stdout);
        std::fflush(stdout);
    } else {
        std::fprintf(stderr, "nxrservice status: %s\n", reply.failure.c_str());
        std::fflush(stderr);
    }
    return reply.exit_code;
}
