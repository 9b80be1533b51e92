#include "relay/relay.h"

#include "log/log.h"
#include "protocol/transport.h"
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
// OVERLAPPED and event can be released. Only such a request may be awaited: one
// that failed at once leaves its OVERLAPPED as it was started, and a wait on it
// would never end.
void cancel_and_await(HANDLE handle, OVERLAPPED* ov, bool* outstanding) {
    if (!*outstanding) return;
    DWORD ignored = 0;
    CancelIoEx(handle, ov);
    GetOverlappedResult(handle, ov, &ignored, TRUE);
    *outstanding = false;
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
    log_report("ERR", "kestro_redirection_send_pdu", __LINE__, ":%-12s:%-4d:%4s: %u requests left unanswered\n",
               (unsigned)kRequestTableCapacity);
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
               ":%-12s:%-4d:%4s: cannot allocate buffers. sock %p %d, dev %p %d\n",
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
    return xmit_send(redir->sock, redir->dev_buf, n) == (int)n ? 0 : -1;
}

int kestro_redirection_read_device(RedirectionContext* redir) {
    for (;;) {
        DWORD n = 0;
        if (!ReadFile(redir->dev, redir->dev_buf, redir->dev_buf_size, &n, redir->dev_read_ov)) {
            if (GetLastError() != ERROR_IO_PENDING) return -1;
            redir->dev_read_outstanding = true;
            return 0;
        }
        // Finished at once: forwarded without going back to the wait.
        if (kestro_redirection_send_pdu(redir, n) != 0) return -1;
    }
}

int kestro_redirection_device_done(RedirectionContext* redir) {
    DWORD n = 0;
    if (!take_result(redir->dev, redir->dev_read_ov, &n, &redir->dev_read_outstanding)) return -1;
    if (kestro_redirection_send_pdu(redir, n) != 0) return -1;
    return kestro_redirection_read_device(redir);
}

// ---- client to driver ------------------------------------------------------

int kestro_redirection_write_device(RedirectionContext* redir) {
    PduHeader* header = reinterpret_cast<PduHeader*>(redir->sock_buf);
    const PduHeader received = pdu_header_in_host_order(redir->sock_buf);
    const ClientPduFraming framing = frame_client_pdu(received, redir->requests);
    if (header_to_host(header, framing) != 0) return -1;
    const uint64_t data = framing.data_length;
    const uint32_t packets = framing.packet_count;
    const uint64_t descriptors = kDescriptorSize * packets;
    const uint64_t total = kPduHeaderSize + data + descriptors;
    if (data != 0 || descriptors != 0) {
        if (total > redir->sock_buf_size) return -1;  // before anything more is read
        const uint32_t rest = (uint32_t)(data + descriptors);
        if (xmit_receive(redir->sock, redir->sock_buf + kPduHeaderSize, rest) != (int)rest) return -1;
        if (descriptors != 0)
            iso_descriptors_correct_endian(reinterpret_cast<IsoPacketDescriptor*>(redir->sock_buf + kPduHeaderSize + data),
                                           packets);
    }
    if (redir->requests != nullptr) redir->requests->forget_answered(received, framing);
    DWORD written = 0;
    if (!WriteFile(redir->dev, redir->sock_buf, (DWORD)total, &written, redir->dev_write_ov)) {
        // A write the driver leaves pending counts as a failure, and is ended with the relay.
        if (GetLastError() == ERROR_IO_PENDING) redir->dev_write_outstanding = true;
        return -1;
    }
    return written == total ? 0 : -1;
}

int kestro_redirection_read_client(RedirectionContext* redir) {
    uint32_t fill = redir->hdr_fill;
    if (fill == kPduHeaderSize) {
        if (kestro_redirection_write_device(redir) != 0) return -1;
        fill = 0;
    }
    for (;;) {
        int empty_reads = 0;
        DWORD error = 0;
        do {
            DWORD got = 0;
            if (!ReadFile(reinterpret_cast<HANDLE>(redir->sock), redir->sock_buf + fill, kPduHeaderSize - fill, &got,
                          redir->sock_read_ov)) {
                error = GetLastError();
            } else if (got == 0 && ++empty_reads > 3) {
                return -1;  // the client has closed its side
            }
            fill += got;
        } while (error == 0 && fill < kPduHeaderSize);
        if (error == ERROR_IO_PENDING) {
            redir->hdr_fill = fill;
            redir->sock_read_outstanding = true;
            return 0;
        }
        if (error != 0) return -1;
        if (kestro_redirection_write_device(redir) != 0) return -1;
        fill = 0;
    }
}

int kestro_redirection_client_done(RedirectionContext* redir) {
    DWORD n = 0;
    if (!take_result(reinterpret_cast<HANDLE>(redir->sock), redir->sock_read_ov, &n, &redir->sock_read_outstanding))
        return -1;
    redir->hdr_fill += n;
    return kestro_redirection_read_client(redir);
}

// ---- the relay ---------------------------------------------------------------

void kestro_redirection_run(SOCKET s, HANDLE driver, const std::atomic<int32_t>* stop_flag) {
    RedirectionContext redir;
    std::memset(&redir, 0, sizeof redir);
    redir.sock = s;
    redir.dev = driver;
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

    OVERLAPPED ov[3];
    HANDLE ev[3] = {nullptr, nullptr, nullptr};
    std::memset(ov, 0, sizeof ov);
    for (int i = 0; i < 3; ++i) {
        ev[i] = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        if (ev[i] == nullptr) {
            for (int j = 0; j < i; ++j) CloseHandle(ev[j]);
            kestro_redirection_free_buf(&redir);
            closesocket(s);
            return;
        }
        ov[i].hEvent = ev[i];
    }
    redir.dev_read_ov = &ov[0];
    redir.sock_read_ov = &ov[1];
    redir.dev_write_ov = &ov[2];

    if (kestro_redirection_read_device(&redir) == 0 && kestro_redirection_read_client(&redir) == 0) {
        DWORD status = 0;
        do {
            DWORD result = WaitForMultipleObjects(2, ev, FALSE, kRelayStopCheckMs);
            if (result == WAIT_OBJECT_0)
                status = (DWORD)kestro_redirection_device_done(&redir);  // served first when both are signalled
            else if (result == WAIT_OBJECT_0 + 1)
                status = (DWORD)kestro_redirection_client_done(&redir);
            else if (result != WAIT_TIMEOUT)
                status = result;
        } while (status == 0 && stop_flag->load() == 0);
    }

    // Nothing may complete into the buffers, OVERLAPPED records or events
    // once they are released: end every request that may be outstanding.
    cancel_and_await(driver, redir.dev_read_ov, &redir.dev_read_outstanding);
    cancel_and_await(driver, redir.dev_write_ov, &redir.dev_write_outstanding);
    cancel_and_await(reinterpret_cast<HANDLE>(s), redir.sock_read_ov, &redir.sock_read_outstanding);
    for (HANDLE e : ev) CloseHandle(e);
    closesocket(s);
    kestro_redirection_free_buf(&redir);
}
