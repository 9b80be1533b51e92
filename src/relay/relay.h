// The URB relay: PDUs between the client connection and the driver, until
// either side fails or the device's stop flag is set.
#pragma once

#include "channel/secure_channel.h"
#include "platform/win32.h"
#include "relay/client_pdu.h"
#include "relay/device_activity.h"
#include "relay/request_table.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

constexpr uint32_t kRelayBufferSize = 1048576;
constexpr DWORD kRelayStopCheckMs = 100;
// PDUs one side moves per turn before the relay looks at the other side and at
// the stop flag, however many more are ready at once; a turn also ends once
// its PDUs reach kRelayBytesPerTurn, so that large ones (a 1 MiB bulk transfer
// each) do not keep the other side's small ones (the replies the host waits
// for before it queues more) behind a train of them.
constexpr unsigned kRelayPdusPerTurn = 16;
constexpr uint64_t kRelayBytesPerTurn = 65536;

struct DeviceAdmission;

// Relays until either side fails or *stop_flag becomes non-zero; the socket is
// closed when it returns, the driver handle is left open. With `policy` (the
// device's admission), every reply that answers a forwarded GET_DESCRIPTOR is
// judged by the device's rules of the moment before it reaches the driver, and
// one they refuse ends the relay unwritten; while no policy is set, what it
// shows is only recorded and every byte moves as without `policy`.
// With `channel` (the connection's open secure channel) the client's side is
// TLS: ciphertext is read as plaintext is today, its records opened in place,
// and every PDU to the client sealed before it is sent; without one every
// byte moves as it is.
void kestro_redirection_run(SOCKET s, HANDLE driver, const std::atomic<int32_t>* stop_flag,
                            DeviceAdmission* policy = nullptr, SecureChannel* channel = nullptr);

// The relay's state between its steps. Each direction has at most one request
// of each kind outstanding at a time: driver to client, the driver read and
// the send of the PDU before it (the next PDU is read while the last one goes
// out, and waits for that send before its own); client to driver, the read of
// a header or of the rest of a PDU. Neither direction waits for the other.
struct RedirectionContext {
    SOCKET sock;
    HANDLE dev;
    OVERLAPPED* sock_read_ov;
    OVERLAPPED* dev_read_ov;
    OVERLAPPED* dev_write_ov;
    OVERLAPPED* sock_write_ov;
    uint8_t* sock_buf;  // one PDU from the client: header, data stage, descriptors
    uint32_t sock_buf_size;
    uint8_t* dev_buf;  // the driver read's: one PDU from the driver
    uint32_t dev_buf_size;
    // Plain: the other driver buffer, of dev_buf_size, which an outstanding
    // send reads from (a send that goes pending swaps the two). Over TLS the
    // send reads tls_out, and none is needed.
    uint8_t* dev_spare;
    uint32_t dev_held;  // a PDU read into dev_buf that waits for the send before it; 0: none
    uint32_t sock_fill;          // bytes of the client's next PDU already in sock_buf
    ClientPduReader client_pdu;  // and what take_client_pdu holds of it
    uint32_t dev_pdu_size;  // the PDU whose send to the client is outstanding
    RequestTable* requests;  // forwarded and unanswered; null: replies framed by their own words
    DeviceAdmission* policy;  // null: no reply looked at
    uint32_t client_address;  // the client's (IPv4, host order): the lines it causes are throttled by it
    DeviceActivity* activity;  // the bytes moved each way are counted here; null: not counted
    DeviceEnd end;             // how the relay ended, as far as it can tell: vanished unless known
    // Whether a request went pending on each OVERLAPPED and has not been taken
    // in: only those are cancelled and awaited when the relay ends (a request
    // that fails at once never signals its OVERLAPPED).
    bool dev_read_outstanding;
    bool sock_read_outstanding;
    bool dev_write_outstanding;
    bool sock_write_outstanding;
    // The client's side over TLS (channel set): ciphertext read into tls_in,
    // its whole records opened in place to plaintext [plain_start, plain_end),
    // the record begun after them at [cipher_start, cipher_end); each PDU to
    // the client sealed into tls_out and sent as sock_write_size bytes.
    SecureChannel* channel;
    uint8_t* tls_in;
    uint32_t tls_in_size;
    uint32_t plain_start;
    uint32_t plain_end;
    uint32_t cipher_start;
    uint32_t cipher_end;
    uint8_t* tls_out;
    uint32_t tls_out_size;
    uint32_t sock_write_size;
};

// The ciphertext the relay reads at most at once: room for many records, and
// always for the largest one.
constexpr uint32_t kRelayTlsInSize = 262144;

// The steps, each 0 on success and -1 on failure. The serving steps return 0
// also when their side's turn is over with nothing outstanding.
int kestro_redirection_allocate_buf(RedirectionContext* redir);
void kestro_redirection_free_buf(RedirectionContext* redir);
int kestro_redirection_read_device(RedirectionContext* redir);
int kestro_redirection_device_done(RedirectionContext* redir);
int kestro_redirection_send_pdu(RedirectionContext* redir, DWORD n);
int kestro_redirection_read_client(RedirectionContext* redir);
int kestro_redirection_client_done(RedirectionContext* redir);
// Does what take_client_pdu said of a whole client PDU: writes it to the
// driver, drops it, or logs its refusal (-1).
int kestro_redirection_write_device(RedirectionContext* redir, const ClientPduStep& step);

// Where the relay buffers come from (malloc unless replaced; null restores it).
using relay_allocator = void* (*)(size_t);
void relay_set_allocator(relay_allocator allocator);
