/*
 * Builds the bytes a client puts on the connection, offers loopback socket helpers, and runs
 * ScriptedClient, a peer that answers the service from queued replies. A ScriptedClient is
 * constructed connected, gets its opening bytes through send and its replies through answer, and
 * then start launches serve. serve appends every received byte to received_ and hands complete
 * headers to take_requests under mutex_. The resulting actions are sent outside mutex_ but under
 * send_mutex_, which also guards every close of socket_, so sends from the test thread never
 * interleave with replies. close and reset join the thread before touching the socket, then set
 * ended_ so that waiters wake.
 */
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"

#ifndef _WIN32
#include "standin/fakes/standin_control.h"
#endif

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

namespace peers {

namespace {

// How often a blocked receive of the serving thread looks at the stop flag.
constexpr DWORD kPollMs = 50;

// Writes the high byte first, e.g. 0x1234 gives the bytes 0x12, 0x34.
void put_u16(std::string* out, uint16_t value) {
    out->push_back(static_cast<char>(value >> 8));
    out->push_back(static_cast<char>(value & 0xff));
}

// The high half goes first, so 0x01020304 goes out as 01 02 03 04.
void put_u32(std::string* out, uint32_t value) {
    put_u16(out, static_cast<uint16_t>(value >> 16));
    put_u16(out, static_cast<uint16_t>(value & 0xffff));
}

// Writes `value` big-endian over the bytes at `offset`.
void set_u32(std::string* out, size_t offset, uint32_t value) {
    // Builds the four bytes separately and replaces exactly four, so the string's length stays the
    // same.
    std::string bytes;
    put_u32(&bytes, value);
    out->replace(offset, bytes.size(), bytes);
}

void set_u16(std::string* out, size_t offset, uint16_t value) {
    std::string bytes;
    put_u16(&bytes, value);
    out->replace(offset, bytes.size(), bytes);
}

// A reset or an abort counts as the other end ending the connection; any other error does not.
bool is_connection_loss(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

void close_gracefully(SOCKET s) {
    // Shutting down the send side first makes the other end read end-of-stream.
    shutdown(s, SD_SEND);
    closesocket(s);
}

}  // namespace

// ---- wire bytes --------------------------------------------------------------

std::string op_header_bytes(uint16_t code, uint16_t version, uint32_t status) {
    std::string out;
    // The version goes before the code: code 0x0005 with status 0 ends in the bytes 00 05 00 00 00
    // 00.
    put_u16(&out, version);
    put_u16(&out, code);
    put_u32(&out, status);
    return out;
}

std::string announcement_bytes(const std::vector<std::string>& bus_ids) {
    // The count is taken from the list, so here it always matches the records.
    return announcement_bytes(static_cast<uint32_t>(bus_ids.size()), bus_ids);
}

std::string announcement_bytes(uint32_t count, const std::vector<std::string>& bus_ids) {
    std::string out = op_header_bytes(kOpAnnouncement);
    put_u32(&out, count);
    for (const std::string& id : bus_ids) {
        std::string record(kAnnouncementRecordSize, '\0');
        // Replaces min(size, kBusIdLength) bytes with as many bytes of the identifier, so the
        // record stays kAnnouncementRecordSize long; a 7-character identifier fills bytes 12..18
        // and leaves the rest zero.
        record.replace(kAnnouncementBusIdOffset, std::min(id.size(), kBusIdLength), id, 0, kBusIdLength);
        out += record;
    }
    return out;
}

DeviceRecord make_device(const std::string& bus_id, uint32_t bus_number, uint32_t device_number,
                         uint8_t interface_count) {
    DeviceRecord record;
    // Zeroing first leaves every field not set below at zero, and pads a bus identifier shorter
    // than kBusIdLength with NULs.
    std::memset(&record, 0, sizeof record);
    // snprintf cuts the path to fit the field and always ends it with a NUL.
    std::snprintf(record.path, sizeof record.path, "/sys/devices/pci0000:00/0000:00:14.0/usb1/%s", bus_id.c_str());
    std::memcpy(record.bus_id, bus_id.data(), std::min(bus_id.size(), kBusIdLength));
    record.bus_number = bus_number;
    record.device_number = device_number;
    record.speed = 3;
    record.vendor_id = 0x1234;
    record.product_id = 0x5678;
    record.device_release = 0x0100;
    record.interface_count = interface_count;
    return record;
}

std::string device_record_bytes(const DeviceRecord& record) {
    // The record's bytes as they are, then each multi-byte field written out
    // big-endian from its value.
    std::string out(reinterpret_cast<const char*>(&record), sizeof record);
    // Each replace keeps the record's length; single-byte fields and character arrays need no
    // reordering, so the raw copy already holds them as they go out.
    set_u32(&out, offsetof(DeviceRecord, bus_number), record.bus_number);
    set_u32(&out, offsetof(DeviceRecord, device_number), record.device_number);
    set_u32(&out, offsetof(DeviceRecord, speed), record.speed);
    set_u16(&out, offsetof(DeviceRecord, vendor_id), record.vendor_id);
    set_u16(&out, offsetof(DeviceRecord, product_id), record.product_id);
    set_u16(&out, offsetof(DeviceRecord, device_release), record.device_release);
    return out;
}

std::string device_list_reply_bytes(const std::vector<ListedDevice>& devices) {
    std::string out = op_header_bytes(kOpDeviceListReply);
    put_u32(&out, static_cast<uint32_t>(devices.size()));
    for (const ListedDevice& device : devices) {
        out += device_record_bytes(device.record);
        // Interfaces go out as their raw bytes, with no reordering.
        for (const InterfaceRecord& one : device.interfaces)
            out.append(reinterpret_cast<const char*>(&one), sizeof one);
    }
    return out;
}

std::string import_reply_bytes(const DeviceRecord& record) {
    return op_header_bytes(kOpImportReply) + device_record_bytes(record);
}

// ---- sockets -------------------------------------------------------------------

SOCKET connect_local(unsigned short port, uint32_t source) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // Binding with a zero port lets the system pick the source port while the address picks the
    // client host, e.g. 0x7F000002 for 127.0.0.2.
    if (source != 0) {
        address.sin_addr.s_addr = htonl(source);
        if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
    }
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A listener whose backlog is full leaves a connect waiting: it fails after
    // 5 s instead (on Linux the send time-out also bounds connect; Windows
    // refuses such a connection at once).
    DWORD bound_ms = 5000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms);
    if (connect(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    // A zero send time-out means no bound, so later sends on this socket block as long as they
    // need.
    DWORD no_bound = 0;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&no_bound), sizeof no_bound);
    return s;
}

bool send_all(SOCKET s, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        // Each call sends at most 0x10000 bytes, and a partial send continues from where it
        // stopped: 150000 bytes take at least three calls, 65536, 65536 and 18928, when each goes
        // out whole.
        int n = ::send(s, bytes.data() + done, static_cast<int>(std::min<size_t>(bytes.size() - done, 0x10000)), 0);
        // Zero or an error ends the loop; bytes already sent stay sent.
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

std::string read_until_end(SOCKET s, DWORD timeout_ms, bool* closed) {
    // The time-out stays set on the socket after this returns.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&timeout_ms), sizeof timeout_ms);
    std::string data;
    if (closed) *closed = false;
    char buffer[4096];
    for (;;) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            data.append(buffer, static_cast<size_t>(n));
            continue;
        }
        // A time-out returns what was read with *closed false; only end-of-stream, a reset or an
        // abort counts as closed.
        if (closed) *closed = n == 0 || is_connection_loss(WSAGetLastError());
        return data;
    }
}

LocalListener::LocalListener() {
    socket_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (socket_ == INVALID_SOCKET) return;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    // Port zero lets the system choose; getsockname then reads the chosen port back into port_.
    address.sin_port = 0;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int length = sizeof address;
    if (bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        listen(socket_, SOMAXCONN) != 0 || getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        // On any failure the socket is closed and port_ stays 0, so ok() is false.
        close();
        return;
    }
    port_ = ntohs(address.sin_port);
}

LocalListener::~LocalListener() { close(); }

SOCKET LocalListener::accept_one() {
    return socket_ == INVALID_SOCKET ? INVALID_SOCKET : accept(socket_, nullptr, nullptr);
}

void LocalListener::close() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

namespace {
// Which opening a socket value names. The stand-in hands closed values out
// again, as Windows does, and numbers each opening; on Windows the value alone
// is all there is to go by.
uint64_t opening_of(SOCKET s) {
#ifdef _WIN32
    // Any valid value yields 1 here, so local_closed can then only see a local end set to
    // INVALID_SOCKET.
    return s == INVALID_SOCKET ? 0 : 1;
#else
    return standin::handle_serial(reinterpret_cast<HANDLE>(s));
#endif
}
}  // namespace

SocketPair::SocketPair() {
    // The listener lives only through the constructor; the accepted socket outlives it.
    LocalListener listener;
    if (!listener.ok()) return;
    local_ = connect_local(listener.port());
    local_opening_ = opening_of(local_);
    if (local_ != INVALID_SOCKET) peer_ = listener.accept_one();
    // A pair with only one end is not kept: the local end is closed, so ok() is false.
    if (peer_ == INVALID_SOCKET) close_local();
}

SocketPair::~SocketPair() {
    close_local();
    close_peer();
}

// A value whose opening number changed has been reused by a later opening, so it no longer refers
// to this pair's local end.
bool SocketPair::local_closed() const { return local_ == INVALID_SOCKET || opening_of(local_) != local_opening_; }

SOCKET SocketPair::hand_over_local() {
    handed_over_ = true;
    return local_;
}

void SocketPair::close_local() {
    // Skipping an end that was handed over or already closed keeps this from closing a socket
    // value that now belongs to other code.
    if (!handed_over_ && !local_closed()) closesocket(local_);
    local_ = INVALID_SOCKET;
}

void SocketPair::close_peer() {
    if (peer_ != INVALID_SOCKET) close_gracefully(peer_);
    peer_ = INVALID_SOCKET;
}

void SocketPair::reset_peer() {
    if (peer_ == INVALID_SOCKET) return;
    struct linger abortive;
    abortive.l_onoff = 1;
    abortive.l_linger = 0;
    // Linger on with a zero time-out makes closesocket reset the connection instead of closing it
    // gracefully.
    setsockopt(peer_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abortive), sizeof abortive);
    closesocket(peer_);
    peer_ = INVALID_SOCKET;
}

// ---- the scripted client ----------------------------------------------------

ScriptedClient::ScriptedClient(unsigned short port) : socket_(connect_local(port)) {}

ScriptedClient::~ScriptedClient() { close(); }

bool ScriptedClient::connected() const {
    std::lock_guard<std::mutex> guard(send_mutex_);
    return socket_ != INVALID_SOCKET;
}

bool ScriptedClient::send(const std::string& bytes) {
    std::lock_guard<std::mutex> guard(send_mutex_);
    return socket_ != INVALID_SOCKET && send_all(socket_, bytes);
}

void ScriptedClient::answer(uint16_t request_code, std::string reply, size_t close_after) {
    std::lock_guard<std::mutex> guard(mutex_);
    answers_[request_code].push_back(Answer{std::move(reply), close_after});
}

void ScriptedClient::start() {
    // connected() takes send_mutex_, so it is called before mutex_ is locked rather than while
    // mutex_ is held.
    bool can_serve = connected();
    std::lock_guard<std::mutex> guard(mutex_);
    if (started_) return;
    started_ = true;
    // Without a connection no thread runs; ended_ is set so that the waits return at once.
    if (can_serve)
        thread_ = std::thread(&ScriptedClient::serve, this);
    else
        ended_ = true;
}

std::string ScriptedClient::received() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return received_;
}

std::vector<uint16_t> ScriptedClient::requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return requests_;
}

bool ScriptedClient::wait_received(size_t count, DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Before start nothing can arrive, so the wait is skipped and the current count decides.
    if (started_)
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return received_.size() >= count || ended_; });
    // ended_ can end the wait early, but the result still depends only on the byte count.
    return received_.size() >= count;
}

bool ScriptedClient::wait_closed_by_service(DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (started_)
        changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                          [&] { return closed_by_service_ || ended_; });
    return closed_by_service_;
}

void ScriptedClient::close() {
    // The thread is stopped and joined before the socket is closed, so serve never uses a closed
    // socket value; it sees stop_ once its receive times out.
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    close_socket();
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // Set here too for a client whose thread never ran, so later waits return at once.
        ended_ = true;
    }
    changed_.notify_all();
}

void ScriptedClient::reset() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    {
        std::lock_guard<std::mutex> guard(send_mutex_);
        // Holding send_mutex_ keeps send() from using the socket while it is being reset.
        if (socket_ != INVALID_SOCKET) {
            struct linger abort_at_close;
            abort_at_close.l_onoff = 1;
            abort_at_close.l_linger = 0;
            setsockopt(socket_, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&abort_at_close),
                       sizeof abort_at_close);
            closesocket(socket_);
        }
        socket_ = INVALID_SOCKET;
    }
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
    }
    changed_.notify_all();
}

void ScriptedClient::close_socket() {
    std::lock_guard<std::mutex> guard(send_mutex_);
    if (socket_ != INVALID_SOCKET) close_gracefully(socket_);
    socket_ = INVALID_SOCKET;
}

void ScriptedClient::take_requests(std::vector<Action>* actions) {
    // Only whole 8-byte headers are taken; a partial header waits in received_ for the next recv,
    // and parsed_ marks where the next header starts.
    while (reading_headers_ && parsed_ + sizeof(op_common) <= received_.size()) {
        const unsigned char* header = reinterpret_cast<const unsigned char*>(received_.data() + parsed_);
        // The code is the big-endian word at bytes 2..3, after the version: the bytes 0x80, 0x03
        // there give 0x8003.
        uint16_t code = static_cast<uint16_t>((header[2] << 8) | header[3]);
        parsed_ += sizeof(op_common);
        requests_.push_back(code);

        auto queued = answers_.find(code);
        // A request with no answer queued is only recorded, and header reading goes on.
        if (queued == answers_.end() || queued->second.empty()) continue;
        Answer next = std::move(queued->second.front());
        queued->second.pop_front();

        if (next.close_after == kNoClose) {
            // After a full answer to an import the connection carries PDUs, so later bytes are no
            // longer read as headers.
            if (code == kOpImportRequest) reading_headers_ = false;
            actions->push_back(Action{std::move(next.reply), false});
        } else {
            // The connection ends here: nothing after this request is answered.
            next.reply.resize(std::min(next.close_after, next.reply.size()));
            // close_after cuts the reply: a 320-byte reply with close_after 8 sends 8 bytes and
            // then closes; 0 leaves nothing to send, so serve only closes.
            reading_headers_ = false;
            actions->push_back(Action{std::move(next.reply), true});
        }
    }
}

void ScriptedClient::serve() {
    // Only this thread closes the socket while it runs, so it reads it unlocked.
    SOCKET s = socket_;
    DWORD poll = kPollMs;
    // The short receive time-out lets the loop check stop_ every kPollMs while blocked.
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&poll), sizeof poll);

    bool by_service = false;
    char buffer[4096];
    while (!stop_.load()) {
        int n = recv(s, buffer, sizeof buffer, 0);
        if (n > 0) {
            std::vector<Action> actions;
            {
                std::lock_guard<std::mutex> guard(mutex_);
                // Appending and parsing under one lock keeps received_ and requests_ in step for
                // readers.
                received_.append(buffer, static_cast<size_t>(n));
                take_requests(&actions);
            }
            changed_.notify_all();
            bool closing = false;
            // Replies are sent after mutex_ is released, so waiting readers are not held up by a
            // slow send; send_mutex_ keeps the replies from interleaving with send().
            for (const Action& action : actions) {
                if (!action.bytes.empty()) {
                    std::lock_guard<std::mutex> guard(send_mutex_);
                    send_all(s, action.bytes);
                }
                if (action.close) {
                    // Closing from here means the client ended the connection, so by_service stays
                    // false.
                    close_socket();
                    closing = true;
                    break;
                }
            }
            if (closing) break;
            continue;
        }
        if (n == 0) {
            // End-of-stream means the service closed the connection.
            by_service = true;
            break;
        }
        int error = WSAGetLastError();
        // A time-out only means that nothing arrived within the poll interval.
        if (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK) continue;
        by_service = is_connection_loss(error);
        break;
    }

    {
        std::lock_guard<std::mutex> guard(mutex_);
        ended_ = true;
        closed_by_service_ = by_service;
    }
    changed_.notify_all();
}

namespace {

// A submit request for IN without data, as the driver emits it, or (reply) the
// client's answer to it; network order.
std::string in_submit(uint32_t sequence, bool reply) {
    PduHeader h{};
    h.command = reply ? kRetSubmit : kCmdSubmit;
    h.sequence_number = sequence;
    // Every field except command and sequence number is fixed, so a request and its reply differ
    // only in command.
    h.device_id = 0x00010002;
    h.direction = 1;
    h.endpoint = 1;
    return encode_pdu_header(h, ByteOrder::network);
}

}  // namespace

double request_behind_unanswered_ms(ScriptedClient& client, size_t received_before,
                                    const std::function<void(const std::string&)>& push,
                                    const std::function<bool()>& written, int rounds) {
    std::vector<double> delays_ms;
    // Each submit header adds 48 bytes to what the client must have received.
    size_t expected = received_before;
    uint32_t sequence = 0;
    for (int round = 0; round < rounds; ++round) {
        push(in_submit(++sequence, false));
        // The first request is answered in full, driver side included, before the unanswered one
        // goes out.
        if (!client.wait_received(expected += 48, 5000) || !client.send(in_submit(sequence, true)) || !written())
            return -1;
        push(in_submit(++sequence, false));  // stays unanswered
        if (!client.wait_received(expected += 48, 5000)) return -1;
        // Timing starts only once the unanswered request has arrived, so it measures the third
        // request alone; sequence numbers run on across rounds, so round 0 uses 1, 2 and 3 and
        // round 1 uses 4, 5 and 6.
        const auto start = std::chrono::steady_clock::now();
        push(in_submit(++sequence, false));
        if (!client.wait_received(expected += 48, 5000)) return -1;
        delays_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    // The middle value after sorting: with 3 rounds, the second smallest delay.
    return delays_ms[delays_ms.size() / 2];
}

}  // namespace peers
