/*
 * Runs one forwarding session as a Bridge. run() calls converse(), then closes the service socket
 * and the secured channel before it reports the outcome. converse() resolves the server, finds a
 * route to the service, connects, announces the bus identifier and reads request headers. Each
 * device-list request is replayed to the server on a new connection, and the reply is copied
 * through piece by piece. An import opens another server connection, imports the identifier and
 * hands both sockets to relay(). There two pump threads, one per direction, share stop_ and lines_
 * while the main thread watches the interrupt flag.
 */
#include "peers/reference_client/forward_bridge.h"

#include "peers/reference_client/name_lookup.h"
#include "peers/reference_client/peer_socket.h"
#include "peers/reference_client/service_refusal.h"
#include "peers/reference_client/service_route.h"

#include <cstring>
#include <mutex>
#include <thread>

namespace peers::reference_client {

namespace {

// How often relay() checks the interrupt flag while the pumps run.
constexpr DWORD kPollMs = 100;
constexpr size_t kRecordBytes = sizeof(DeviceRecord);
constexpr size_t kInterfaceBytes = sizeof(InterfaceRecord);
// interface_count is read as a single byte at this offset of each raw device record.
constexpr size_t kInterfaceCountOffset = offsetof(DeviceRecord, interface_count);
constexpr size_t kPumpChunk = 64 * 1024;

// Big-endian 32-bit value at `at`; the caller guarantees 4 bytes there.
uint32_t be32(const std::string& bytes, size_t at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data()) + at;
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

// The status field is bytes 4–7 of the common reply header.
uint32_t header_status(const std::string& header) { return be32(header, 4); }

// One bridged device: the service connection, and a connection to the server per exchange.
class Bridge {
public:
    Bridge(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted)
        : options_(options), out_(out), interrupted_(interrupted) {}

    ~Bridge() { close_service(); }

    // The channel is closed before its alert and failure are read, because they are final only
    // once it has ended. A refusal wins over any channel failure; otherwise a channel failure
    // turns the status into kExitFailed.
    int run() {
        int status = converse();
        close_service();
        channel_.close();
        // The service's alert, if it sent one, is known once the channel has ended.
        if (refused_) {
            out_("error: " + refusal_text(channel_.service_alert()));
            return kExitRefused;
        }
        const std::string channel_failure = channel_.failure();
        if (!channel_failure.empty()) status = fail(channel_failure);
        return status;
    }

private:
    void close_service() {
        if (service_ != INVALID_SOCKET) closesocket(service_);
        service_ = INVALID_SOCKET;
    }

    int converse() {
        std::string failure;
        out_("connecting to " + options_.host + ":" + std::to_string(options_.port) + " to share " +
             options_.bus_id + " of the USB/IP server at " + options_.server_host + ":" +
             std::to_string(options_.server_port));
        if (!ipv4_address_of(options_.server_host, &server_address_, &failure)) return fail(failure, kExitUnreachable);
        // The route chooses the exit status for its own failure.
        if (!route_to_service(options_, &channel_, out_, &route_, &failure)) return fail(failure, route_.failed_status);
        service_ = peers::connect_host(route_.host, route_.port, &failure);
        // Secured, the connection made here is the channel's local end.
        if (service_ == INVALID_SOCKET) return fail(failure, options_.uses_tls() ? kExitFailed : kExitUnreachable);
        poll_reads(service_);
        if (!peers::send_all(service_, peers::announcement_bytes({options_.bus_id})))
            return fail("cannot send the announcement");
        out_("-> announced " + options_.bus_id);

        for (;;) {
            std::string header;
            const ReadOutcome got = read_into(service_, &header, sizeof(op_common), interrupted_);
            // A close before any device-list request counts as the service refusing this client;
            // run() prints the reason from the channel's alert.
            if (got == ReadOutcome::closed && !asked_) {
                refused_ = true;  // said once the channel has ended
                return kExitRefused;
            }
            if (got == ReadOutcome::closed) {
                out_("<- the service closed the connection");
                return kExitOk;
            }
            if (got == ReadOutcome::interrupted) return interrupted_end();
            if (got != ReadOutcome::ok) return fail("the service connection broke");
            // Checked before the code is parsed: on a plain connection, a TLS handshake header
            // means the service wants TLS.
            if (!options_.uses_tls() && starts_tls_handshake(header)) return fail(kServiceRequiresTls, kExitRefused);
            // The request code is big-endian at bytes 2–3; the version is not checked here.
            const unsigned code = (static_cast<unsigned char>(header[2]) << 8) | static_cast<unsigned char>(header[3]);
            if (code == kOpDeviceListRequest) {
                asked_ = true;
                const int status = forward_device_list();
                if (status != kExitOk) return status;
            } else if (code == kOpImportRequest) {
                // An import ends the conversation, and its result is the exit status.
                return forward_import();
            } else {
                return fail("unexpected request code " + std::to_string(code) + " from the service");
            }
        }
    }

    int fail(const std::string& why, int status = kExitFailed) {
        out_("error: " + why);
        return status;
    }
    int interrupted_end() {
        out_("interrupted: closing the connections");
        return kExitOk;
    }

    SOCKET connect_server(std::string* failure) {
        SOCKET s = peers::connect_host(server_address_, options_.server_port, failure);
        if (s != INVALID_SOCKET) poll_reads(s);
        return s;
    }

    // Reads `length` bytes from the server and passes them on to the service.
    bool pass(SOCKET server, size_t length, std::string* bytes) {
        // Any ReadOutcome other than ok, an interrupt included, counts as an early end here.
        bytes->clear();
        if (read_into(server, bytes, length, interrupted_) != ReadOutcome::ok) {
            out_("error: the USB/IP server's reply ended early");
            return false;
        }
        if (!peers::send_all(service_, *bytes)) {
            out_("error: cannot send to the service");
            return false;
        }
        return true;
    }

    // kExitOk when the list went to the service, else the exit status.
    int forward_device_list() {
        std::string failure;
        SOCKET server = connect_server(&failure);
        if (server == INVALID_SOCKET) return fail(failure, kExitUnreachable);
        const bool ok = device_list_exchange(server);
        closesocket(server);
        return ok ? kExitOk : kExitFailed;
    }

    // Copies the reply in its own framing: the header, a device count, then for each device a
    // record followed by its interface records. For example, a count of 2 whose first record says
    // 3 interfaces gives reads of a record, then 3 × kInterfaceBytes, then the second record.
    bool device_list_exchange(SOCKET server) {
        if (!peers::send_all(server, peers::op_header_bytes(kOpDeviceListRequest))) return false;
        std::string bytes;
        if (!pass(server, sizeof(op_common), &bytes)) return false;
        // The refusing header has already reached the service, so this counts as passed on.
        if (header_status(bytes) != 0) {
            out_("<- device-list request  -> the server answered status " + std::to_string(header_status(bytes)));
            return true;  // the service turns it down
        }
        if (!pass(server, sizeof(uint32_t), &bytes)) return false;
        const uint32_t count = be32(bytes, 0);
        for (uint32_t i = 0; i < count; ++i) {
            if (!pass(server, kRecordBytes, &bytes)) return false;
            // A one-byte count, so 0–255 interfaces; a byte of 3 means 3 × kInterfaceBytes follow.
            const size_t interfaces = static_cast<unsigned char>(bytes[kInterfaceCountOffset]);
            if (!pass(server, interfaces * kInterfaceBytes, &bytes)) return false;
        }
        out_("<- device-list request  -> passed on the server's list of " + std::to_string(count) +
             (count == 1 ? " device" : " devices"));
        return true;
    }

    int forward_import() {
        std::string failure;
        SOCKET server = connect_server(&failure);
        if (server == INVALID_SOCKET) return fail(failure, kExitUnreachable);
        std::string request = peers::op_header_bytes(kOpImportRequest);
        // Zero-filled to the fixed field length, with the identifier written at its start.
        std::string bus_id(kBusIdLength, '\0');
        bus_id.replace(0, options_.bus_id.size(), options_.bus_id);
        request += bus_id;
        std::string bytes;
        // The reply header goes to the service even when its status refuses the import.
        bool imported = peers::send_all(server, request) && pass(server, sizeof(op_common), &bytes);
        if (imported && header_status(bytes) != 0) {
            out_("<- import request  -> the server refused " + options_.bus_id + " (status " +
                 std::to_string(header_status(bytes)) + ")");
            imported = false;
        }
        imported = imported && pass(server, kRecordBytes, &bytes);
        if (!imported) {
            closesocket(server);
            return kExitFailed;
        }
        out_("<- import request  -> imported " + options_.bus_id + " from the server; relaying");
        const int status = relay(server);
        closesocket(server);
        return status;
    }

    // Moves bytes from `from` to `to` until either side ends or the bridge stops.
    void pump(SOCKET from, SOCKET to, uint64_t* moved, const char* closed_line) {
        // Each received chunk is copied out at its actual length before sending.
        std::string buffer(kPumpChunk, '\0');
        while (!stop_.load()) {
            const int n = recv(from, &buffer[0], static_cast<int>(buffer.size()), 0);
            if (n > 0) {
                if (!peers::send_all(to, buffer.substr(0, static_cast<size_t>(n)))) break;
                *moved += static_cast<uint64_t>(n);
                continue;
            }
            const int error = n == 0 ? 0 : WSAGetLastError();
            // A receive timeout loops back to the stop_ check.
            if (n < 0 && (error == WSAETIMEDOUT || error == WSAEWOULDBLOCK)) continue;
            // lines_ keeps the pumps' lines and the interrupt notice from interleaving; no closed
            // line is printed once stop_ is already set.
            std::lock_guard<std::mutex> guard(lines_);
            if (!stop_.load()) out_(closed_line);
            break;
        }
        // Set whichever way the pump ended, a failed send included, so the other pump and
        // relay()'s watch loop stop at their next check.
        stop_ = true;
    }

    // Each byte counter is written only by its own pump and read only after both joins.
    int relay(SOCKET server) {
        uint64_t to_server = 0;
        uint64_t to_service = 0;
        std::thread upstream(
            [&] { pump(service_, server, &to_server, "<- the service closed the connection"); });
        std::thread downstream(
            [&] { pump(server, service_, &to_service, "<- the USB/IP server closed the connection"); });
        bool interrupted = false;
        while (!stop_.load()) {
            if (interrupted_.load()) {
                std::lock_guard<std::mutex> guard(lines_);
                // exchange() tells whether this thread stopped the bridge first; when a pump
                // already had, no interrupt notice is printed.
                interrupted = !stop_.exchange(true);
                if (interrupted) out_("interrupted: closing the connections");
                break;
            }
            Sleep(kPollMs);
        }
        upstream.join();
        downstream.join();
        out_("summary: " + std::to_string(to_server) + " bytes to the server, " + std::to_string(to_service) +
             " bytes to the service; " + route_.secured);
        // kExitOk whichever side ended the relay.
        return kExitOk;
    }

    const Options& options_;
    const LineSink& out_;
    const std::atomic<bool>& interrupted_;
    std::string server_address_;  // the USB/IP server's, resolved
    SecuredChannel channel_;      // outlives service_, its local end when secured
    ServiceRoute route_;
    SOCKET service_ = INVALID_SOCKET;
    bool asked_ = false;    // the service asked for a device list
    bool refused_ = false;  // it ended the connection before that
    std::atomic<bool> stop_{false};
    std::mutex lines_;  // the pumps' lines
};

}  // namespace

int forward_device(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted) {
    Bridge bridge(options, out, interrupted);
    return bridge.run();
}

}  // namespace peers::reference_client
