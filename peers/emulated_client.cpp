/*
 * Plays the client machine over a real TCP connection. start() connects, sends the announcement
 * and hands the socket to a thread running serve(). serve() calls serve_setup() while the state is
 * setting_up, answering device-list and import requests, and calls serve_pdu() once the import has
 * moved it to relaying; serve_pdu() passes each submit request to the UsbDeviceEmulator and sends
 * back its reply. The state, counters, failure text and flags live under mutex_, and changed_
 * wakes wait_for() and wait_ended(). end() keeps the first terminal state, and stop() sets an
 * atomic flag that read_exact() checks between receive timeouts.
 */
#include "peers/emulated_client.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

namespace peers {

namespace {

// How often a blocked receive of the serving thread looks at the stop flag.
constexpr DWORD kPollMs = 50;

// A reset or abort by the peer; read_exact handles it like an orderly close but also records that
// the service reset the connection.
bool is_connection_loss(int error) { return error == WSAECONNRESET || error == WSAECONNABORTED; }

// The three terminal states; once state_ holds one, end() leaves state_ and failure_ as they are.
bool has_ended(EmulatedClient::State state) {
    return state == EmulatedClient::State::stopped || state == EmulatedClient::State::closed_by_service ||
           state == EmulatedClient::State::failed;
}

// Text for the last Winsock error of a connect attempt; codes other than these two read as
// "failed".
const char* connect_error_text(int error) {
    switch (error) {
        case WSAECONNREFUSED: return "connection refused";
        case WSAETIMEDOUT: return "timed out";
        default: return "failed";
    }
}

}  // namespace

// Asks only for IPv4 TCP addresses and tries each in turn, keeping the first that connects; a
// failed candidate's socket is closed before the next try, and the reported error is the last
// candidate's.
SOCKET connect_host(const std::string& host, unsigned short port, std::string* failure) {
    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo* found = nullptr;
    const std::string where = host + ":" + std::to_string(port);
    // getaddrinfo's return value is itself the error code, and it goes into the text as is.
    int error = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (error != 0 || found == nullptr) {
        *failure = "cannot resolve " + host + " (error " + std::to_string(error) + ")";
        return INVALID_SOCKET;
    }
    int last = 0;
    for (addrinfo* candidate = found; candidate != nullptr; candidate = candidate->ai_next) {
        SOCKET s = socket(candidate->ai_family, candidate->ai_socktype, candidate->ai_protocol);
        if (s == INVALID_SOCKET) {
            last = WSAGetLastError();
            continue;
        }
        if (connect(s, candidate->ai_addr, static_cast<int>(candidate->ai_addrlen)) == 0) {
            freeaddrinfo(found);
            return s;
        }
        last = WSAGetLastError();
        closesocket(s);
    }
    freeaddrinfo(found);
    *failure = "cannot connect to " + where + ": " + connect_error_text(last) + " (error " + std::to_string(last) + ")";
    return INVALID_SOCKET;
}

// The fallback covers a value outside the enumerators, which the switch does not name.
const char* state_name(EmulatedClient::State state) {
    switch (state) {
        case EmulatedClient::State::idle: return "idle";
        case EmulatedClient::State::setting_up: return "setting up";
        case EmulatedClient::State::relaying: return "relaying";
        case EmulatedClient::State::stopped: return "stopped";
        case EmulatedClient::State::closed_by_service: return "closed by the service";
        case EmulatedClient::State::failed: return "failed";
    }
    return "unknown";
}

// Builds the line in a fixed 200-byte buffer, piece by piece; `at` marks the end of the text so
// far and is clamped to 199, so a truncated snprintf never moves it past the terminator.
std::string describe_exchange(const ClientExchange& exchange) {
    if (exchange.kind == ClientExchange::Kind::device_list) return "device list";
    if (exchange.kind == ClientExchange::Kind::import) return "import";
    const PduExchange& pdu = exchange.pdu;
    char line[200];
    int used = std::snprintf(line, sizeof line, "#%u ep %u %s length %u", (unsigned)pdu.sequence_number,
                             (unsigned)pdu.endpoint, pdu.direction ? "IN " : "OUT", (unsigned)pdu.requested_length);
    if (used < 0) return std::string();
    size_t at = std::min(static_cast<size_t>(used), sizeof line - 1);
    if (pdu.endpoint == 0 && at < sizeof line) {
        // The first two setup bytes print as they are; the three 16-bit fields after them are
        // little-endian and print high byte first. For example, bytes 80 06 00 01 00 00 12 00 give
        // "setup 80 06 0100 0000 0012".
        used = std::snprintf(line + at, sizeof line - at, " setup %02x %02x %02x%02x %02x%02x %02x%02x", pdu.setup[0],
                             pdu.setup[1], pdu.setup[3], pdu.setup[2], pdu.setup[5], pdu.setup[4], pdu.setup[7],
                             pdu.setup[6]);
        if (used > 0) at = std::min(at + static_cast<size_t>(used), sizeof line - 1);
    }
    if (pdu.packet_count != 0 && at < sizeof line) {
        used = std::snprintf(line + at, sizeof line - at, " packets %u", (unsigned)pdu.packet_count);
        if (used > 0) at = std::min(at + static_cast<size_t>(used), sizeof line - 1);
    }
    // A rejected request shows its error text in place of status and actual length; a truncated
    // tail is left to snprintf.
    if (!pdu.ok()) {
        std::snprintf(line + at, sizeof line - at, " -> rejected: %s", pdu_error_text(pdu.error));
    } else {
        std::snprintf(line + at, sizeof line - at, " -> status %d actual %u", (int)pdu.status,
                      (unsigned)pdu.actual_length);
    }
    return line;
}

EmulatedClient::EmulatedClient(UsbDeviceEmulator& emulator, std::string bus_id, unsigned short port,
                               uint32_t bus_number, uint32_t device_number)
    : emulator_(emulator),
      bus_id_(std::move(bus_id)),
      port_(port),
      bus_number_(bus_number),
      device_number_(device_number) {}

EmulatedClient::~EmulatedClient() { stop(); }

void EmulatedClient::set_exchange_callback(ExchangeCallback callback) { callback_ = std::move(callback); }

void EmulatedClient::set_host(std::string host) { host_ = std::move(host); }

// started_ is set under the lock before connecting, so any later call returns at once: true unless
// the first call ended in failed.
bool EmulatedClient::start() {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (started_) return state_ != State::failed;
        started_ = true;
    }
    // Default text for the local path; connect_host overwrites it with a specific reason.
    std::string connect_failure = "cannot connect to the service";
    socket_ = host_.empty() ? connect_local(port_) : connect_host(host_, port_, &connect_failure);
    if (socket_ == INVALID_SOCKET) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            unreachable_ = true;
        }
        end(State::failed, connect_failure);
        return false;
    }
    DWORD poll = kPollMs;
    // A 50 ms receive timeout turns each blocked recv into a poll, so read_exact notices stop_
    // without the socket being closed under it.
    setsockopt(socket_, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&poll), sizeof poll);
    {
        std::lock_guard<std::mutex> guard(mutex_);
        state_ = State::setting_up;
    }
    // The announcement goes out on this thread before the serving thread exists, so the socket has
    // one user at a time.
    if (!send_bytes(announcement_bytes({bus_id_}))) {
        end(State::failed, "cannot send the announcement");
        // Closed here because serve(), which otherwise closes it, never starts.
        closesocket(socket_);
        socket_ = INVALID_SOCKET;
        return false;
    }
    thread_ = std::thread(&EmulatedClient::serve, this);
    return true;
}

// The serving thread sees the flag at its next check in read_exact, within about one 50 ms receive
// timeout while it waits for data. The end(stopped) that follows changes nothing when the client
// already ended.
void EmulatedClient::stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
    end(State::stopped);  // when it had not ended otherwise
}

// Also wakes on any terminal state, so a waiter for relaying does not sit out its whole timeout
// after a failure. The return value then says whether the wanted state itself was reached;
// wait_for(failed) returns true after a failure.
bool EmulatedClient::wait_for(State state, DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                      [&] { return state_ == state || has_ended(state_); });
    return state_ == state;
}

bool EmulatedClient::wait_ended(DWORD timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The result is the predicate's last value, so it is true even when the client ended just as
    // the timeout ran out.
    return changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return has_ended(state_); });
}

EmulatedClient::State EmulatedClient::state() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return state_;
}

bool EmulatedClient::reset_by_service() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return reset_by_service_;
}

bool EmulatedClient::unreachable() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return unreachable_;
}

std::string EmulatedClient::foreign_header() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return foreign_header_;
}

std::string EmulatedClient::failure() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return failure_;
}

EmulatedClient::Counters EmulatedClient::counters() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return counters_;
}

// Only the first terminal state is recorded. Later calls, such as the one in stop(), return
// without changing state_ or failure_ and without notifying.
void EmulatedClient::end(State state, const std::string& failure) {
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (has_ended(state_)) return;
        state_ = state;
        failure_ = failure;
    }
    // Notified after the lock is released, so woken waiters can take it at once.
    changed_.notify_all();
}

// Runs on the calling thread without holding mutex_, so the callback may call the getters.
void EmulatedClient::report(const ClientExchange& exchange) {
    if (callback_) callback_(exchange);
}

bool EmulatedClient::send_bytes(const std::string& bytes, bool pdu) {
    {
        // Counted first, so that whoever has received them finds them counted.
        std::lock_guard<std::mutex> guard(mutex_);
        counters_.bytes_sent += bytes.size();
        if (pdu) ++counters_.pdus_sent;
    }
    // send_all runs outside the lock, so a slow send does not block the getters.
    return send_all(socket_, bytes);
}

// Reads in chunks of at most 64 KiB so the length fits recv's int, checking stop_ before each
// attempt; a timeout from SO_RCVTIMEO just loops back to that check.
bool EmulatedClient::read_exact(char* buffer, size_t length) {
    size_t done = 0;
    while (done < length) {
        if (stop_.load()) {
            end(State::stopped);
            return false;
        }
        const size_t chunk = std::min<size_t>(length - done, 0x10000);
        int n = recv(socket_, buffer + done, static_cast<int>(chunk), 0);
        if (n > 0) {
            done += static_cast<size_t>(n);
            std::lock_guard<std::mutex> guard(mutex_);
            counters_.bytes_received += static_cast<uint64_t>(n);
            continue;
        }
        int error = n == 0 ? 0 : WSAGetLastError();
        if (n < 0 && (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK)) continue;
        // `done` counts only this call's bytes. Nothing read yet means closed_by_service; after a
        // partial read it is a failure. For example, 3 of 8 header bytes followed by a reset gives
        // failed, with reset_by_service true.
        if (n == 0 || is_connection_loss(error)) {
            if (n < 0) {
                std::lock_guard<std::mutex> guard(mutex_);
                reset_by_service_ = true;
            }
            if (done == 0)
                end(State::closed_by_service);
            else
                end(State::failed, "the connection ended inside a message");
        } else {
            end(State::failed, "receiving failed with error " + std::to_string(error));
        }
        return false;
    }
    return true;
}

// The state is read each round, so after an import the next message is read as a PDU. When either
// serve function returns false the client has ended; the send side is shut down before closing, so
// the service sees an orderly close.
void EmulatedClient::serve() {
    bool going = true;
    while (going) {
        going = state() == State::setting_up ? serve_setup() : serve_pdu();
    }
    shutdown(socket_, SD_SEND);
    closesocket(socket_);
    socket_ = INVALID_SOCKET;
}

// Version and code are big-endian 16-bit fields at bytes 0–1 and 2–3 of the common header.
bool EmulatedClient::serve_setup() {
    char header[sizeof(op_common)];
    if (!read_exact(header, sizeof header)) return false;
    const unsigned char* h = reinterpret_cast<const unsigned char*>(header);
    const uint16_t version = static_cast<uint16_t>((h[0] << 8) | h[1]);
    const uint16_t code = static_cast<uint16_t>((h[2] << 8) | h[3]);
    if (version != kProtocolVersion) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // The raw header is stored before end() runs, so foreign_header() is ready when
            // waiters wake.
            foreign_header_.assign(header, sizeof header);
        }
        end(State::failed, "request of protocol version " + std::to_string(version));
        return false;
    }

    // The record is rebuilt for each request from the emulator's current data.
    const DeviceRecord record = emulator_.device_record(make_device(bus_id_, bus_number_, device_number_, 1));
    ClientExchange exchange;
    if (code == kOpDeviceListRequest) {
        exchange.kind = ClientExchange::Kind::device_list;
        if (!send_bytes(device_list_reply_bytes({ListedDevice{record, emulator_.interface_records()}}))) {
            end(State::failed, "cannot send the device list");
            return false;
        }
    } else if (code == kOpImportRequest) {
        exchange.kind = ClientExchange::Kind::import;
        if (!send_bytes(import_reply_bytes(record))) {
            end(State::failed, "cannot send the import reply");
            return false;
        }
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Switches to relaying only when the client has not ended meanwhile, just as end()
            // never overwrites a terminal state.
            if (!has_ended(state_)) state_ = State::relaying;
        }
        changed_.notify_all();
    } else {
        char text[64];
        std::snprintf(text, sizeof text, "unexpected request 0x%04x", (unsigned)code);
        end(State::failed, text);
        return false;
    }
    // Reported only after the reply went out.
    report(exchange);
    return true;
}

// Reads the fixed header first, then grows the same string to the full size pdu_size() derives
// from it, so the emulator gets the whole request in one buffer.
bool EmulatedClient::serve_pdu() {
    std::string pdu(kPduHeaderBytes, '\0');
    if (!read_exact(&pdu[0], kPduHeaderBytes)) return false;
    const PduHeader header = decode_pdu_header(pdu.data(), ByteOrder::network);
    if (header.command != kCmdSubmit) {
        end(State::failed, "PDU of command " + std::to_string(header.command) + " from the service");
        return false;
    }
    const uint64_t size = pdu_size(header);
    // The size comes from the service's header, so it is capped before the buffer grows to it.
    if (size > kMaxPduBytes) {
        end(State::failed, "submit request of " + std::to_string(size) + " bytes");
        return false;
    }
    pdu.resize(static_cast<size_t>(size));
    // A header-only request needs no second read.
    if (size > kPduHeaderBytes && !read_exact(&pdu[kPduHeaderBytes], pdu.size() - kPduHeaderBytes)) return false;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        ++counters_.pdus_received;
    }

    ClientExchange exchange;
    exchange.pdu = emulator_.handle(pdu);
    if (!exchange.pdu.ok()) {
        report(exchange);
        end(State::failed, std::string("submit request ") + pdu_error_text(exchange.pdu.error));
        return false;
    }
    if (exchange.pdu.held) {  // answered when it completes, which a held request never does here
        report(exchange);
        return true;
    }
    // Counted as a sent PDU before sending; the request already counted as received.
    if (!send_bytes(exchange.pdu.reply, true)) {
        end(State::failed, "cannot send a submit reply");
        return false;
    }
    report(exchange);
    return true;
}

}  // namespace peers
