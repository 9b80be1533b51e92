/*
 * Runs this client as an ordinary USB/IP server for one emulated device. serve_standard listens on
 * a port, and an acceptor thread takes connections one at a time and hands each to a
 * StandardServer. Meanwhile the main thread polls for an interrupt or an accept failure. Each
 * connection gets one operation header. A device-list request is answered and the connection
 * closed; an import request for the configured bus id is followed by a loop of submit and unlink
 * PDUs until the importer closes or something fails. Every submit reply passes through
 * standard_reply, which zeroes selected header words and replaces an empty packet count with
 * kNotIsochronous.
 */
#include "peers/reference_client/standard_server.h"

#include "peers/reference_client/peer_socket.h"

#include <cstring>
#include <thread>

namespace peers::reference_client {

using peers::ByteOrder;
using peers::ClientExchange;
using peers::UsbDeviceEmulator;
using peers::send_all;

namespace {

// How often, in milliseconds, the main thread checks for an interrupt or an accept failure.
constexpr DWORD kPollMs = 100;
constexpr size_t kPduHeader = peers::kPduHeaderBytes;

// Offsets of the words a standard reply leaves 0, and of its number of packets.
constexpr size_t kDeviceIdOffset = 8;
// Exclusive end: the zeroed span runs from byte 8 up to but not including byte 20, which is three
// 32-bit words.
constexpr size_t kEndpointEnd = 20;
constexpr size_t kPacketCountOffset = 32;

// Overwrites four existing bytes, most significant first: 0x01020304 written at 32 gives bytes 01
// 02 03 04 at 32..35. The string must already reach at+4.
void put_be32(std::string* bytes, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) (*bytes)[at + i] = static_cast<char>((value >> (24 - 8 * i)) & 0xff);
}

// Listens on every IPv4 interface with a backlog of 4. Returns INVALID_SOCKET if socket, bind or
// listen fails, and closes the socket when bind or listen is the one that failed.
SOCKET listen_on(unsigned short port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in address;
    std::memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(s, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || listen(s, 4) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// One device served on one connection after another.
class StandardServer {
public:
    StandardServer(const Options& options, const LineSink& out, const std::atomic<bool>& stop)
        : options_(options), device_(device_options(options)), out_(out), stop_(stop) {}

    // Serves one connection until it ends; closes it.
    void serve(SOCKET connection) {
        poll_reads(connection);
        serve_connection(connection);
        // Shutting down the send side before closing lets the peer read everything already sent
        // before it sees the end of the stream.
        shutdown(connection, SD_SEND);
        closesocket(connection);
    }

private:
    static peers::EmulatorOptions device_options(const Options& options) {
        peers::EmulatorOptions device = reference_client::device_options(options);
        // The served device always gets an interrupt IN endpoint here, whatever the options say.
        device.interrupt_in = true;
        return device;
    }

    DeviceRecord record() const {
        return device_.device_record(
            peers::make_device(options_.bus_id, options_.bus_number, options_.device_number, 1));
    }

    void line(const std::string& text) { out_(text); }

    void serve_connection(SOCKET c) {
        char header[sizeof(op_common)];
        // A short read, or one ended by stop, closes the connection without a reply.
        if (read_exact(c, header, sizeof header, stop_) != ReadOutcome::ok) return;
        const unsigned char* h = reinterpret_cast<const unsigned char*>(header);
        // Version and code are the header's first two 16-bit fields, read big-endian.
        const unsigned version = (h[0] << 8) | h[1];
        const unsigned code = (h[2] << 8) | h[3];
        if (version != kProtocolVersion) {
            line("!! request of protocol version " + std::to_string(version) + ": connection closed");
            return;
        }
        ClientExchange exchange;
        if (code == kOpDeviceListRequest) {
            exchange.kind = ClientExchange::Kind::device_list;
            // A device-list request gets one reply listing the single device, and the connection
            // then ends.
            send_all(c, peers::device_list_reply_bytes({{record(), device_.interface_records()}}));
            line(exchange_line(exchange, device_, options_.bus_id, options_.bus_number, options_.device_number));
            return;
        }
        if (code != kOpImportRequest) {
            line("!! unknown request code " + std::to_string(code) + ": connection closed");
            return;
        }
        // The extra zero byte keeps bus_id terminated for strncmp and std::string even when all
        // kBusIdLength bytes are filled.
        char bus_id[kBusIdLength + 1] = {};
        if (read_exact(c, bus_id, kBusIdLength, stop_) != ReadOutcome::ok) return;
        if (std::strncmp(bus_id, options_.bus_id.c_str(), kBusIdLength) != 0) {
            // An import reply carrying status 1 and no device record tells the importer that the
            // bus id did not match.
            send_all(c, peers::op_header_bytes(kOpImportReply, kProtocolVersion, 1));
            line("<- import request " + std::string(bus_id) + "  -> no such device");
            return;
        }
        exchange.kind = ClientExchange::Kind::import;
        if (!send_all(c, peers::import_reply_bytes(record()))) return;
        line(exchange_line(exchange, device_, options_.bus_id, options_.bus_number, options_.device_number));
        // Loops until serve_pdu reports that the connection is to end.
        while (serve_pdu(c)) {
        }
    }

    // False when the connection is to end.
    bool serve_pdu(SOCKET c) {
        std::string pdu;
        // Reads only the fixed header first. Its fields give the total PDU size, so the rest is
        // read only once the command is known.
        const ReadOutcome got = read_into(c, &pdu, kPduHeader, stop_);
        if (got == ReadOutcome::closed) line("<- the importer closed the connection");
        if (got != ReadOutcome::ok) return false;
        const PduHeader header = peers::decode_pdu_header(pdu.data(), ByteOrder::network);
        // An unlink is answered from the header alone; its status field holds the sequence number
        // of the submit it targets.
        if (header.command == kCmdUnlink) {
            const int32_t status = device_.unlink(header.transfer_flags_or_status);
            line("<- unlink #" + std::to_string(header.sequence_number) + " of #" +
                 std::to_string(header.transfer_flags_or_status) + "  -> unlink reply status " +
                 std::to_string(status));
            return send_all(c, unlink_reply(header.sequence_number, status));
        }
        const uint64_t size = peers::pdu_size(header);
        // Any command other than submit or unlink, or a PDU larger than kMaxPduBytes, closes the
        // connection instead of skipping the payload.
        if (header.command != kCmdSubmit || size > peers::kMaxPduBytes) {
            line("!! PDU of command " + std::to_string(header.command) + ", " + std::to_string(size) +
                 " bytes: connection closed");
            return false;
        }
        // Appends the bytes after the header, so pdu holds the whole PDU when it reaches the
        // emulator.
        if (read_into(c, &pdu, static_cast<size_t>(size) - kPduHeader, stop_) != ReadOutcome::ok) return false;
        ClientExchange exchange;
        exchange.pdu = device_.handle(pdu);
        line(exchange_line(exchange, device_, options_.bus_id, options_.bus_number, options_.device_number));
        if (!exchange.pdu.ok()) return false;
        // A held reply is not sent now. Any other reply is normalized and sent, and a failed send
        // ends the connection.
        return exchange.pdu.held || send_all(c, standard_reply(exchange.pdu.reply));
    }

    const Options& options_;
    UsbDeviceEmulator device_;
    const LineSink& out_;
    const std::atomic<bool>& stop_;
};

}  // namespace

std::string standard_reply(std::string reply) {
    // A reply too short to hold a header is returned unchanged.
    if (reply.size() < kPduHeader) return reply;
    std::memset(&reply[kDeviceIdOffset], 0, kEndpointEnd - kDeviceIdOffset);
    const PduHeader header = peers::decode_pdu_header(reply.data(), ByteOrder::network);
    // Only a zero packet count is replaced; a reply that has packets keeps its count.
    if (header.packet_count == 0) put_be32(&reply, kPacketCountOffset, kNotIsochronous);
    return reply;
}

std::string unlink_reply(uint32_t sequence_number, int32_t status) {
    PduHeader header;
    // Every field not set below stays zero.
    std::memset(&header, 0, sizeof header);
    header.command = kRetUnlink;
    header.sequence_number = sequence_number;
    header.transfer_flags_or_status = static_cast<uint32_t>(status);
    return peers::encode_pdu_header(header, ByteOrder::network);
}

int serve_standard(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted) {
    SOCKET listener = listen_on(options.listen_port);
    if (listener == INVALID_SOCKET) {
        out("error: cannot listen on port " + std::to_string(options.listen_port) + " (error " +
            std::to_string(WSAGetLastError()) + ")");
        return kExitFailed;
    }
    out("serving device " + options.bus_id + " as a USB/IP server on port " + std::to_string(options.listen_port));

    std::atomic<bool> stop{false};
    std::atomic<bool> accept_failed{false};
    StandardServer server(options, out, stop);
    // Connections are served one after another on this thread, so a second importer waits in the
    // listen backlog until the current one ends.
    std::thread acceptor([&] {
        while (!stop.load()) {
            SOCKET c = accept(listener, nullptr, nullptr);
            if (c == INVALID_SOCKET) {
                // An accept failure after stop is set is the expected result of closing the
                // listener, so it is not reported.
                if (!stop.load()) accept_failed = true;
                return;
            }
            server.serve(c);
        }
    });
    while (!interrupted.load() && !accept_failed.load()) Sleep(kPollMs);
    // stop must be set before the listener is closed, so the acceptor treats the resulting accept
    // failure as shutdown rather than an error.
    stop = true;
    closesocket(listener);  // ends a blocking accept
    acceptor.join();
    // Checked after join, so the exit status reflects the acceptor's final state.
    if (accept_failed.load()) {
        out("error: accepting a connection failed");
        return kExitFailed;
    }
    out("interrupted: the server ends");
    return kExitOk;
}

}  // namespace peers::reference_client
