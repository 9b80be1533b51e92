#include "relay/relay.h"

#include "driver/cancelled_requests.h"
#include "log/log.h"
#include "relay/device_admission.h"
#include "protocol/wire_formats.h"

#include <cstdlib>
#include <cstring>

namespace {

relay_allocator g_allocate = &std::malloc;

// Header words read in place (the buffer holds them in the order given).
uint32_t word_at(const uint8_t* pdu, size_t offset) {
    uint32_t v;
    std::memcpy(&v, pdu + offset, sizeof v);
    return v;
}

constexpr size_t kDirectionOffset = 12;
constexpr size_t kDataLengthOffset = 24;
constexpr size_t kPacketCountOffset = 32;
constexpr uint64_t kDescriptorSize = 16;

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

// Takes in the result of a request that signalled its event; one still found
// incomplete stays outstanding.
BOOL take_result(HANDLE handle, OVERLAPPED* ov, DWORD* n, bool* outstanding) {
    BOOL ok = GetOverlappedResult(handle, ov, n, FALSE);
    if (ok || GetLastError() != ERROR_IO_INCOMPLETE) *outstanding = false;
    return ok;
}

// Remembers a request on its way to the client, before its reply can arrive.
int remember_forwarded(RedirectionContext* redir) {
    if (redir->requests == nullptr) return 0;
    const PduHeader* header = reinterpret_cast<const PduHeader*>(redir->dev_buf);
    if (redir->requests->note_forwarded(*header) != RequestTable::Noted::full) return 0;
    log_report("ERR", "kestro_redirection_send_pdu", __LINE__, "%u requests left unanswered\n",
               (unsigned)kRequestTableCapacity);
    return -1;
}

// Ends the relay on a client PDU that broke a rule, naming its request and the rule.
int report_refused(uint32_t sequence_number, const char* rule) {
    log_report("ERR", "kestro_redirection_write_device", __LINE__,
               "reply to request %u refused: %s\n", (unsigned)sequence_number, rule);
    return -1;
}

// Puts a client PDU's header into the driver's byte order as its framing says.
int header_to_host(PduHeader* header, const ClientPduFraming& framing) {
    switch (framing.kind) {
        case ClientPduFraming::Kind::refused:
            usbip_header_correct_endian(header, kToHost);  // reports the command
            return -1;
        case ClientPduFraming::Kind::unlink_reply: {
            uint8_t* words = reinterpret_cast<uint8_t*>(header);  // the common words and the status
            for (size_t at = 0; at < 6 * sizeof(uint32_t); at += sizeof(uint32_t)) {
                uint32_t word;
                std::memcpy(&word, words + at, sizeof word);
                correct_endian_u32(kToHost, &word);
                std::memcpy(words + at, &word, sizeof word);
            }
            return 0;
        }
        case ClientPduFraming::Kind::dropped: return 0;  // never written
        case ClientPduFraming::Kind::submit: break;
    }
    if (usbip_header_correct_endian(header, kToHost) != 0) return -1;
    // A reply to a forwarded request reaches the driver with the number of packets it was framed by.
    if (framing.answers_request)
        std::memcpy(reinterpret_cast<uint8_t*>(header) + kPacketCountOffset, &framing.packet_count,
                    sizeof framing.packet_count);
    return 0;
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
    redir->sock_buf = nullptr;
    redir->dev_buf = nullptr;
}

// ---- driver to client ------------------------------------------------------

int kestro_redirection_send_pdu(RedirectionContext* redir, DWORD n) {
    if (n < kPduHeaderSize) return -1;
    const uint8_t* pdu = redir->dev_buf;
    const uint64_t data = word_at(pdu, kDirectionOffset) == 0 ? ntohl(word_at(pdu, kDataLengthOffset)) : 0;
    const uint64_t descriptors = kDescriptorSize * ntohl(word_at(pdu, kPacketCountOffset));
    if ((uint64_t)n != kPduHeaderSize + data + descriptors) return -1;  // nothing of it is sent
    if (remember_forwarded(redir) != 0) return -1;
    // Overlapped, so that the client's side moves on while the PDU goes out.
    DWORD sent = 0;
    if (WriteFile(reinterpret_cast<HANDLE>(redir->sock), redir->dev_buf, n, &sent, redir->sock_write_ov))
        return sent == n ? 0 : -1;
    if (GetLastError() != ERROR_IO_PENDING) return -1;
    redir->dev_pdu_size = n;
    redir->sock_write_outstanding = true;
    return 0;
}

int kestro_redirection_read_device(RedirectionContext* redir) {
    for (unsigned moved = 0; moved < kRelayPdusPerTurn; ++moved) {
        DWORD n = 0;
        if (!ReadFile(redir->dev, redir->dev_buf, redir->dev_buf_size, &n, redir->dev_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1;
            redir->dev_read_outstanding = true;
            return 0;
        }
        // Finished at once: forwarded without going back to the wait.
        if (kestro_redirection_send_pdu(redir, n) != 0) return -1;
        if (redir->sock_write_outstanding) return 0;  // dev_buf is busy until it is sent
    }
    return 0;  // the turn is over; the next one begins after a look at the client's side
}

int kestro_redirection_device_done(RedirectionContext* redir) {
    DWORD n = 0;
    if (redir->dev_read_outstanding) {
        if (!take_result(redir->dev, redir->dev_read_ov, &n, &redir->dev_read_outstanding))
            return redir->dev_read_outstanding ? 0 : -1;
        if (kestro_redirection_send_pdu(redir, n) != 0) return -1;
        if (redir->sock_write_outstanding) return 0;
    } else if (redir->sock_write_outstanding) {
        if (!take_result(reinterpret_cast<HANDLE>(redir->sock), redir->sock_write_ov, &n,
                         &redir->sock_write_outstanding))
            return redir->sock_write_outstanding ? 0 : -1;
        if (n != redir->dev_pdu_size) return -1;
    }
    return kestro_redirection_read_device(redir);
}

// ---- client to driver ------------------------------------------------------

namespace {

// A whole header is in: converted to host order, and the rest of its PDU sized
// and checked against the buffer before anything more is read.
// A reply is framed by the request it answers, when the relay forwarded one.
int take_header(RedirectionContext* redir) {
    const PduHeader received = pdu_header_in_host_order(redir->sock_buf);
    ForwardedRequest request;
    const bool remembered = redir->requests != nullptr && redir->requests->find(received.sequence_number, &request);
    const ClientPduFraming framing = frame_client_pdu(received, remembered ? &request : nullptr);
    if (framing.rule != nullptr) return report_refused(received.sequence_number, framing.rule);
    if (header_to_host(reinterpret_cast<PduHeader*>(redir->sock_buf), framing) != 0) return -1;
    const ClientPduStage stage{framing.data_length, framing.packet_count};
    const uint64_t rest = stage.data_length + kDescriptorSize * stage.packets;
    if (kPduHeaderSize + rest > redir->sock_buf_size) return -1;
    if (framing.answers_request) redir->requests->forget_answered(request);
    redir->received = received;
    redir->framing = framing;
    if (framing.answers_request) redir->answered = request;
    redir->stage = stage;
    redir->stage_size = (uint32_t)rest;
    redir->stage_fill = 0;
    return 0;
}

// Results of a read on the client's side that may go pending.
constexpr int kReadFailed = -1;
constexpr int kReadOutstanding = 0;
constexpr int kReadComplete = 1;

// Reads the rest of the header in sock_buf and takes it in.
int read_header(RedirectionContext* redir) {
    uint32_t fill = redir->hdr_fill;
    int empty_reads = 0;
    DWORD error = 0;
    do {
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(redir->sock), redir->sock_buf + fill, kPduHeaderSize - fill, &got,
                      redir->sock_read_ov)) {
            error = GetLastError();
        } else if (got == 0 && ++empty_reads > 3) {
            return kReadFailed;  // the client has closed its side
        }
        fill += got;
    } while (error == 0 && fill < kPduHeaderSize);
    redir->hdr_fill = fill;
    if (error == ERROR_IO_PENDING) {
        redir->sock_read_outstanding = true;
        return kReadOutstanding;
    }
    if (error != 0) return kReadFailed;
    return take_header(redir) == 0 ? kReadComplete : kReadFailed;
}

// Reads the data stage and descriptors after a header that was taken in.
int read_stage(RedirectionContext* redir) {
    while (redir->stage_fill < redir->stage_size) {
        DWORD got = 0;
        if (!ReadFile(reinterpret_cast<HANDLE>(redir->sock), redir->sock_buf + kPduHeaderSize + redir->stage_fill,
                      redir->stage_size - redir->stage_fill, &got, redir->sock_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return kReadFailed;
            redir->sock_read_outstanding = true;
            return kReadOutstanding;
        }
        if (got == 0) return kReadFailed;  // the client closed its side within a PDU
        redir->stage_fill += got;
    }
    return kReadComplete;
}

}  // namespace

int kestro_redirection_write_device(RedirectionContext* redir) {
    const ClientPduStage& stage = redir->stage;
    IsoPacketDescriptor* descriptors =
        reinterpret_cast<IsoPacketDescriptor*>(redir->sock_buf + kPduHeaderSize + stage.data_length);
    if (stage.packets != 0) iso_descriptors_correct_endian(descriptors, stage.packets);
    const ClientPdu pdu{redir->framing.answers_request ? &redir->answered : nullptr,
                        &redir->received,
                        redir->framing,
                        redir->sock_buf + kPduHeaderSize,
                        descriptors,
                        redir->policy != nullptr ? &redir->policy->policy.rules : nullptr,
                        redir->policy != nullptr ? &redir->policy->presented : nullptr};
    const ClientPduVerdict verdict = judge_client_pdu(pdu);
    if (!verdict.reaches_driver) {
        if (!verdict.by_device_rules.allowed()) {
            report_descriptor_refusal(redir->policy, redir->answered.setup, verdict.by_device_rules);
            return -1;
        }
        if (redir->framing.kind != ClientPduFraming::Kind::dropped)
            return verdict.rule != nullptr ? report_refused(redir->received.sequence_number, verdict.rule) : -1;
        redir->hdr_fill = 0;  // taken in, and nothing written
        return 0;
    }
    const DWORD total = kPduHeaderSize + redir->stage_size;
    DWORD written = 0;
    if (!WriteFile(redir->dev, redir->sock_buf, total, &written, redir->dev_write_ov)) {
        // A write the driver leaves pending counts as a failure, and is ended with the relay.
        if (GetLastError() == ERROR_IO_PENDING) redir->dev_write_outstanding = true;
        return -1;
    }
    if (written != total) return -1;
    redir->hdr_fill = 0;
    return 0;
}

int kestro_redirection_read_client(RedirectionContext* redir) {
    for (unsigned moved = 0; moved < kRelayPdusPerTurn; ++moved) {
        if (redir->hdr_fill < kPduHeaderSize) {
            const int header = read_header(redir);
            if (header != kReadComplete) return header;
        }
        const int stage = read_stage(redir);
        if (stage != kReadComplete) return stage;
        if (kestro_redirection_write_device(redir) != 0) return -1;
    }
    return 0;  // the turn is over; the next one begins after a look at the driver's side
}

int kestro_redirection_client_done(RedirectionContext* redir) {
    if (redir->sock_read_outstanding) {
        DWORD n = 0;
        if (!take_result(reinterpret_cast<HANDLE>(redir->sock), redir->sock_read_ov, &n,
                         &redir->sock_read_outstanding))
            return redir->sock_read_outstanding ? 0 : -1;
        if (redir->hdr_fill < kPduHeaderSize) {
            redir->hdr_fill += n;
            if (redir->hdr_fill == kPduHeaderSize && take_header(redir) != 0) return -1;
        } else {
            if (n == 0) return -1;  // the client closed its side within a PDU
            redir->stage_fill += n;
        }
    }
    return kestro_redirection_read_client(redir);
}

// ---- the relay ---------------------------------------------------------------

void kestro_redirection_run(SOCKET s, HANDLE driver, const std::atomic<int32_t>* stop_flag, DeviceAdmission* policy) {
    RedirectionContext redir;
    std::memset(&redir, 0, sizeof redir);
    redir.sock = s;
    redir.dev = driver;
    redir.policy = policy;
    if (kestro_redirection_allocate_buf(&redir) != 0) {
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
    if (kestro_redirection_read_device(&redir) == 0 && kestro_redirection_read_client(&redir) == 0) {
        DWORD status = 0;
        do {
            // A side whose turn ended with work left waits for nothing.
            const bool driver_side_waits = redir.dev_read_outstanding || redir.sock_write_outstanding;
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
    }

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
    closesocket(s);
    // The driver's read and the send to the client use dev_buf; the client's
    // read and the driver's write use sock_buf.
    if (!ended[0] || !ended[3]) {
        keep_for_unended_request(redir.dev_buf, redir.dev_buf_size, "the driver-to-client buffer",
                                 "kestro_redirection_run", __LINE__);
        redir.dev_buf = nullptr;
    }
    if (!ended[1] || !ended[2]) {
        keep_for_unended_request(redir.sock_buf, redir.sock_buf_size, "the client-to-driver buffer",
                                 "kestro_redirection_run", __LINE__);
        redir.sock_buf = nullptr;
    }
    if (ended[0] && ended[1] && ended[2] && ended[3])
        std::free(ov);
    else
        keep_for_unended_request(ov, kRequests * sizeof(OVERLAPPED),
                                 "the relay's OVERLAPPED records, and the events of the requests that did not end",
                                 "kestro_redirection_run", __LINE__);
    kestro_redirection_free_buf(&redir);
}
