// relay_bench_desktop: the desktop's side of tools/wine_relay_bench.sh. With a
// device plugged in by the running service (nxr-client --bulk sink-source on
// the other side), it enumerates the device through the test driver and then
// streams bulk transfers one way, a few in flight, checking every reply:
//
//   relay_bench_desktop out|in SIZE MEBIBYTES [IN_FLIGHT] [DEVICE_ID_HEX]
//
// out: bulk OUT to 0x02, each reply must report all SIZE bytes taken; in: bulk
// IN from 0x81, each reply must carry SIZE bytes of the client's source
// pattern (peers::emulator_source_data). SIZE is 1 to 1048528 (the largest
// data stage one PDU carries); IN_FLIGHT 1 to 64, default 4; the device id
// defaults to 00010002 (bus 1, device 2).
//
// Prints "result DIRECTION SIZE BYTES SECONDS" for the timed transfers (from
// the first request handed to the driver until the last reply taken), and
// "FAIL why" otherwise. Exit status 0 when every transfer was right.
#include "control_device.h"
#include "peers/usb_device_emulator.h"
#include "peers/virtual_host.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

using namespace peers;
using namespace wine_driver;

namespace {

constexpr uint32_t kLargestDataStage = 1048528;  // a PDU of 1 MiB with its header
constexpr DWORD kReplyTimeoutMs = 30000;

int failed(const std::string& why) {
    std::printf("FAIL %s\n", why.c_str());
    std::fflush(stdout);
    return 1;
}

bool parse_unsigned(const char* text, int base, unsigned long min, unsigned long max, unsigned long* value) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(text, &end, base);
    if (end == text || *end != '\0' || v < min || v > max) return false;
    *value = v;
    return true;
}

struct Stream {
    bool in = false;
    uint32_t size = 0;
    uint64_t transfers = 0;
    unsigned in_flight = 4;
    uint32_t device_id = 0x00010002;
};

// One request as the driver hands it over (network order), its sequence number
// patched in place for each transfer.
class RequestTemplate {
public:
    explicit RequestTemplate(const Stream& s) {
        PduHeader h;
        std::memset(&h, 0, sizeof h);
        h.command = kCmdSubmit;
        h.device_id = s.device_id;
        h.direction = s.in ? 1 : 0;
        h.endpoint = (s.in ? kEmulatorBulkIn : kEmulatorBulkOut) & 0x0f;
        h.data_length = s.size;
        pdu_ = encode_pdu_header(h, ByteOrder::network);
        if (!s.in) pdu_ += emulator_source_data(s.size);  // any bytes do; these are at hand
    }
    const std::string& with_sequence(uint32_t seq) {
        pdu_[4] = static_cast<char>(seq >> 24);
        pdu_[5] = static_cast<char>(seq >> 16);
        pdu_[6] = static_cast<char>(seq >> 8);
        pdu_[7] = static_cast<char>(seq);
        return pdu_;
    }

private:
    std::string pdu_;
};

// Checks one reply the service wrote (header in host order) against the
// outstanding requests; empty when it is right, else why not.
std::string check_reply(const std::string& reply, const Stream& s, const std::string& source,
                        std::set<uint32_t>* outstanding) {
    if (reply.size() < kPduHeaderBytes) return "a reply of " + std::to_string(reply.size()) + " bytes";
    const PduHeader h = decode_pdu_header(reply.data(), ByteOrder::host);
    if (h.command != kRetSubmit || outstanding->erase(h.sequence_number) != 1)
        return "a reply that answers no outstanding request (command " + std::to_string(h.command) + ", #" +
               std::to_string(h.sequence_number) + ")";
    const int32_t status = static_cast<int32_t>(h.transfer_flags_or_status);
    if (status != 0 || h.data_length != s.size)
        return "reply #" + std::to_string(h.sequence_number) + ": status " + std::to_string(status) + ", " +
               std::to_string(h.data_length) + " of " + std::to_string(s.size) + " bytes";
    const size_t expected = kPduHeaderBytes + (s.in ? s.size : 0);
    if (reply.size() != expected)
        return "reply #" + std::to_string(h.sequence_number) + " of " + std::to_string(reply.size()) + " bytes, not " +
               std::to_string(expected);
    if (s.in && std::memcmp(reply.data() + kPduHeaderBytes, source.data(), s.size) != 0)
        return "reply #" + std::to_string(h.sequence_number) + ": the data is not the client's source pattern";
    return std::string();
}

int run(const Stream& s) {
    ControlDevice device;
    if (!device.ok()) return failed("the control device does not open: error " + std::to_string(device.open_error()));
    nxt_state st;
    if (!device.wait_state([](const nxt_state& x) { return x.plug_ins >= 1 && x.open_service_handles >= 1; }, 30000,
                           &st))
        return failed("no device plugged in within 30 s: " + describe_state(st));

    ControlChannel channel(device);
    VirtualHost host(channel, kReplyTimeoutMs, s.device_id);
    const DeviceSummary summary = host.enumerate();
    if (!summary.ok) return failed("enumeration: " + summary.failure);
    if (!host.unexpected().empty()) return failed("replies nobody asked for during the enumeration");

    const std::string source = s.in ? emulator_source_data(s.size) : std::string();
    RequestTemplate request(s);
    std::set<uint32_t> outstanding;
    uint32_t seq = host.last_sequence_number();
    uint64_t sent = 0, answered = 0;
    std::string reply;
    const auto started = std::chrono::steady_clock::now();
    while (answered < s.transfers) {
        while (sent < s.transfers && outstanding.size() < s.in_flight) {
            ++seq;
            if (!device.push_pdu(request.with_sequence(seq)))
                return failed("the driver did not take request #" + std::to_string(seq) + ": error " +
                              std::to_string(GetLastError()));
            outstanding.insert(seq);
            ++sent;
        }
        if (!device.take_written(&reply, kReplyTimeoutMs)) {
            nxt_state now;
            std::memset(&now, 0, sizeof now);
            device.state(&now);
            return failed("no reply within " + std::to_string(kReplyTimeoutMs) + " ms after " +
                          std::to_string(answered) + " of " + std::to_string(s.transfers) + " transfers (#" +
                          std::to_string(*outstanding.begin()) + " to #" + std::to_string(*outstanding.rbegin()) +
                          " outstanding); driver: " + describe_state(now));
        }
        const std::string wrong = check_reply(reply, s, source, &outstanding);
        if (!wrong.empty()) return failed(wrong);
        ++answered;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("result %s %u %llu %.6f\n", s.in ? "in" : "out", s.size,
                static_cast<unsigned long long>(s.transfers * s.size), seconds);
    std::fflush(stdout);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Stream s;
    unsigned long size = 0, mebibytes = 0, in_flight = 4, device_id = 0x00010002;
    const bool usage_ok = (argc == 4 || argc == 5 || argc == 6) &&
                          (std::strcmp(argv[1], "out") == 0 || std::strcmp(argv[1], "in") == 0) &&
                          parse_unsigned(argv[2], 10, 1, kLargestDataStage, &size) &&
                          parse_unsigned(argv[3], 10, 1, 1u << 20, &mebibytes) &&
                          (argc < 5 || parse_unsigned(argv[4], 10, 1, 64, &in_flight)) &&
                          (argc < 6 || parse_unsigned(argv[5], 16, 0, 0xffffffffUL, &device_id));
    if (!usage_ok) {
        std::fprintf(stderr,
                     "use: relay_bench_desktop out|in SIZE MEBIBYTES [IN_FLIGHT] [DEVICE_ID_HEX]\n"
                     "     SIZE 1 to %u bytes a transfer, MEBIBYTES 1 to 1048576 in all (rounded up to whole\n"
                     "     transfers), IN_FLIGHT 1 to 64 (default 4), device id default 00010002\n",
                     (unsigned)kLargestDataStage);
        return 2;
    }
    s.in = std::strcmp(argv[1], "in") == 0;
    s.size = static_cast<uint32_t>(size);
    s.transfers = ((uint64_t)mebibytes * 1048576 + size - 1) / size;
    s.in_flight = static_cast<unsigned>(in_flight);
    s.device_id = static_cast<uint32_t>(device_id);
    return run(s);
}
