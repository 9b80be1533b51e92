#include "relay/relay.h"

#include "driver/cancelled_requests.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "relay/device_admission.h"
#include "protocol/wire/wire_codec.h"

#include <cstdlib>
#include <cstring>

namespace {

relay_allocator g_allocate = &std::malloc;

// Ends a request that went pending and was not taken in, so that its buffer,
// OVERLAPPED and event can be released; true once it has ended (or was not
// outstanding). Only such a request may be awaited: one that failed at once
// leaves its OVERLAPPED as it was started, and a wait on it would never end.
bool cancel_and_await(HANDLE handle, OVERLAPPED* ov, bool* outstanding) {
    if (!*outstanding) return true;
    if (!cancel_and_await_bounded(handle, ov)) return false;
    *outstanding = false;
    return true;
}

// Takes in the result of a request that has ended; one still found incomplete
// stays outstanding. Each turn looks at every outstanding request, so most
// looks find one still pending: that costs no call.
BOOL take_result(HANDLE handle, OVERLAPPED* ov, DWORD* n, bool* outstanding) {
    if (!HasOverlappedIoCompleted(ov)) return FALSE;
    BOOL ok = GetOverlappedResult(handle, ov, n, FALSE);
    if (ok || GetLastError() != ERROR_IO_INCOMPLETE) *outstanding = false;
    return ok;
}

// The client's socket is read and written through Winsock, not ReadFile and
// WriteFile on its handle: a socket of a layered provider need not be a file
// handle, and Wine loses a WriteFile on a socket that goes pending (it ends
// with 0 bytes sent, or never). Each is TRUE when done at once (*n bytes), or
// FALSE with the error in GetLastError (ERROR_IO_PENDING: outstanding).
BOOL socket_send(SOCKET s, const uint8_t* data, DWORD size, DWORD* n, OVERLAPPED* ov) {
    WSABUF buffer{size, reinterpret_cast<CHAR*>(const_cast<uint8_t*>(data))};
    if (WSASend(s, &buffer, 1, n, 0, ov, nullptr) == 0) return TRUE;
    SetLastError((DWORD)WSAGetLastError());
    return FALSE;
}

BOOL socket_receive(SOCKET s, uint8_t* data, DWORD size, DWORD* n, OVERLAPPED* ov) {
    WSABUF buffer{size, reinterpret_cast<CHAR*>(data)};
    DWORD flags = 0;
    if (WSARecv(s, &buffer, 1, n, &flags, ov, nullptr) == 0) return TRUE;
    SetLastError((DWORD)WSAGetLastError());
    return FALSE;
}

// take_result for a socket request.
BOOL take_socket_result(SOCKET s, OVERLAPPED* ov, DWORD* n, bool* outstanding) {
    if (!HasOverlappedIoCompleted(ov)) return FALSE;
    DWORD flags = 0;
    BOOL ok = WSAGetOverlappedResult(s, ov, n, FALSE, &flags);
    if (!ok) SetLastError((DWORD)WSAGetLastError());
    if (ok || GetLastError() != ERROR_IO_INCOMPLETE) *outstanding = false;
    return ok;
}

// The lines that what a client sent (or left unanswered) causes as its relay
// ends: a client that plugs devices in again and again to end them so writes
// a line a minute and a count (log/report_throttle.h). A relay the service
// runs knows its client; one without an admission (a test's) is not throttled.
ReportThrottle g_client_lines("kestro_redirection_run", "relay lines of a client");

bool client_line_admitted(const RedirectionContext* redir) {
    return redir->policy == nullptr || g_client_lines.admit(redir->client_address);
}

// Remembers a request on its way to the client, before its reply can arrive.
int remember_forwarded(RedirectionContext* redir) {
    if (redir->requests == nullptr) return 0;
    const PduHeader* header = reinterpret_cast<const PduHeader*>(redir->dev_buf);
    if (redir->requests->note_forwarded(*header) != RequestTable::Noted::full) return 0;
    if (client_line_admitted(redir))
        log_report("ERR", "kestro_redirection_send_pdu", __LINE__, "%u requests left unanswered\n",
                   (unsigned)kRequestTableCapacity);
    return -1;
}

// Ends the relay on a client PDU that broke a rule, naming its request and the rule.
int report_refused(const RedirectionContext* redir, const char* rule) {
    if (client_line_admitted(redir))
        log_report("ERR", "kestro_redirection_write_device", __LINE__, "reply to request %u refused: %s\n",
                   (unsigned)redir->client_pdu.received.sequence_number, rule);
    return -1;
}

// Ends the relay on a client PDU whose command no client sends, with the
// line the header conversion writes for it.
int report_unknown_command(const RedirectionContext* redir) {
    if (client_line_admitted(redir))
        log_report("ERR", "usbip_header_correct_endian", 426, "unknown command in pdu header: %d\n",
                   (int)redir->client_pdu.received.command);
    return -1;
}

void count_bytes(DeviceActivity* activity, std::atomic<uint64_t> DeviceActivity::*way, uint64_t n) {
    if (activity != nullptr) (activity->*way) += n;
}

// Over TLS the relay ends with a close_notify (the answer to the client's, or
// the service's own), sent once, without waiting: the socket closes next. A
// client that takes nothing (its window full) does not get it: the send is made
// only where the socket can take it at once, and never blocks.
void say_goodbye(SOCKET s, SecureChannel* channel, bool no_write_outstanding) {
    if (!no_write_outstanding) return;  // a record half sent: an alert behind it would break it
    if (channel->state() == ChannelState::open) channel->close();
    size_t length = 0;
    const uint8_t* pending = channel->pending_output(&length);
    if (length == 0 || length >= 0x7fffffff) return;
    // A socket that can take bytes now takes a record this small whole.
    WSAPOLLFD entry{};
    entry.fd = s;
    entry.events = POLLWRNORM;
    if (WSAPoll(&entry, 1, 0) != 1 || (entry.revents & POLLWRNORM) == 0) return;
    send(s, reinterpret_cast<const char*>(pending), (int)length, 0);
}

}  // namespace

void relay_set_allocator(relay_allocator allocator) { g_allocate = allocator ? allocator : &std::malloc; }

int kestro_redirection_allocate_buf(RedirectionContext* redir) {
    redir->sock_buf = static_cast<uint8_t*>(g_allocate(kRelayBufferSize));
    redir->dev_buf = static_cast<uint8_t*>(g_allocate(kRelayBufferSize));
    if (redir->sock_buf != nullptr && redir->dev_buf != nullptr) {
        redir->sock_buf_size = kRelayBufferSize;
        redir->dev_buf_size = kRelayBufferSize;
        return 0;
    }
    log_report("ERR", "kestro_redirection_allocate_buf", 722,
               "cannot allocate buffers. sock %p %d, dev %p %d\n",
               static_cast<void*>(redir->sock_buf), (int)kRelayBufferSize, static_cast<void*>(redir->dev_buf),
               (int)kRelayBufferSize);
    kestro_redirection_free_buf(redir);
    return -1;
}

void kestro_redirection_free_buf(RedirectionContext* redir) {
    std::free(redir->sock_buf);
    std::free(redir->dev_buf);
    std::free(redir->dev_spare);
    std::free(redir->tls_in);
    std::free(redir->tls_out);
    redir->sock_buf = nullptr;
    redir->dev_buf = nullptr;
    redir->dev_spare = nullptr;
    redir->tls_in = nullptr;
    redir->tls_out = nullptr;
}

namespace {

// The plain relay's second driver buffer, so that the next driver read need
// not wait for the send of the PDU before it.
int allocate_spare(RedirectionContext* redir) {
    redir->dev_spare = static_cast<uint8_t*>(g_allocate(redir->dev_buf_size));
    if (redir->dev_spare != nullptr) return 0;
    log_report("ERR", "kestro_redirection_allocate_buf", __LINE__, "cannot allocate the second driver buffer, %d\n",
               (int)redir->dev_buf_size);
    return -1;
}

// The TLS buffers, with what the channel still holds of the client's bytes
// (plaintext not read yet, then a record begun) put where the relay reads on.
int allocate_tls(RedirectionContext* redir) {
    SecureChannel* channel = redir->channel;
    const size_t sealed = channel->sealed_size(kRelayBufferSize);
    const size_t held = channel->plaintext_available() + channel->held_ciphertext();
    if (sealed == 0 || sealed > 0x7fffffffu || held > kRelayTlsInSize) return -1;
    redir->tls_in = static_cast<uint8_t*>(g_allocate(kRelayTlsInSize));
    redir->tls_out = static_cast<uint8_t*>(g_allocate(sealed));
    if (redir->tls_in == nullptr || redir->tls_out == nullptr) return -1;
    redir->tls_in_size = kRelayTlsInSize;
    redir->tls_out_size = (uint32_t)sealed;
    redir->plain_end = (uint32_t)channel->read_plaintext(redir->tls_in, kRelayTlsInSize);
    redir->cipher_start = redir->plain_end;
    redir->cipher_end = redir->cipher_start + (uint32_t)channel->take_held_ciphertext(
                                                  redir->tls_in + redir->cipher_start,
                                                  kRelayTlsInSize - redir->cipher_start);
    return channel->plaintext_available() == 0 && channel->held_ciphertext() == 0 ? 0 : -1;
}

}  // namespace

// ---- driver to client ------------------------------------------------------

namespace {

// Whether the driver's `n` bytes at `pdu` are one PDU exactly, by its own words.
bool driver_pdu_exact(const uint8_t* pdu, DWORD n) {
    if (n < kPduHeaderSize) return false;
    const bool out = read_word(pdu + kPduDirectionAt, ByteOrder::network) == 0;
    const uint64_t data = out ? read_word(pdu + kPduDataLengthAt, ByteOrder::network) : 0;
    const uint64_t descriptors = uint64_t{kIsoDescriptorSize} * read_word(pdu + kPduPacketCountAt, ByteOrder::network);
    return (uint64_t)n == kPduHeaderSize + data + descriptors;
}

}  // namespace

int kestro_redirection_send_pdu(RedirectionContext* redir, DWORD n) {
    if (!driver_pdu_exact(redir->dev_buf, n)) return -1;  // nothing of it is sent
    if (remember_forwarded(redir) != 0) return -1;
    // Over TLS the whole PDU goes in the fewest records.
    const uint8_t* wire = redir->dev_buf;
    DWORD wire_size = n;
    if (redir->channel != nullptr) {
        size_t sealed = 0;
        if (redir->channel->seal(redir->dev_buf, n, redir->tls_out, redir->tls_out_size, &sealed) != 0) return -1;
        wire = redir->tls_out;
        wire_size = (DWORD)sealed;
    }
    // Overlapped, so that the client's side moves on while the PDU goes out.
    DWORD sent = 0;
    redir->sock_write_size = wire_size;
    if (socket_send(redir->sock, wire, wire_size, &sent, redir->sock_write_ov)) {
        if (sent != wire_size) return -1;
        count_bytes(redir->activity, &DeviceActivity::bytes_to_client, n);
        return 0;
    }
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    redir->dev_pdu_size = n;
    redir->sock_write_outstanding = true;
    // The send reads its PDU from the spare buffer from now on, and the next
    // driver read goes into the one the send has left.
    if (redir->channel == nullptr) {
        uint8_t* sending = redir->dev_buf;
        redir->dev_buf = redir->dev_spare;
        redir->dev_spare = sending;
    }
    return 0;
}

namespace {

// A PDU the driver read into dev_buf: sent, or held there until the send
// before it has gone; one whose length is not exact ends the relay at once.
int forward_or_hold(RedirectionContext* redir, DWORD n) {
    if (!redir->sock_write_outstanding) return kestro_redirection_send_pdu(redir, n);
    if (!driver_pdu_exact(redir->dev_buf, n)) return -1;
    redir->dev_held = n;
    return 0;
}

// The driver side's turn, after `moved` PDUs of `bytes` in all: on until it
// has moved its share, a driver read is outstanding, or a PDU read waits for
// the send before it.
int serve_driver(RedirectionContext* redir, unsigned moved, uint64_t bytes) {
    for (; moved < kRelayPdusPerTurn && bytes < kRelayBytesPerTurn; ++moved) {
        if (redir->dev_read_outstanding || redir->dev_held != 0) return 0;
        DWORD n = 0;
        if (!ReadFile(redir->dev, redir->dev_buf, redir->dev_buf_size, &n, redir->dev_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1;
            redir->dev_read_outstanding = true;
            return 0;
        }
        // Finished at once: forwarded without going back to the wait.
        if (forward_or_hold(redir, n) != 0) return -1;
        bytes += n;
    }
    return 0;  // the turn is over; the next one begins after a look at the client's side
}

}  // namespace

int kestro_redirection_read_device(RedirectionContext* redir) { return serve_driver(redir, 0, 0); }

int kestro_redirection_device_done(RedirectionContext* redir) {
    DWORD n = 0;
    unsigned moved = 0;  // PDUs this turn has moved so far, and their bytes
    uint64_t bytes = 0;
    // The send first: a PDU held behind it goes next, before the one a
    // completed read brings (a PDU is held only while no read is outstanding).
    if (redir->sock_write_outstanding) {
        if (take_socket_result(redir->sock, redir->sock_write_ov, &n,
                        &redir->sock_write_outstanding)) {
            if (n != redir->sock_write_size) return -1;
            count_bytes(redir->activity, &DeviceActivity::bytes_to_client, redir->dev_pdu_size);
            const DWORD held = redir->dev_held;
            redir->dev_held = 0;
            if (held != 0) {
                if (kestro_redirection_send_pdu(redir, held) != 0) return -1;
                moved = 1;
                bytes = held;
            }
        } else if (!redir->sock_write_outstanding) {
            return -1;
        }
    }
    if (redir->dev_read_outstanding) {
        if (!take_result(redir->dev, redir->dev_read_ov, &n, &redir->dev_read_outstanding))
            return redir->dev_read_outstanding ? 0 : -1;
        if (forward_or_hold(redir, n) != 0) return -1;
        ++moved;
        bytes += n;
    }
    return serve_driver(redir, moved, bytes);  // the turn goes on with what was just taken in
}

// ---- client to driver ------------------------------------------------------

namespace {

// Results of a read on the client's side that may go pending.
constexpr int kReadFailed = -1;
constexpr int kReadOutstanding = 0;
constexpr int kReadComplete = 1;

ClientPduStep take_client_bytes(RedirectionContext* redir) {
    if (redir->policy != nullptr)
        return take_device_pdu(redir->policy, &redir->client_pdu, redir->sock_buf, redir->sock_buf_size,
                               redir->sock_fill, redir->requests);
    return take_client_pdu(&redir->client_pdu, redir->sock_buf, redir->sock_buf_size, redir->sock_fill,
                           redir->requests, nullptr, nullptr);
}

// Reads the client's next PDU into sock_buf, as much as take_client_pdu asks
// for at each step, until it says what to do with it (*step).
int read_pdu(RedirectionContext* redir, ClientPduStep* step) {
    int empty_reads = 0;
    for (*step = take_client_bytes(redir); step->kind == ClientPduStep::Kind::need_more;
         *step = take_client_bytes(redir)) {
        const bool in_header = redir->sock_fill < kPduHeaderSize;
        DWORD got = 0;
        if (!socket_receive(redir->sock, redir->sock_buf + redir->sock_fill, step->needed, &got, redir->sock_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return kReadFailed;
            redir->sock_read_outstanding = true;
            return kReadOutstanding;
        }
        // The client has closed its side: within a PDU at once, between two after a few empty reads.
        if (got == 0 && (!in_header || ++empty_reads > 3)) {
            redir->end = DeviceEnd::client_ended;
            return kReadFailed;
        }
        redir->sock_fill += got;
    }
    return kReadComplete;
}

// Opens the whole records the relay holds once every plaintext byte before
// them was taken: the record begun moves to the front first, so the records
// open in place there. 0, or -1 (the channel failed, or the client's
// close_notify came: a clean end).
int open_client_records(RedirectionContext* redir) {
    const uint32_t held = redir->cipher_end - redir->cipher_start;
    if (redir->cipher_start != 0) std::memmove(redir->tls_in, redir->tls_in + redir->cipher_start, held);
    OpenedRecords opened;
    const int result = redir->channel->open_in_place(redir->tls_in, held, &opened);
    if (opened.ended) redir->end = DeviceEnd::client_ended;
    if (result != 0 && redir->channel->failure() == ChannelFailure::open_failed) {
        redir->end = DeviceEnd::record_failed;
        if (client_line_admitted(redir))
            log_report("ERR", "kestro_redirection_read_client", __LINE__, "%s\n", kRecordFailedText);
    }
    if (result != 0 || opened.ended) return -1;
    redir->plain_start = 0;
    redir->plain_end = (uint32_t)opened.plaintext;
    redir->cipher_start = (uint32_t)opened.consumed;
    redir->cipher_end = held;
    return 0;
}

// read_pdu over TLS: take_client_pdu is given the plaintext as it asks, from
// the records read into tls_in and opened there.
int read_pdu_tls(RedirectionContext* redir, ClientPduStep* step) {
    for (*step = take_client_bytes(redir); step->kind == ClientPduStep::Kind::need_more;
         *step = take_client_bytes(redir)) {
        const uint32_t plaintext = redir->plain_end - redir->plain_start;
        if (plaintext != 0) {
            const uint32_t taken = plaintext < step->needed ? plaintext : step->needed;
            std::memcpy(redir->sock_buf + redir->sock_fill, redir->tls_in + redir->plain_start, taken);
            redir->plain_start += taken;
            redir->sock_fill += taken;
            continue;
        }
        if (open_client_records(redir) != 0) return kReadFailed;
        if (redir->plain_end != 0) continue;
        // No whole record: read on behind the one begun.
        const uint32_t room = redir->tls_in_size - redir->cipher_end;
        if (room == 0) return kReadFailed;  // more than any record: the channel refuses it first
        DWORD got = 0;
        if (!socket_receive(redir->sock, redir->tls_in + redir->cipher_end, room, &got, redir->sock_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return kReadFailed;
            redir->sock_read_outstanding = true;
            return kReadOutstanding;
        }
        if (got == 0) {  // the client closed its side without a close_notify
            redir->end = DeviceEnd::client_ended;
            return kReadFailed;
        }
        redir->cipher_end += got;
    }
    return kReadComplete;
}

// Ends the relay on a client PDU that was refused, with the log line that says
// why (a refusal by the device rules has had its line from take_device_pdu;
// a PDU too large for the buffer has none).
int report_refusal(RedirectionContext* redir, const ClientPduStep& step) {
    redir->end = DeviceEnd::refused;
    if (!step.by_device_rules.allowed()) return -1;
    if (step.rule != nullptr) return report_refused(redir, step.rule);
    if (redir->client_pdu.framing.kind == ClientPduFraming::Kind::refused) return report_unknown_command(redir);
    return -1;
}

}  // namespace

int kestro_redirection_write_device(RedirectionContext* redir, const ClientPduStep& step) {
    switch (step.kind) {
        case ClientPduStep::Kind::to_driver: break;
        case ClientPduStep::Kind::dropped:
            redir->sock_fill = 0;  // taken in, and nothing written
            return 0;
        case ClientPduStep::Kind::refused: return report_refusal(redir, step);
        case ClientPduStep::Kind::need_more: return -1;  // not whole: nothing to do with it yet
    }
    const DWORD total = step.size;
    DWORD written = 0;
    if (!WriteFile(redir->dev, redir->sock_buf, total, &written, redir->dev_write_ov)) {
        // A write the driver leaves pending counts as a failure, and is ended with the relay.
        if (GetLastError() == ERROR_IO_PENDING) redir->dev_write_outstanding = true;
        return -1;
    }
    if (written != total) return -1;
    count_bytes(redir->activity, &DeviceActivity::bytes_from_client, total);
    redir->sock_fill = 0;
    return 0;
}

int kestro_redirection_read_client(RedirectionContext* redir) {
    uint64_t bytes = 0;
    for (unsigned moved = 0; moved < kRelayPdusPerTurn && bytes < kRelayBytesPerTurn; ++moved) {
        ClientPduStep step;
        const int read = redir->channel != nullptr ? read_pdu_tls(redir, &step) : read_pdu(redir, &step);
        if (read != kReadComplete) return read;
        if (kestro_redirection_write_device(redir, step) != 0) return -1;
        bytes += step.size;
    }
    return 0;  // the turn is over; the next one begins after a look at the driver's side
}

int kestro_redirection_client_done(RedirectionContext* redir) {
    if (redir->sock_read_outstanding) {
        DWORD n = 0;
        if (!take_socket_result(redir->sock, redir->sock_read_ov, &n,
                         &redir->sock_read_outstanding))
            return redir->sock_read_outstanding ? 0 : -1;
        if (redir->channel != nullptr) {  // ciphertext, behind the record begun
            if (n == 0) {
                redir->end = DeviceEnd::client_ended;
                return -1;
            }
            redir->cipher_end += n;
            return kestro_redirection_read_client(redir);
        }
        if (n == 0 && redir->sock_fill >= kPduHeaderSize) {  // the client closed its side within a PDU
            redir->end = DeviceEnd::client_ended;
            return -1;
        }
        redir->sock_fill += n;
    }
    return kestro_redirection_read_client(redir);
}

// ---- the relay ---------------------------------------------------------------

void kestro_redirection_run(SOCKET s, HANDLE driver, const std::atomic<int32_t>* stop_flag, DeviceAdmission* policy,
                            SecureChannel* channel) {
    RedirectionContext redir;
    std::memset(&redir, 0, sizeof redir);
    redir.sock = s;
    redir.dev = driver;
    redir.policy = policy;
    redir.activity = policy != nullptr ? &policy->activity : nullptr;
    if (policy != nullptr) {
        std::lock_guard<std::mutex> guard(policy->lock);
        redir.client_address = policy->client_address;
    }
    redir.end = DeviceEnd::vanished;
    redir.channel = channel;
    if (kestro_redirection_allocate_buf(&redir) != 0 ||
        (channel != nullptr ? allocate_tls(&redir) : allocate_spare(&redir)) != 0) {
        kestro_redirection_free_buf(&redir);
        closesocket(s);
        return;
    }
    RequestTable requests;
    if (!requests.ok()) {
        kestro_redirection_free_buf(&redir);
        closesocket(s);
        return;
    }
    redir.requests = &requests;

    constexpr int kRequests = 4;
    // On the heap, so that they can be kept if a request on them does not end.
    OVERLAPPED* ov = static_cast<OVERLAPPED*>(std::calloc(kRequests, sizeof(OVERLAPPED)));
    HANDLE ev[kRequests] = {nullptr, nullptr, nullptr, nullptr};
    for (int i = 0; ov != nullptr && i < kRequests; ++i) {
        ev[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (ev[i] == nullptr) {
            for (int j = 0; j < i; ++j) CloseHandle(ev[j]);
            std::free(ov);
            ov = nullptr;
            break;
        }
        ov[i].hEvent = ev[i];
    }
    if (ov == nullptr) {
        kestro_redirection_free_buf(&redir);
        closesocket(s);
        return;
    }
    redir.dev_read_ov = &ov[0];
    redir.sock_read_ov = &ov[1];
    redir.dev_write_ov = &ov[2];
    redir.sock_write_ov = &ov[3];

    // The requests that can be waited for; a driver write that does not finish
    // at once ends the relay.
    const HANDLE waits[] = {ev[0], ev[1], ev[3]};
    constexpr DWORD kWaits = sizeof waits / sizeof waits[0];
    bool stopped = false;  // ended by the stop flag, not by either side
    if (kestro_redirection_read_device(&redir) == 0 && kestro_redirection_read_client(&redir) == 0) {
        DWORD status = 0;
        do {
            // A side whose turn ended with work left waits for nothing.
            const bool driver_side_waits = redir.dev_read_outstanding || redir.dev_held != 0;
            const bool ready = !driver_side_waits || !redir.sock_read_outstanding;
            DWORD result = WaitForMultipleObjects(kWaits, waits, FALSE, ready ? 0 : kRelayStopCheckMs);
            if (result >= WAIT_OBJECT_0 + kWaits && result != WAIT_TIMEOUT) {
                status = result;
                break;
            }
            // Whatever woke the wait, each side takes in what has finished and
            // moves on for one bounded turn, the driver's side first.
            status = (DWORD)kestro_redirection_device_done(&redir);
            if (status == 0) status = (DWORD)kestro_redirection_client_done(&redir);
        } while (status == 0 && stop_flag->load() == 0);
        stopped = status == 0;
    }
    if (stopped) {
        const DeviceEnd asked = redir.activity != nullptr ? redir.activity->stop() : DeviceEnd::none;
        redir.end = asked != DeviceEnd::none ? asked : DeviceEnd::service_stopped;
    }
    if (redir.activity != nullptr) redir.activity->end = static_cast<int>(redir.end);

    // Nothing may complete into the buffers, OVERLAPPED records or events
    // once they are released: end every request that may be outstanding, and
    // keep what a request that does not end may still write into or signal.
    const bool ended[kRequests] = {
        cancel_and_await(driver, redir.dev_read_ov, &redir.dev_read_outstanding),
        cancel_and_await(reinterpret_cast<HANDLE>(s), redir.sock_read_ov, &redir.sock_read_outstanding),
        cancel_and_await(driver, redir.dev_write_ov, &redir.dev_write_outstanding),
        cancel_and_await(reinterpret_cast<HANDLE>(s), redir.sock_write_ov, &redir.sock_write_outstanding),
    };
    for (int i = 0; i < kRequests; ++i)
        if (ended[i]) CloseHandle(ev[i]);
    if (channel != nullptr) say_goodbye(s, channel, ended[3]);
    closesocket(s);
    // Under a policy, what a client sent that answered nothing is said once, at the end.
    if (redir.client_pdu.dropped != 0 && client_line_admitted(&redir))
        log_report("ERR", "kestro_redirection_run", __LINE__, "%llu replies that answered no request dropped\n",
                   (unsigned long long)redir.client_pdu.dropped);
    // The driver's read fills dev_buf; the send to the client reads dev_spare
    // (tls_out over TLS); the client's read fills sock_buf (tls_in over TLS);
    // the driver's write reads sock_buf.
    // A buffer a request that did not end may still use is kept, not freed.
    const auto keep_if = [](bool unended, uint8_t** buffer, size_t size, const char* what) {
        if (!unended) return;
        keep_for_unended_request(*buffer, size, what, "kestro_redirection_run", __LINE__);
        *buffer = nullptr;
    };
    const bool plain = channel == nullptr;
    keep_if(!ended[0], &redir.dev_buf, redir.dev_buf_size, "the driver-to-client buffer");
    keep_if(!ended[3] && plain, &redir.dev_spare, redir.dev_buf_size, "the driver-to-client buffer being sent");
    keep_if(!ended[3] && !plain, &redir.tls_out, redir.tls_out_size, "the records being sent to the client");
    keep_if((!ended[1] && plain) || !ended[2], &redir.sock_buf, redir.sock_buf_size, "the client-to-driver buffer");
    keep_if(!ended[1] && !plain, &redir.tls_in, redir.tls_in_size, "the records read from the client");
    if (ended[0] && ended[1] && ended[2] && ended[3])
        std::free(ov);
    else
        keep_for_unended_request(ov, kRequests * sizeof(OVERLAPPED),
                                 "the relay's OVERLAPPED records, and the events of the requests that did not end",
                                 "kestro_redirection_run", __LINE__);
    kestro_redirection_free_buf(&redir);
}
