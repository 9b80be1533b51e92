// The client machine end to end over a real connection: it connects to the
// service, announces one device, answers the device-list and import requests
// with it, then serves the service's submit requests from a UsbDeviceEmulator
// until the connection ends or it is stopped. Windows Sockets only, so it runs
// on the stand-in and on Windows alike; the caller has started Windows Sockets.
#pragma once

#include "platform/win32.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace peers {

// One step of the client's conversation, as the per-exchange callback sees it.
struct ClientExchange {
    enum class Kind { device_list, import, pdu };
    Kind kind = Kind::pdu;
    PduExchange pdu;  // for Kind::pdu: the request and its reply
};
// One line for a log: "device list", "import", or the PDU's sequence number,
// endpoint, direction, length, setup packet (control endpoint), packet count,
// and the reply's status and actual length.
std::string describe_exchange(const ClientExchange& exchange);

class EmulatedClient {
public:
    enum class State {
        idle,               // not started
        setting_up,         // announced; answering the device-list and import requests
        relaying,           // imported; serving PDUs
        stopped,            // stop() ended it
        closed_by_service,  // the service closed or reset the connection
        failed,             // see failure()
    };

    struct Counters {
        uint64_t bytes_received = 0;  // everything the service sent
        uint64_t bytes_sent = 0;      // everything sent to the service (counted as sending starts)
        uint64_t pdus_received = 0;   // whole submit requests
        uint64_t pdus_sent = 0;       // submit replies (counted as sending starts)
    };

    using ExchangeCallback = std::function<void(const ClientExchange&)>;

    // `emulator` outlives the client. The device goes under `bus_id`, with the
    // bus and device numbers given (device id (bus << 16) | device); the client
    // connects to `port` (the service's is kServicePort).
    EmulatedClient(UsbDeviceEmulator& emulator, std::string bus_id, unsigned short port,
                   uint32_t bus_number = 1, uint32_t device_number = 2);
    ~EmulatedClient();  // stop()
    EmulatedClient(const EmulatedClient&) = delete;
    EmulatedClient& operator=(const EmulatedClient&) = delete;

    // Called on the client's thread after each answered step. Set before start().
    void set_exchange_callback(ExchangeCallback callback);
    // Connects to `host` (dotted IPv4 or a name getaddrinfo resolves) instead
    // of 127.0.0.1. Set before start().
    void set_host(std::string host);

    // Connects to 127.0.0.1:port (or the host set), sends the announcement and
    // starts the serving thread. False (state failed) when the connection or
    // the announcement fails; only the first call does anything.
    bool start();
    // Ends the serving thread and closes the connection (gracefully).
    void stop();

    // Waits until the client has reached `state` or ended; true when it is in
    // `state` then. False after `timeout_ms`.
    bool wait_for(State state, DWORD timeout_ms);
    // Waits until the client has ended (stopped, closed by the service or
    // failed); false after `timeout_ms`.
    bool wait_ended(DWORD timeout_ms);

    State state() const;
    std::string failure() const;  // why it failed; empty otherwise
    // True when the service ended the connection with a reset rather than an
    // orderly close.
    bool reset_by_service() const;
    // True when start() could not connect: no address for the host, or the
    // connection refused or timed out.
    bool unreachable() const;
    // The header of a request that was not of USB/IP's version (8 bytes: a
    // TLS ClientHello's record header, for one), or empty when none came.
    std::string foreign_header() const;
    Counters counters() const;
    const std::string& bus_id() const { return bus_id_; }

private:
    // Reads exactly `length` bytes. False when the client must end (stopped,
    // the connection ended or failed); end() has been called then. The service
    // closing the connection between messages is not a failure.
    bool read_exact(char* buffer, size_t length);
    // Sends all of `bytes` (a submit reply when `pdu`); false when sending fails.
    bool send_bytes(const std::string& bytes, bool pdu = false);
    void serve();
    // Each returns false when the client must end; end() has been called.
    bool serve_setup();
    bool serve_pdu();
    void end(State state, const std::string& failure = std::string());
    void report(const ClientExchange& exchange);

    UsbDeviceEmulator& emulator_;
    const std::string bus_id_;
    const unsigned short port_;
    const uint32_t bus_number_;
    const uint32_t device_number_;
    ExchangeCallback callback_;
    std::string host_;  // empty: 127.0.0.1

    SOCKET socket_ = INVALID_SOCKET;  // the serving thread's while it runs
    std::atomic<bool> stop_{false};
    std::thread thread_;

    mutable std::mutex mutex_;  // the state below
    std::condition_variable changed_;
    bool started_ = false;
    State state_ = State::idle;
    std::string failure_;
    bool reset_by_service_ = false;
    bool unreachable_ = false;
    std::string foreign_header_;
    Counters counters_;
};

const char* state_name(EmulatedClient::State state);

// A socket connected to host:port (a dotted IPv4 address or a name getaddrinfo
// resolves), or INVALID_SOCKET with *failure saying why.
SOCKET connect_host(const std::string& host, unsigned short port, std::string* failure);

}  // namespace peers
