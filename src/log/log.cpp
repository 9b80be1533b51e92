#include "log/log.h"

#include "platform/win32.h"

#include <algorithm>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

// Held by log_write, log_init and log_close: a report never touches a stream
// that is being closed or rotated, and a whole line goes out at once.
std::mutex g_log_lock;
FILE* g_log_file = nullptr;
char g_log_path[260] = {};  // of the open log, for the rotation while it is written
log_time_source g_time_source = &std::time;

constexpr size_t kPathBuffer = sizeof g_log_path;
// Messages up to this long are formatted on the stack; longer ones get a block.
constexpr size_t kInlineMessage = 512;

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

// Moves the log to its ".1" name, replacing an older one.
bool move_to_rotated(const char* log_path) {
    char rotated_path[kPathBuffer];
    int n = std::snprintf(rotated_path, sizeof rotated_path, "%s.1", log_path);
    if (n <= 0 || (size_t)n >= sizeof rotated_path) return false;  // never rotate to a cut name
    return MoveFileExA(log_path, rotated_path, MOVEFILE_REPLACE_EXISTING) != FALSE;
}

bool rotate_if_large(const char* log_path) {
    DWORD size;
    if (!probe_size(log_path, &size) || size <= kLogRotateAboveBytes) return true;
    return move_to_rotated(log_path);
}

FILE* open_log(char (&log_path)[kPathBuffer]) {
    if (!build_log_path(log_path)) return nullptr;
    if (!rotate_if_large(log_path)) return nullptr;
    return _fsopen(log_path, "a+", _SH_DENYNO);
}

// Bytes that `length` characters of text take in the file: the stream is in
// text mode, which on Windows writes each line end as two.
size_t bytes_in_file(const char* text, size_t length) {
#ifdef _WIN32
    return length + (size_t)std::count(text, text + length, '\n');
#else
    (void)text;
    return length;
#endif
}

// With the lock held and the log open: whether a line of `line_bytes` may be
// written. When it would take the log past its limit, the log moves to ".1"
// and a fresh one is opened. A log that cannot be moved (held open elsewhere,
// as at log_init, or the move fails) is written on up to twice its limit and
// the move tried again with the next line; past that the line is dropped, so
// that no flood of lines can grow the file further. A log that cannot be
// reopened stays closed until the next log_init.
bool make_room(size_t line_bytes) {
    const long end = std::fseek(g_log_file, 0, SEEK_END) == 0 ? std::ftell(g_log_file) : -1L;
    if (end == 0) return true;  // an empty log takes any line: rotating it would only empty ".1"
    if (end > 0 && (unsigned long)end <= kLogRotateAboveBytes && line_bytes <= kLogRotateAboveBytes - (unsigned long)end)
        return true;
    std::fclose(g_log_file);
    const bool moved = move_to_rotated(g_log_path);
    g_log_file = _fsopen(g_log_path, "a+", _SH_DENYNO);
    if (g_log_file == nullptr) return false;
    if (moved) return true;
    return end > 0 && (unsigned long)end <= kLogHeldBytes && line_bytes <= kLogHeldBytes - (unsigned long)end;
}

// Lines dropped since the log last took one; the count goes in front of the
// next line that is written.
uint64_t g_lines_dropped = 0;

// The line that says how many were dropped, with the prefix of the line it
// goes in front of: empty when none were.
std::string dropped_lines_report(const char* prefix) {
    if (g_lines_dropped == 0) return std::string();
    char report[200];
    const int n = std::snprintf(report, sizeof report,
                                "%s" LOG_REPORT_PREFIX "%llu lines not written: the log had reached twice its limit "
                                "and could not be moved to .1\n",
                                prefix, "log_write", __LINE__, "ERR", (unsigned long long)g_lines_dropped);
    return n > 0 && (size_t)n < sizeof report ? std::string(report, (size_t)n) : std::string();
}

}  // namespace

void log_init() {
    bool opened;
    {
        // Under the lock: a write that rotates never meets an opening that rotates too.
        std::lock_guard<std::mutex> guard(g_log_lock);
        if (g_log_file != nullptr) std::fclose(g_log_file);  // never left open twice
        g_log_file = open_log(g_log_path);
        opened = g_log_file != nullptr;
    }
    if (!opened) {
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

    char prefix[40];
    const int prefix_length = std::snprintf(prefix, sizeof prefix, "%s:%03d:", date_time, microseconds);
    if (prefix_length < 0 || (size_t)prefix_length >= sizeof prefix) return;

    // The message is formatted first: its length decides whether the log rotates before it.
    char inline_message[kInlineMessage];
    char* message = inline_message;
    va_list arguments;
    va_start(arguments, format);
    va_list again;
    va_copy(again, arguments);
    const int message_length = std::vsnprintf(inline_message, sizeof inline_message, format, arguments);
    va_end(arguments);
    if (message_length >= 0 && (size_t)message_length >= sizeof inline_message) {
        message = static_cast<char*>(std::malloc((size_t)message_length + 1));
        if (message != nullptr) std::vsnprintf(message, (size_t)message_length + 1, format, again);
    }
    va_end(again);
    if (message_length < 0 || message == nullptr) return;  // nothing to write, or no memory to write it from

    const std::string dropped = dropped_lines_report(prefix);
    if (make_room(bytes_in_file(dropped.data(), dropped.size()) + bytes_in_file(prefix, (size_t)prefix_length) +
                  bytes_in_file(message, (size_t)message_length))) {
        std::fwrite(dropped.data(), 1, dropped.size(), g_log_file);
        std::fwrite(prefix, 1, (size_t)prefix_length, g_log_file);
        std::fwrite(message, 1, (size_t)message_length, g_log_file);
        std::fflush(g_log_file);
        g_lines_dropped = 0;
    } else if (g_log_file != nullptr) {
        ++g_lines_dropped;  // counted only where a log would have taken it
    }
    if (message != inline_message) std::free(message);
}

bool log_to_stderr(const char*) { return false; }

bool log_to_file(const char* level) { return std::strcmp(level, "ERR") == 0; }

void log_set_time_source(log_time_source source) {
    std::lock_guard<std::mutex> guard(g_log_lock);
    g_time_source = source ? source : &std::time;
}
