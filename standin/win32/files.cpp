// Files: the module path, CreateFileA with Windows sharing rules, sizes,
// moves, _fsopen, the system clock and lstrcmpiA.
#include "standin/fakes/controls_state.h"
#include "standin/fakes/driver_registry.h"
#include "standin/win32/kernel_objects.h"
#include "standin/fakes/standin_control.h"

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <list>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace standin {
namespace {

// Every open of a file through the stand-in, so that a later open or move can
// be refused as Windows would refuse it.
struct OpenFile {
    std::string path;
    // The GENERIC_* and FILE_SHARE_* bits of the open; _fsopen translates its mode and share flag
    // into the same bits.
    DWORD access;
    DWORD share;
};
// Guards open_files only during list operations, never across the host open() call.
std::mutex g_open_lock;
std::list<OpenFile>& open_files() {
    // Never destroyed, so a handle closed late in exit can still erase its entry.
    static auto* l = new std::list<OpenFile>;
    return *l;
}

using OpenEntry = std::list<OpenFile>::iterator;

// Both directions must agree: the existing open must share what the new one asks for, and the new
// open must share what the existing one holds. An existing GENERIC_READ open that shares only
// reading refuses a new write open, and it also refuses a read-only open that shares nothing.
// Delete sharing is not checked here.
bool compatible(const OpenFile& a, DWORD access, DWORD share) {
    if ((access & GENERIC_READ) && !(a.share & FILE_SHARE_READ)) return false;
    if ((access & GENERIC_WRITE) && !(a.share & FILE_SHARE_WRITE)) return false;
    if ((a.access & GENERIC_READ) && !(share & FILE_SHARE_READ)) return false;
    if ((a.access & GENERIC_WRITE) && !(share & FILE_SHARE_WRITE)) return false;
    return true;
}

// Registers an open, or says why it is refused (0 when it is not).
DWORD register_open(const std::string& path, DWORD access, DWORD share, OpenEntry* entry) {
    std::lock_guard<std::mutex> guard(g_open_lock);
    // One conflicting open refuses the new one. The check and the insert happen under one lock, so
    // two racing opens cannot both pass.
    for (const OpenFile& f : open_files())
        if (f.path == path && !compatible(f, access, share)) return ERROR_SHARING_VIOLATION;
    // std::list keeps earlier iterators valid across insertions, so the stored iterator can later
    // erase exactly this open.
    open_files().push_front(OpenFile{path, access, share});
    *entry = open_files().begin();
    return 0;
}

void unregister_open(OpenEntry entry) {
    std::lock_guard<std::mutex> guard(g_open_lock);
    open_files().erase(entry);
}

// share_of_all is the intersection of the share flags of every open of path, or all three flags
// when none is open.
bool is_open(const std::string& path, DWORD* share_of_all) {
    std::lock_guard<std::mutex> guard(g_open_lock);
    bool found = false;
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    for (const OpenFile& f : open_files())
        if (f.path == path) {
            found = true;
            share &= f.share;
        }
    *share_of_all = share;
    return found;
}

// errno values not listed here read as ERROR_ACCESS_DENIED.
DWORD error_from_errno(int e) {
    switch (e) {
    case ENOENT: return ERROR_FILE_NOT_FOUND;
    case ENOTDIR: return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return ERROR_ACCESS_DENIED;
    case EEXIST: return ERROR_FILE_EXISTS;
    case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
    case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
    default: return ERROR_ACCESS_DENIED;
    }
}

// The kernel object behind a CreateFileA handle. Destroying it closes the descriptor and ends the
// registration, so its sharing rules stop applying.
struct File : KernelObject {
    int fd;
    OpenEntry entry;
    File(int descriptor, OpenEntry e) : fd(descriptor), entry(e) {}
    ~File() override {
        ::close(fd);
        unregister_open(entry);
    }
};

// The stream behind _fsopen: a stdio stream whose close also ends its
// registration as an open file.
struct SharedStream {
    // The fopencookie cookie, owned by the stream and freed in stream_close.
    int fd;
    OpenEntry entry;
};

ssize_t stream_read(void* cookie, char* buffer, size_t size) {
    return ::read(static_cast<SharedStream*>(cookie)->fd, buffer, size);
}
ssize_t stream_write(void* cookie, const char* buffer, size_t size) {
    return ::write(static_cast<SharedStream*>(cookie)->fd, buffer, size);
}
// fopencookie passes the offset in and expects the new position back in *offset, with 0 or -1 as
// the result.
int stream_seek(void* cookie, off64_t* offset, int whence) {
    off_t r = ::lseek(static_cast<SharedStream*>(cookie)->fd, *offset, whence);
    if (r < 0) return -1;
    *offset = r;
    return 0;
}
// Runs on fclose and also when fopencookie fails; it frees the cookie, so nothing may use it
// afterwards.
int stream_close(void* cookie) {
    auto* s = static_cast<SharedStream*>(cookie);
    int r = ::close(s->fd);
    unregister_open(s->entry);
    delete s;
    return r;
}

std::string real_module_path() {
    char buffer[4096];
    // readlink does not NUL-terminate, so n gives the length; a failure yields an empty path.
    ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return std::string();
    return windows_path(std::string(buffer, (size_t)n));
}

}  // namespace
}  // namespace standin

using namespace standin;

DWORD GetModuleFileNameA(HMODULE, LPSTR file_name, DWORD size) {
    DWORD error;
    if (enter("GetModuleFileNameA", &error)) {
        set_error(error);
        return 0;
    }
    // An injected path takes the place of the executable's real one.
    std::string path = injected_module_path();
    if (path.empty()) path = real_module_path();
    if (size == 0) {
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    // As on Windows: a path that does not fit is cut to size - 1 characters and
    // NUL-terminated, the result is size and the error is ERROR_INSUFFICIENT_BUFFER.
    if (path.size() >= size) {
        std::memcpy(file_name, path.data(), size - 1);
        file_name[size - 1] = '\0';
        set_error(ERROR_INSUFFICIENT_BUFFER);
        return size;
    }
    // Fits: the path is copied with its NUL and the result leaves the NUL out. "C:\a.exe" (8
    // characters) in a 9-byte buffer returns 8; with size 8 it is cut to 7 characters and returns
    // 8 with ERROR_INSUFFICIENT_BUFFER.
    std::memcpy(file_name, path.c_str(), path.size() + 1);
    set_error(ERROR_SUCCESS);
    return (DWORD)path.size();
}

HANDLE CreateFileA(LPCSTR file_name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition,
                   DWORD flags_and_attributes, HANDLE) {
    DWORD error;
    if (enter("CreateFileA", &error)) {
        set_error(error);
        return INVALID_HANDLE_VALUE;
    }
    // Pipe names and scripted driver devices are served first; only other names reach the host
    // file system.
    if (is_pipe_path(file_name)) return open_pipe_client(file_name, access);
    if (auto driver = open_scripted_driver(file_name, ScriptedDriver::Open{access, share, disposition, flags_and_attributes})) {
        set_error(ERROR_SUCCESS);
        return insert_handle(driver);
    }
    std::string path = host_path(file_name);
    // Neither GENERIC bit, as with access 0, opens read-only.
    int flags = (access & GENERIC_READ) && (access & GENERIC_WRITE) ? O_RDWR
                : (access & GENERIC_WRITE)                          ? O_WRONLY
                                                                    : O_RDONLY;
    switch (disposition) {
    case CREATE_NEW: flags |= O_CREAT | O_EXCL; break;
    case CREATE_ALWAYS: flags |= O_CREAT | O_TRUNC; break;
    case OPEN_EXISTING: break;
    case OPEN_ALWAYS: flags |= O_CREAT; break;
    case TRUNCATE_EXISTING: flags |= O_TRUNC; break;
    // An unknown disposition fails before anything is registered.
    default: set_error(ERROR_INVALID_PARAMETER); return INVALID_HANDLE_VALUE;
    }
    OpenEntry entry;
    // Sharing is checked before the host open, so a refused open never creates or truncates the
    // file.
    if (DWORD refused = register_open(path, access, share, &entry)) {
        set_error(refused);
        return INVALID_HANDLE_VALUE;
    }
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        set_error(error_from_errno(errno));
        // The registration is undone when the host open fails; otherwise it would block later
        // opens of the path.
        unregister_open(entry);
        return INVALID_HANDLE_VALUE;
    }
    set_error(ERROR_SUCCESS);
    return insert_handle(std::make_shared<File>(fd, entry));
}

DWORD GetFileSize(HANDLE file, LPDWORD high) {
    DWORD error;
    if (enter("GetFileSize", &error)) {
        set_error(error);
        return INVALID_FILE_SIZE;
    }
    std::shared_ptr<File> f = find_as<File>(file);
    struct stat st;
    // A handle that find_as does not resolve to a File reports ERROR_INVALID_HANDLE.
    if (!f || ::fstat(f->fd, &st) != 0) {
        set_error(ERROR_INVALID_HANDLE);
        return INVALID_FILE_SIZE;
    }
    uint64_t size = (uint64_t)st.st_size;
    if (high) *high = (DWORD)(size >> 32);
    set_error(ERROR_SUCCESS);
    // Only the low 32 bits are returned: a 5 GiB file gives *high 1 and a low word of 1 GiB.
    return (DWORD)size;
}

BOOL MoveFileExA(LPCSTR existing, LPCSTR target, DWORD flags) {
    DWORD error;
    if (enter("MoveFileExA", &error)) {
        set_error(error);
        return FALSE;
    }
    std::string from = host_path(existing);
    std::string to = host_path(target);
    struct stat st;
    if (::stat(from.c_str(), &st) != 0) {
        set_error(error_from_errno(errno));
        return FALSE;
    }
    DWORD share;
    // Moving an open file needs every open of it to share delete.
    if (is_open(from, &share) && !(share & FILE_SHARE_DELETE)) {
        set_error(ERROR_SHARING_VIOLATION);
        return FALSE;
    }
    if (::stat(to.c_str(), &st) == 0) {
        if (!(flags & MOVEFILE_REPLACE_EXISTING)) {
            set_error(ERROR_ALREADY_EXISTS);
            return FALSE;
        }
        // An open target cannot be replaced even with MOVEFILE_REPLACE_EXISTING.
        if (is_open(to, &share)) {
            set_error(ERROR_ACCESS_DENIED);
            return FALSE;
        }
    }
    if (::rename(from.c_str(), to.c_str()) != 0) {
        set_error(error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

BOOL DeleteFileA(LPCSTR file_name) {
    DWORD error;
    if (enter("DeleteFileA", &error)) {
        set_error(error);
        return FALSE;
    }
    // Deleting does not consult the list of open files.
    if (::unlink(host_path(file_name).c_str()) != 0) {
        set_error(error_from_errno(errno));
        return FALSE;
    }
    return TRUE;
}

FILE* _fsopen(const char* file_name, const char* mode, int share_flag) {
    DWORD error;
    if (enter("_fsopen", &error)) {
        errno = EACCES;
        return nullptr;
    }
    std::string path = host_path(file_name);
    // A '+' anywhere in mode adds the other access, and mode goes to fopencookie as given.
    bool plus = std::strchr(mode, '+') != nullptr;
    DWORD access = 0;
    int flags = 0;
    switch (mode[0]) {
    case 'r': access = GENERIC_READ | (plus ? GENERIC_WRITE : 0); flags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': access = GENERIC_WRITE | (plus ? GENERIC_READ : 0); flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    case 'a': access = GENERIC_WRITE | (plus ? GENERIC_READ : 0); flags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    default: errno = EINVAL; return nullptr;
    }
    // Any share_flag other than the three deny values shares reading and writing. Delete is never
    // shared, so MoveFileExA refuses to move a file while _fsopen has it open.
    DWORD share = share_flag == _SH_DENYRW ? 0
                  : share_flag == _SH_DENYWR ? FILE_SHARE_READ
                  : share_flag == _SH_DENYRD ? FILE_SHARE_WRITE
                                             : FILE_SHARE_READ | FILE_SHARE_WRITE;
    OpenEntry entry;
    if (register_open(path, access, share, &entry) != 0) {
        errno = EACCES;
        return nullptr;
    }
    int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0644);
    if (fd < 0) {
        // errno is kept across unregister_open, so the caller sees the error from the open.
        int saved = errno;
        unregister_open(entry);
        errno = saved;
        return nullptr;
    }
    auto* cookie = new SharedStream{fd, entry};
    cookie_io_functions_t io{stream_read, stream_write, stream_seek, stream_close};
    FILE* stream = ::fopencookie(cookie, mode, io);
    if (stream == nullptr) {
        // Closes the descriptor, removes the registration and frees the cookie in one step.
        stream_close(cookie);
        return nullptr;
    }
    return stream;
}

void GetSystemTimeAsFileTime(LPFILETIME result) {
    DWORD error;
    enter("GetSystemTimeAsFileTime", &error);  // counted and hooked; cannot fail
    ULONGLONG ticks;
    // An injected time, when there is one, replaces the clock.
    if (!injected_system_time(&ticks)) {
        using namespace std::chrono;
        // FILETIME counts 100-nanosecond ticks, so nanoseconds since the Unix epoch are divided by
        // 100 and added to the epoch's tick count.
        const ULONGLONG unix_epoch_in_ticks = 116444736000000000ULL;
        auto since_epoch = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
        ticks = unix_epoch_in_ticks + (ULONGLONG)since_epoch / 100;
    }
    result->dwLowDateTime = (DWORD)ticks;
    result->dwHighDateTime = (DWORD)(ticks >> 32);
}

int lstrcmpiA(LPCSTR a, LPCSTR b) {
    // Stops at the first difference or at the shared terminator. "ab" against "AB" gives 0, and
    // "a" against "ab" gives -1, because the NUL is below every other byte.
    for (;; ++a, ++b) {
        int ca = std::tolower((unsigned char)*a);
        int cb = std::tolower((unsigned char)*b);
        if (ca != cb) return ca < cb ? -1 : 1;
        if (ca == 0) return 0;
    }
}

int _fileno(FILE* stream) { return fileno(stream); }

// Changes nothing and always reports binary as the previous mode.
int _setmode(int, int) { return _O_BINARY; }
