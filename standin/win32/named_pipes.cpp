// Named pipes between the threads of this process. Each instance a server
// creates waits for a client; a client's CreateFileA on the name takes one
// instance that is listening and gets one end of a connected pair of local
// stream sockets, the instance the other, so reads, writes and their
// cancellation are the sockets' (socket_io.cpp) with the pipe's errors.
#include "standin/fakes/controls_state.h"
#include "standin/fakes/standin_control.h"
#include "standin/win32/px.h"
#include "standin/win32/socket_object.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace standin {
namespace {

constexpr char kPipePrefix[] = "\\\\.\\pipe\\";
constexpr size_t kPipePrefixLength = sizeof kPipePrefix - 1;
// CreateNamedPipeA refuses any open-mode bit outside these with ERROR_INVALID_PARAMETER.
constexpr DWORD kValidOpenModeBits = PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED;
// Byte mode only, waiting, and the remote-clients bit (nothing remote reaches these pipes).
constexpr DWORD kSupportedPipeModeBits = PIPE_REJECT_REMOTE_CLIENTS;
constexpr DWORD kDefaultPipeWaitMs = 50;  // a server's default time-out of 0

// Pipe names are keyed in lower case, so "\\.\PIPE\X" and "\\.\pipe\x" name the same pipe.
std::string lowercase(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// One end of a connected pipe.
struct PipeEnd : SocketObject {
    explicit PipeEnd(int descriptor) : SocketObject(descriptor) {}
    // Lost-connection errno values become pipe errors: a writer gets ERROR_NO_DATA and a reader
    // ERROR_BROKEN_PIPE. Any other errno falls through to the socket mapping.
    DWORD error_of(int errno_value, bool sending) const override {
        if (errno_value == EPIPE || errno_value == ECONNRESET || errno_value == ESHUTDOWN || errno_value == ENOTCONN)
            return sending ? ERROR_NO_DATA : ERROR_BROKEN_PIPE;
        return SocketObject::error_of(errno_value, sending);
    }
    DWORD end_of_stream_error() const override { return ERROR_BROKEN_PIPE; }
    // Gives 0 until DisconnectNamedPipe has flagged this client end, and ERROR_PIPE_NOT_CONNECTED
    // after that.
    DWORD refused_error() const override { return disconnected.load() ? ERROR_PIPE_NOT_CONNECTED : 0; }
    // A client's handle closed: its requests end, and the server reads the end of the stream.
    void closing() override {
        // Closing the descriptor first lets the peer see the end of the stream; cancel(nullptr)
        // then ends every request still pending on this end.
        close_now();
        cancel(nullptr);
    }
    // Set on the client's end when the server disconnects it: what it had not
    // read yet is lost, as on Windows.
    std::atomic<bool> disconnected{false};
    // On the client's end: the process that created the instance it reached.
    DWORD server_process_id = 0;
};

struct PipeInstance;

// What the instances of one name share.
struct PipeName {
    std::string name;  // as the first instance spelled it
    // Holds only the access bits (inbound, outbound or both) of the first instance's open mode.
    DWORD open_mode = 0;
    DWORD max_instances = 1;
    DWORD default_wait_ms = kDefaultPipeWaitMs;
    // These are raw pointers: PipeInstance::closing removes its own before the instance goes away,
    // and the last removal drops the whole name from pipe_names().
    std::vector<PipeInstance*> instances;  // open ones, each removed as its handle closes
};

// Every pipe's state is under this lock; a request completed from here takes
// kernel_lock() after it (never the other order).
std::mutex g_pipes_lock;
std::condition_variable g_pipes_changed;  // an instance began listening, or a name went

// The map is keyed by lowercase name. It is allocated once and never deleted, so it stays usable
// while statics are being destroyed.
std::map<std::string, std::shared_ptr<PipeName>>& pipe_names() {
    static auto* names = new std::map<std::string, std::shared_ptr<PipeName>>;
    return *names;
}

// Holds one record per CreateNamedPipeA call, whether it succeeded or was refused, for tests to
// read and clear.
std::vector<NamedPipeCreation>& creations() {
    static auto* list = new std::vector<NamedPipeCreation>;
    return *list;
}

// The object behind a server's handle. It is listening after creation or ConnectNamedPipe,
// connected once open_pipe_client pairs it with a client, and disconnected after
// DisconnectNamedPipe or its handle closing. Read and write are forwarded to the server's socket
// end only while connected.
struct PipeInstance : KernelObject {
    enum class State { listening, connected, disconnected };

    std::shared_ptr<PipeName> name;
    DWORD server_process_id = 0;                // the creator's (GetCurrentProcessId)
    State state = State::listening;
    std::shared_ptr<PipeEnd> end;               // the server's end while connected
    std::weak_ptr<PipeEnd> client;              // the client's end while connected
    // open_pipe_client completes this with success, while cancel and closing complete it as
    // aborted; each of them clears it under g_pipes_lock first, so only one of them completes it.
    OVERLAPPED* pending_connect = nullptr;      // an overlapped ConnectNamedPipe waiting
    bool connect_seen = false;                  // a ConnectNamedPipe has reported this client

    // The end is copied out under the lock so that the I/O itself runs without holding
    // g_pipes_lock.
    std::shared_ptr<PipeEnd> connected_end() {
        std::lock_guard<std::mutex> guard(g_pipes_lock);
        return state == State::connected ? end : nullptr;
    }
    // A listening instance reports ERROR_PIPE_LISTENING, and any other state reports
    // ERROR_PIPE_NOT_CONNECTED.
    DWORD not_connected_error() {
        std::lock_guard<std::mutex> guard(g_pipes_lock);
        return state == State::listening ? (DWORD)ERROR_PIPE_LISTENING : (DWORD)ERROR_PIPE_NOT_CONNECTED;
    }
    BOOL read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        if (auto e = connected_end()) return e->read(buffer, length, done, overlapped);
        set_error(not_connected_error());
        return FALSE;
    }
    BOOL write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) override {
        if (auto e = connected_end()) return e->write(buffer, length, done, overlapped);
        set_error(not_connected_error());
        return FALSE;
    }
    // A null `overlapped` cancels everything. The pending connect is taken out under the lock but
    // completed after the lock is released, keeping the g_pipes_lock-then-kernel_lock order.
    // Returns true if a connect or any socket request was cancelled.
    bool cancel(OVERLAPPED* overlapped) override {
        OVERLAPPED* connect = nullptr;
        std::shared_ptr<PipeEnd> e;
        {
            std::lock_guard<std::mutex> guard(g_pipes_lock);
            if (pending_connect != nullptr && (overlapped == nullptr || overlapped == pending_connect)) {
                connect = pending_connect;
                pending_connect = nullptr;
            }
            e = end;
        }
        if (connect != nullptr) complete_request(connect, ERROR_OPERATION_ABORTED, 0);
        const bool io = e && e->cancel(overlapped);
        return connect != nullptr || io;
    }
    // The server's end and the client's, taken apart: the client's next
    // request fails, and what it had not read is lost. Under g_pipes_lock;
    // the caller closes the returned end after it.
    std::shared_ptr<PipeEnd> take_apart_locked() {
        // Flagging the client end makes its refused_error nonzero, so its later requests fail
        // instead of reading what is left.
        if (auto c = client.lock()) c->disconnected = true;
        client.reset();
        std::shared_ptr<PipeEnd> e = std::move(end);
        end.reset();
        return e;
    }
    // Runs when the server's handle closes. It takes the pending connect and the server's end out
    // under the lock, then completes and closes them after the lock is released.
    void closing() override {
        OVERLAPPED* connect = nullptr;
        std::shared_ptr<PipeEnd> e;
        {
            std::lock_guard<std::mutex> guard(g_pipes_lock);
            connect = pending_connect;
            pending_connect = nullptr;
            // Closing the server's handle ends the stream: what was written
            // stays readable, then the client reads the end.
            client.reset();
            e = std::move(end);
            end.reset();
            state = State::disconnected;
            auto& list = name->instances;
            list.erase(std::remove(list.begin(), list.end(), this), list.end());
            // Once the last instance is gone, later opens and WaitNamedPipeA calls get
            // ERROR_FILE_NOT_FOUND, and a new CreateNamedPipeA starts the name afresh.
            if (list.empty()) pipe_names().erase(lowercase(name->name));
        }
        // Wakes a blocking ConnectNamedPipe, which now sees the disconnected state, and any
        // WaitNamedPipeA, which finds the name gone or rechecks it.
        g_pipes_changed.notify_all();
        if (connect != nullptr) complete_request(connect, ERROR_OPERATION_ABORTED, 0);
        if (e) {
            e->close_now();
            e->cancel(nullptr);
        }
    }
};

// At least one character must follow the prefix: "\\.\pipe\a" passes, while "\\.\pipe\" alone
// fails.
bool is_pipe_name(LPCSTR name) {
    return name != nullptr && std::strlen(name) > kPipePrefixLength &&
           lowercase(std::string(name, kPipePrefixLength)) == lowercase(kPipePrefix);
}

// ---- the string form of security descriptors ------------------------------------

bool is_sid(const std::string& text) {
    // Accepts one of these two-letter aliases, or "S-1-" followed by digits and dashes that does
    // not end in a dash: "S-1-5-18" passes, while "S-1-" and "S-1-5-" fail.
    static const char* const kAliases[] = {"AN", "AU", "BA", "BG", "BU", "CO", "CG", "IU", "LA", "LS", "NS", "NU",
                                           "PU", "RD", "SU", "SY", "WD"};
    for (const char* alias : kAliases)
        if (text == alias) return true;
    if (text.compare(0, 4, "S-1-") != 0 || text.size() == 4) return false;
    return text.find_first_not_of("0123456789-", 4) == std::string::npos && text.back() != '-';
}

// Accepts either 0x with at least one hex digit, or a run of two-letter right codes: "GAGR"
// passes, while "GAG" fails on its odd length.
bool is_rights(const std::string& text) {
    if (text.compare(0, 2, "0x") == 0) return text.size() > 2 && text.find_first_not_of("0123456789abcdefABCDEF", 2) == std::string::npos;
    if (text.empty() || text.size() % 2 != 0) return false;
    static const char* const kRights[] = {"GA", "GR", "GW", "GX", "FA", "FR", "FW", "FX", "RC", "SD", "WD", "WO",
                                          "RP", "WP", "CC", "DC", "LC", "SW", "LO", "DT", "CR"};
    for (size_t i = 0; i < text.size(); i += 2) {
        const std::string right = text.substr(i, 2);
        if (std::none_of(std::begin(kRights), std::end(kRights), [&](const char* r) { return right == r; }))
            return false;
    }
    return true;
}

bool is_ace(const std::string& ace) {
    std::vector<std::string> fields;
    size_t from = 0;
    // Splits on every ';', so "A;;GA;;;SY" yields the six fields A, "", GA, "", "", SY.
    for (size_t at; (at = ace.find(';', from)) != std::string::npos; from = at + 1) fields.push_back(ace.substr(from, at - from));
    fields.push_back(ace.substr(from));
    if (fields.size() != 6) return false;
    if (fields[0] != "A" && fields[0] != "D" && fields[0] != "AU" && fields[0] != "ML") return false;
    // Only the letters are checked, one by one, so any mix of characters from this set passes.
    if (fields[1].find_first_not_of("CIOINPIDSAFA") != std::string::npos) return false;
    // The object-type and inherited-object-type fields must both be empty.
    return is_rights(fields[2]) && fields[3].empty() && fields[4].empty() && is_sid(fields[5]);
}

// "O:sid", "G:sid", "D:flags(ace)..." and "S:flags(ace)...", each at most once.
bool is_sddl(const std::string& text) {
    const size_t size = text.size();
    // A part starts at one of O, G, D or S that is directly followed by ':'.
    auto part_starts = [&](size_t at) { return at + 1 < size && text[at + 1] == ':' && std::strchr("OGDS", text[at]); };
    std::string seen;
    size_t at = 0;
    while (at < size) {
        // Text that is not a part start, or a part letter already seen, makes the whole string
        // fail.
        if (!part_starts(at) || seen.find(text[at]) != std::string::npos) return false;
        const char part = text[at];
        seen += part;
        at += 2;
        if (part == 'O' || part == 'G') {
            size_t end = at;
            while (end < size && !part_starts(end)) ++end;
            if (!is_sid(text.substr(at, end - at))) return false;
            at = end;
            continue;
        }
        size_t flags_end = at;
        while (flags_end < size && text[flags_end] != '(' && !part_starts(flags_end)) ++flags_end;
        // The ACL flags run up to the first '(' and are checked letter by letter.
        if (text.substr(at, flags_end - at).find_first_not_of("PAIRNO_CCESS") != std::string::npos) return false;
        at = flags_end;
        // Each parenthesised ACE is checked in turn. Example: "O:BAD:(A;;GA;;;SY)" gives owner BA,
        // then D with no flags and one valid ACE, so the string is accepted.
        while (at < size && text[at] == '(') {
            const size_t close = text.find(')', at);
            if (close == std::string::npos || !is_ace(text.substr(at + 1, close - at - 1))) return false;
            at = close + 1;
        }
    }
    // The empty string has no parts and is rejected.
    return !seen.empty();
}

// The server instance `pipe` names, for the call `api`; null, the error set,
// when a test made the call fail or the handle is no pipe instance.
std::shared_ptr<PipeInstance> server_instance(const char* api, HANDLE pipe) {
    DWORD error;
    if (enter(api, &error)) {
        set_error(error);
        return nullptr;
    }
    auto instance = find_as<PipeInstance>(pipe);
    if (!instance) set_error(ERROR_INVALID_HANDLE);
    return instance;
}

}  // namespace

bool is_pipe_path(LPCSTR name) { return is_pipe_name(name); }

// The lookup, the pairing and the handle are all made under g_pipes_lock, so two clients cannot
// take the same listening instance. A waiting overlapped ConnectNamedPipe is completed only after
// the lock is released.
HANDLE open_pipe_client(LPCSTR file_name, DWORD access) {
    OVERLAPPED* connect = nullptr;
    HANDLE handle = INVALID_HANDLE_VALUE;
    {
        std::lock_guard<std::mutex> guard(g_pipes_lock);
        auto found = pipe_names().find(lowercase(file_name));
        if (found == pipe_names().end()) {
            set_error(ERROR_FILE_NOT_FOUND);
            return INVALID_HANDLE_VALUE;
        }
        PipeName& name = *found->second;
        // The server's inbound pipe takes the client's writes, its outbound one gives it reads.
        if (((access & GENERIC_WRITE) && !(name.open_mode & PIPE_ACCESS_INBOUND)) ||
            ((access & GENERIC_READ) && !(name.open_mode & PIPE_ACCESS_OUTBOUND))) {
            set_error(ERROR_ACCESS_DENIED);
            return INVALID_HANDLE_VALUE;
        }
        // The first listening instance in creation order is the one taken.
        auto listening = std::find_if(name.instances.begin(), name.instances.end(), [](const PipeInstance* i) {
            return i->state == PipeInstance::State::listening;
        });
        if (listening == name.instances.end()) {
            set_error(ERROR_PIPE_BUSY);
            return INVALID_HANDLE_VALUE;
        }
        int fds[2];
        // A failure to make the socket pair is reported as ERROR_NOT_ENOUGH_MEMORY.
        if (px::local_stream_pair(fds) != 0) {
            set_error(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        PipeInstance& instance = **listening;
        auto client = std::make_shared<PipeEnd>(fds[1]);
        client->server_process_id = instance.server_process_id;
        instance.end = std::make_shared<PipeEnd>(fds[0]);
        instance.client = client;
        instance.state = PipeInstance::State::connected;
        // When no ConnectNamedPipe was waiting, this stays false, and the server's later
        // ConnectNamedPipe reports ERROR_PIPE_CONNECTED instead.
        instance.connect_seen = instance.pending_connect != nullptr;
        connect = instance.pending_connect;
        instance.pending_connect = nullptr;
        handle = insert_handle(client);
    }
    if (connect != nullptr) complete_request(connect, 0, 0);
    // Success also clears the last error.
    set_error(ERROR_SUCCESS);
    return handle;
}

void clear_named_pipe_creations() {
    std::lock_guard<std::mutex> guard(g_pipes_lock);
    creations().clear();
}

std::vector<NamedPipeCreation> named_pipe_creations() {
    std::lock_guard<std::mutex> guard(g_pipes_lock);
    return creations();
}

// Counts the open instances of a name, and gives 0 for a name that is not open.
size_t named_pipe_instances(const std::string& name) {
    std::lock_guard<std::mutex> guard(g_pipes_lock);
    auto found = pipe_names().find(lowercase(name));
    return found == pipe_names().end() ? 0 : found->second->instances.size();
}

}  // namespace standin

using namespace standin;

HANDLE CreateNamedPipeA(LPCSTR name, DWORD open_mode, DWORD pipe_mode, DWORD max_instances, DWORD, DWORD,
                        DWORD default_timeout_ms, LPSECURITY_ATTRIBUTES attributes) {
    // The record is filled before any checks and is pushed by every path, refused or not.
    // lpSecurityDescriptor is read as text, which is what
    // ConvertStringSecurityDescriptorToSecurityDescriptorA hands out.
    NamedPipeCreation record{name != nullptr ? name : "", open_mode, pipe_mode, max_instances, "", false};
    if (attributes != nullptr && attributes->lpSecurityDescriptor != nullptr)
        record.security = static_cast<const char*>(attributes->lpSecurityDescriptor);
    DWORD error;
    // The fault hook runs before the lock is taken, and a forced failure is still recorded.
    const bool failed = enter("CreateNamedPipeA", &error);
    std::unique_lock<std::mutex> guard(g_pipes_lock);
    auto refuse = [&](DWORD why) {
        creations().push_back(record);
        set_error(why);
        return INVALID_HANDLE_VALUE;
    };
    if (failed) return refuse(error);
    if (!is_pipe_name(name)) return refuse(ERROR_INVALID_NAME);
    // At least one access bit is required, the pipe mode may hold only PIPE_REJECT_REMOTE_CLIENTS,
    // and max_instances must be from 1 to PIPE_UNLIMITED_INSTANCES.
    if ((open_mode & ~kValidOpenModeBits) != 0 || (open_mode & PIPE_ACCESS_DUPLEX) == 0 ||
        (pipe_mode & ~kSupportedPipeModeBits) != 0 || max_instances == 0 || max_instances > PIPE_UNLIMITED_INSTANCES)
        return refuse(ERROR_INVALID_PARAMETER);
    // operator[] inserts an empty slot for a new name, which the else branch fills; every check
    // that could refuse comes before this for new names.
    std::shared_ptr<PipeName>& slot = pipe_names()[lowercase(name)];
    if (slot) {
        // Another instance of a name: the first one's mode and count hold.
        if ((open_mode & FILE_FLAG_FIRST_PIPE_INSTANCE) || max_instances != slot->max_instances ||
            (open_mode & PIPE_ACCESS_DUPLEX) != slot->open_mode)
            return refuse(ERROR_ACCESS_DENIED);
        // Example: with max_instances 2 and two instances already open, a third gets
        // ERROR_PIPE_BUSY.
        if (slot->max_instances != PIPE_UNLIMITED_INSTANCES && slot->instances.size() >= slot->max_instances)
            return refuse(ERROR_PIPE_BUSY);
    } else {
        slot = std::make_shared<PipeName>();
        slot->name = name;
        slot->open_mode = open_mode & PIPE_ACCESS_DUPLEX;
        slot->max_instances = max_instances;
        // A server default time-out of 0 becomes 50 ms for WaitNamedPipeA's
        // NMPWAIT_USE_DEFAULT_WAIT.
        slot->default_wait_ms = default_timeout_ms != 0 ? default_timeout_ms : kDefaultPipeWaitMs;
    }
    auto instance = std::make_shared<PipeInstance>();
    instance->name = slot;
    instance->server_process_id = GetCurrentProcessId();
    // The raw pointer stays valid because closing removes it before the instance is destroyed.
    slot->instances.push_back(instance.get());
    record.created = true;
    creations().push_back(record);
    // The notify comes after the unlock, so a woken WaitNamedPipeA can take the lock and find this
    // listening instance.
    guard.unlock();
    g_pipes_changed.notify_all();
    set_error(ERROR_SUCCESS);
    return insert_handle(instance);
}

BOOL ConnectNamedPipe(HANDLE pipe, LPOVERLAPPED overlapped) {
    auto instance = server_instance("ConnectNamedPipe", pipe);
    if (!instance) return FALSE;
    if (overlapped != nullptr) begin_request(overlapped);
    std::unique_lock<std::mutex> guard(g_pipes_lock);
    // A client that arrived before this call left no request outstanding, so the call reports
    // ERROR_PIPE_CONNECTED.
    if (instance->state == PipeInstance::State::connected) {
        // A client came before the call: no request is left outstanding.
        instance->connect_seen = true;
        set_error(ERROR_PIPE_CONNECTED);
        return FALSE;
    }
    // A second overlapped connect while one is still pending gets ERROR_INVALID_PARAMETER.
    if (instance->pending_connect != nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    // Returns a disconnected instance to listening so that a new client can take it.
    instance->state = PipeInstance::State::listening;
    g_pipes_changed.notify_all();
    if (overlapped != nullptr) {
        instance->pending_connect = overlapped;
        set_error(ERROR_IO_PENDING);
        return FALSE;
    }
    // Waits until a client connects, the handle closes (which sets the state to disconnected), or
    // the name has no instances left. Any ending other than a connection is reported as aborted.
    g_pipes_changed.wait(guard, [&] {
        return instance->state != PipeInstance::State::listening || instance->name->instances.empty();
    });
    if (instance->state != PipeInstance::State::connected) {
        set_error(ERROR_OPERATION_ABORTED);
        return FALSE;
    }
    instance->connect_seen = true;
    return TRUE;
}

// Refused while listening. From either connected or disconnected it leaves the instance
// disconnected and returns TRUE; when nothing was connected there is no end to close.
BOOL DisconnectNamedPipe(HANDLE pipe) {
    auto instance = server_instance("DisconnectNamedPipe", pipe);
    if (!instance) return FALSE;
    std::shared_ptr<PipeEnd> end;
    {
        std::lock_guard<std::mutex> guard(g_pipes_lock);
        if (instance->state == PipeInstance::State::listening) {
            set_error(ERROR_PIPE_LISTENING);
            return FALSE;
        }
        end = instance->take_apart_locked();
        instance->state = PipeInstance::State::disconnected;
        instance->connect_seen = false;
    }
    if (end) {
        // The client's end is flagged disconnected before this, so its pending read fails with
        // ERROR_PIPE_NOT_CONNECTED rather than ending quietly.
        end->close_now();      // the client's pending read wakes, and fails as disconnected
        end->cancel(nullptr);  // the server's own requests end
    }
    return TRUE;
}

// The deadline is fixed once, before the loop. Each wake looks the name up again, because the map
// entry may be gone, and a spurious wake simply rechecks for a listening instance.
BOOL WaitNamedPipeA(LPCSTR name, DWORD timeout_ms) {
    DWORD error;
    if (enter("WaitNamedPipeA", &error)) {
        set_error(error);
        return FALSE;
    }
    if (!is_pipe_name(name)) {
        set_error(ERROR_INVALID_NAME);
        return FALSE;
    }
    const std::string key = lowercase(name);
    std::unique_lock<std::mutex> guard(g_pipes_lock);
    auto found = pipe_names().find(key);
    if (found == pipe_names().end()) {
        set_error(ERROR_FILE_NOT_FOUND);
        return FALSE;
    }
    // NMPWAIT_USE_DEFAULT_WAIT takes the time-out the name's first instance was created with.
    if (timeout_ms == NMPWAIT_USE_DEFAULT_WAIT) timeout_ms = found->second->default_wait_ms;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        found = pipe_names().find(key);
        if (found == pipe_names().end()) {
            set_error(ERROR_FILE_NOT_FOUND);
            return FALSE;
        }
        const auto& instances = found->second->instances;
        if (std::any_of(instances.begin(), instances.end(),
                        [](const PipeInstance* i) { return i->state == PipeInstance::State::listening; }))
            return TRUE;
        // NMPWAIT_WAIT_FOREVER waits with no deadline, until an instance is listening or the name
        // goes.
        if (timeout_ms == NMPWAIT_WAIT_FOREVER) {
            g_pipes_changed.wait(guard);
        } else if (g_pipes_changed.wait_until(guard, deadline) == std::cv_status::timeout) {
            set_error(ERROR_SEM_TIMEOUT);
            return FALSE;
        }
    }
}

// A server's instance handle gives its own creator's id, and a client's end gives the id recorded
// when it connected. A server's end, which holds 0, or any other object gives
// ERROR_INVALID_HANDLE.
BOOL GetNamedPipeServerProcessId(HANDLE pipe, ULONG* server_process_id) {
    DWORD error;
    if (enter("GetNamedPipeServerProcessId", &error)) {
        set_error(error);
        return FALSE;
    }
    if (server_process_id == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    std::shared_ptr<KernelObject> object = find_handle(pipe);
    if (auto instance = std::dynamic_pointer_cast<PipeInstance>(object)) {
        *server_process_id = instance->server_process_id;
        return TRUE;
    }
    auto end = std::dynamic_pointer_cast<PipeEnd>(object);
    if (!end || end->server_process_id == 0) {  // no pipe, or a server's own end
        set_error(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    *server_process_id = end->server_process_id;
    return TRUE;
}

// Checks only the form of the SDDL text. The returned "descriptor" is a malloc'd copy of that
// text, and `size` counts its NUL: "O:BA" gives 5.
BOOL ConvertStringSecurityDescriptorToSecurityDescriptorA(LPCSTR text, DWORD revision, PSECURITY_DESCRIPTOR* descriptor,
                                                          PULONG size) {
    DWORD error;
    if (enter("ConvertStringSecurityDescriptorToSecurityDescriptorA", &error)) {
        set_error(error);
        return FALSE;
    }
    if (text == nullptr || descriptor == nullptr) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    if (revision != SDDL_REVISION_1) {
        set_error(ERROR_UNKNOWN_REVISION);
        return FALSE;
    }
    if (!is_sddl(text)) {
        set_error(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    const size_t length = std::strlen(text) + 1;
    void* block = std::malloc(length);  // LocalFree releases it
    if (block == nullptr) {
        set_error(ERROR_NOT_ENOUGH_MEMORY);
        return FALSE;
    }
    std::memcpy(block, text, length);
    *descriptor = block;
    if (size != nullptr) *size = (ULONG)length;
    return TRUE;
}
