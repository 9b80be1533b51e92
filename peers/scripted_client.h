// A scripted client peer for the tests: builders for the bytes a client puts
// on the connection, a client that connects to the service, announces what a
// test tells it to and answers the service's requests from a queue, and small
// socket helpers. Written against Windows Sockets only, so it runs on the
// stand-in and on Windows alike.
#pragma once

#include "platform/win32.h"
#include "protocol/wire/wire_formats.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace peers {

constexpr unsigned short kServicePort = 9527;
constexpr size_t kAnnouncementRecordSize = 56;
constexpr size_t kAnnouncementBusIdOffset = 12;

// ---- wire bytes --------------------------------------------------------------
// Every builder returns the bytes exactly as they go on the connection.

// An 8-byte op_common header.
std::string op_header_bytes(uint16_t code, uint16_t version = kProtocolVersion, uint32_t status = 0);

// Announcement: header (code 0x000A), record count, then one 56-byte record per
// bus identifier, all zero except the identifier at bytes 12..43. An identifier
// of 32 characters fills its field with no NUL; a longer one is cut to 32.
std::string announcement_bytes(const std::vector<std::string>& bus_ids);
// The same with a record count that need not match the records that follow.
std::string announcement_bytes(uint32_t count, const std::vector<std::string>& bus_ids);

// A device record in host order: path "/sys/devices/pci0000:00/0000:00:14.0/usb1/"
// followed by the bus identifier, speed 3, vendor 0x1234, product 0x5678,
// release 0x0100, class, subclass, protocol and configuration bytes zero.
DeviceRecord make_device(const std::string& bus_id, uint32_t bus_number, uint32_t device_number,
                         uint8_t interface_count);

// One device of a device-list reply with the interfaces that follow it. The
// record's interface_count goes out as given, whatever the number of
// interfaces, so a test can make the two disagree.
struct ListedDevice {
    DeviceRecord record;
    std::vector<InterfaceRecord> interfaces;
};

// The 312 bytes of a (host-order) record in network order.
std::string device_record_bytes(const DeviceRecord& record);
// Header 0x0005, device count, then each record in network order and its interfaces.
std::string device_list_reply_bytes(const std::vector<ListedDevice>& devices);
// Header 0x0003 and the record in network order.
std::string import_reply_bytes(const DeviceRecord& record);

// ---- sockets -------------------------------------------------------------------

// A socket connected to 127.0.0.1:port, or INVALID_SOCKET. Given a `source`
// (a 127/8 address, host order: loopback takes them all), it is bound to that
// address first and so comes from a client host of its own.
SOCKET connect_local(unsigned short port, uint32_t source = 0);
// Sends all of `bytes`; false when the socket fails first.
bool send_all(SOCKET s, const std::string& bytes);

// A socket listening on 127.0.0.1 at a port the system picks.
class LocalListener {
public:
    LocalListener();   // ok() tells whether it listens
    ~LocalListener();
    LocalListener(const LocalListener&) = delete;
    LocalListener& operator=(const LocalListener&) = delete;

    bool ok() const { return socket_ != INVALID_SOCKET; }
    unsigned short port() const { return port_; }
    // The next connection, or INVALID_SOCKET.
    SOCKET accept_one();
    void close();

private:
    SOCKET socket_ = INVALID_SOCKET;
    unsigned short port_ = 0;
};

// A connected pair of sockets over loopback: `local` for the code under test,
// `peer` for the test's side.
class SocketPair {
public:
    SocketPair();   // ok() tells whether both ends were made
    ~SocketPair();  // closes the ends still open
    SocketPair(const SocketPair&) = delete;
    SocketPair& operator=(const SocketPair&) = delete;

    bool ok() const { return local_ != INVALID_SOCKET && peer_ != INVALID_SOCKET; }
    SOCKET local() const { return local_; }
    SOCKET peer() const { return peer_; }

    // Closes the local end unless the code under test, to which a test hands
    // it, has closed it already.
    void close_local();
    // Hands the local end to code that closes it in its own time: the pair
    // no longer closes it.
    SOCKET hand_over_local();
    // Whether the local end was closed (by the code under test or close_local).
    bool local_closed() const;
    // Closes the peer end gracefully: the local end then reads end-of-stream.
    void close_peer();
    // Closes the peer end with a reset (linger on, time-out zero).
    void reset_peer();

private:
    SOCKET local_ = INVALID_SOCKET;
    SOCKET peer_ = INVALID_SOCKET;
    uint64_t local_opening_ = 0;  // the stand-in's serial of the local end's opening
    bool handed_over_ = false;
};

// Reads from `s` until the other end closes, an error, or `timeout_ms` with
// nothing arriving; returns the bytes read. *closed (when given) tells whether
// the other end closed or reset the connection.
std::string read_until_end(SOCKET s, DWORD timeout_ms, bool* closed = nullptr);

// ---- the scripted client ----------------------------------------------------

// Connects to the service and plays the client. The test sends what the client
// says first (send), queues the answers to the service's requests (answer) and
// starts the serving thread (start), which records every byte the service
// sends, reads it as a run of 8-byte op_common headers and answers each request
// with the next reply queued for its code; a request with no reply queued is
// only recorded. Once an import request has been answered in full the
// connection carries PDUs, so from then on the bytes are only recorded.
class ScriptedClient {
public:
    static constexpr size_t kNoClose = std::string::npos;

    explicit ScriptedClient(unsigned short port);  // connects to 127.0.0.1:port
    ~ScriptedClient();  // closes the connection and joins the serving thread
    ScriptedClient(const ScriptedClient&) = delete;
    ScriptedClient& operator=(const ScriptedClient&) = delete;

    bool connected() const;

    // Sends now, from the calling thread; false when the connection is closed
    // or the send fails.
    bool send(const std::string& bytes);

    // Queues `reply` for the next request with `request_code` (first in, first
    // out per code). With `close_after` the client closes the connection after
    // sending that many bytes of the reply (0: closes instead of answering).
    void answer(uint16_t request_code, std::string reply, size_t close_after = kNoClose);

    // Starts the serving thread (once; later calls do nothing).
    void start();

    // Every byte the service has sent so far.
    std::string received() const;
    // The codes of the requests read so far, in order.
    std::vector<uint16_t> requests() const;
    // Waits until at least `count` bytes have been received; false after
    // `timeout_ms`, or at once when the connection has ended with fewer.
    bool wait_received(size_t count, DWORD timeout_ms);
    // Waits until the service closed or reset the connection; false after
    // `timeout_ms`, or at once when the connection ended otherwise.
    bool wait_closed_by_service(DWORD timeout_ms);

    // Stops the serving thread and closes the connection.
    void close();
    // Stops the serving thread and resets the connection, as a client whose
    // machine vanished mid-stream would leave it.
    void reset();

private:
    struct Answer {
        std::string reply;
        size_t close_after;
    };
    // What the serving thread does after a request: send this, then maybe close.
    struct Action {
        std::string bytes;
        bool close;
    };

    void serve();
    // Reads the complete headers received so far; the lock is held.
    void take_requests(std::vector<Action>* actions);
    void close_socket();

    mutable std::mutex mutex_;  // the state below
    std::condition_variable changed_;
    std::string received_;
    size_t parsed_ = 0;        // bytes of received_ read as headers
    bool reading_headers_ = true;
    std::vector<uint16_t> requests_;
    std::map<uint16_t, std::deque<Answer>> answers_;
    bool started_ = false;
    bool ended_ = false;        // the serving thread has stopped reading
    bool closed_by_service_ = false;

    mutable std::mutex send_mutex_;  // sends, and the socket's closing
    SOCKET socket_ = INVALID_SOCKET;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The delay of a request behind an unanswered one, the everyday case of a HID
// or serial device (an interrupt IN request always outstanding). Each of
// `rounds` rounds hands the driver a request that the client answers at once
// (a client that answers acknowledges late, with its next reply), one that it
// leaves unanswered, and one behind that. Returns the median, in ms, from
// handing over the last until the client has it; -1 when something does not
// arrive within 5 s. `push` hands a PDU to the driver, `written` waits until
// the driver has the client's reply; the client has received `received_before`
// bytes so far and is serving (start()).
double request_behind_unanswered_ms(ScriptedClient& client, size_t received_before,
                                    const std::function<void(const std::string&)>& push,
                                    const std::function<bool()>& written, int rounds = 3);

}  // namespace peers
