// Measures the relay between a client connection and the driver on the host
// build, each figure beside a baseline that moves the same PDUs over the same
// hops (the same overlapped reads and writes on the socket and the driver) with
// the simplest correct forwarder: one blocking thread each way, no stop flag.
// Prints the median of several runs, their spread, and relay / baseline; and
// the relay once more with an administrator's policy set (its rules judge every
// descriptor reply), and that against the relay without one.
//
//   relay_bench [runs [figure]]   (default 5 runs of every figure; `figure`
//                                  picks those whose name contains it)
//   relay_bench runs tls           the relay over TLS (the service's channel
//                                  on the stand-in's Schannel over OpenSSL;
//                                  the client's side nxr-client's channel,
//                                  whose pump adds a local hop) beside the
//                                  plain relay
//
// Build it optimised (see README, "Performance").
#include "channel/channel_credential.h"
#include "channel/service_certificate.h"
#include "kestro/listener/no_delay.h"
#include "peers/reference_client/secured_channel.h"
#include "peers/test_certificates.h"
#include "protocol/transport/secure_handshake.h"
#include "standin/fakes/standin_control.h"
#include "platform/win32.h"
#include "policy/device_rules.h"
#include "policy/policy_values.h"
#include "relay/device_admission.h"
#include "protocol/transport/peer_wait.h"
#include "protocol/transport/transport.h"
#include "protocol/wire/wire_codec.h"
#include "protocol/wire/wire_formats.h"
#include "relay/relay.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr uint32_t kLargest = 1048528;  // the largest data stage one PDU can carry
constexpr size_t kWindow = 4;           // transfers in flight, as a host queues them
constexpr uint32_t kHeldEndpoint = 0x83;  // requests to this endpoint stay unanswered

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// A header's 48 bytes in network order.
std::string encoded(const PduHeader& header) {
    std::string p(kPduHeaderSize, '\0');
    encode_pdu_header(header, ByteOrder::network, &p[0]);
    return p;
}

PduHeader header_at(const uint8_t* p) { return decode_pdu_header(p, ByteOrder::network); }

PduHeader submit_header(uint32_t sequence, bool in, uint32_t length, uint32_t endpoint) {
    PduHeader h;
    std::memset(&h, 0, sizeof h);
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    h.direction = in ? 1 : 0;
    h.endpoint = endpoint;
    h.data_length = length;
    return h;
}

// A submit request as the driver emits it (network order).
std::string request(uint32_t sequence, bool in, uint32_t length, uint32_t endpoint = 0) {
    std::string p = encoded(submit_header(sequence, in, length, endpoint != 0 ? endpoint : in ? 0x81 : 0x02));
    if (!in) p.append(length, 'o');
    return p;
}

// A GET_DESCRIPTOR request of the control endpoint for `type` (1 device, 2
// configuration), `length` bytes at most.
std::string descriptor_request(uint32_t sequence, uint8_t type, uint16_t length) {
    PduHeader h = submit_header(sequence, true, length, 0);
    encode_setup_packet(SetupPacket{0x80, 6, static_cast<uint16_t>(type << 8), 0, length}, h.setup);
    return encoded(h);
}

// What the device answers to GET_DESCRIPTOR: 1234:5678, one vendor-specific
// interface with two bulk endpoints.
const uint8_t kDeviceDescriptor[18] = {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x34, 0x12, 0x78, 0x56, 0x00, 0x01, 1, 2, 3, 1};
const uint8_t kConfigurationDescriptor[32] = {9, 2, 32, 0, 1, 1, 0, 0x80, 50, 9, 4, 0, 0, 2, 0xff, 0, 0, 0,
                                              7, 5, 0x81, 2, 0x00, 0x02, 0,   7, 5, 0x02, 2, 0x00, 0x02, 0};

// The reply the client sends to it (network order): GET_DESCRIPTOR gets the
// descriptor asked for, other IN requests their length of filler.
std::string reply_to(const uint8_t* request_header) {
    const PduHeader request = header_at(request_header);
    const bool in = request.direction != 0;
    const uint32_t length = request.data_length;
    std::string data(in ? length : 0, 'i');
    const uint8_t* setup = request.setup;
    if (in && request.endpoint == 0 && setup[0] == 0x80 && setup[1] == 6) {
        data = setup[3] == 1 ? std::string(reinterpret_cast<const char*>(kDeviceDescriptor), sizeof kDeviceDescriptor)
                             : std::string(reinterpret_cast<const char*>(kConfigurationDescriptor),
                                           sizeof kConfigurationDescriptor);
        data.resize(std::min<size_t>(data.size(), length));
    }
    const PduHeader reply{kRetSubmit, request.sequence_number, request.device_id, request.direction, request.endpoint,
                          0, (uint32_t)data.size(), 0, 0, 0, {}};
    return encoded(reply) + data;
}

bool receive_all(SOCKET s, void* buffer, size_t n) {
    char* p = static_cast<char*>(buffer);
    while (n > 0) {
        int r = recv(s, p, (int)std::min<size_t>(n, 1 << 30), 0);
        if (r <= 0) return false;
        p += r;
        n -= (size_t)r;
    }
    return true;
}

// What the client saw: requests received, and when the last one arrived.
struct ClientSeen {
    std::atomic<uint64_t> requests{0};
    std::atomic<int64_t> last_arrival_ns{0};
};

// The client: answers every submit request but those to the held endpoint; IN
// requests get their data.
void serve_client(SOCKET s, ClientSeen* seen) {
    std::vector<uint8_t> buffer(kLargest + 48);
    for (;;) {
        if (!receive_all(s, buffer.data(), 48)) return;
        const PduHeader request = header_at(buffer.data());
        const bool in = request.direction != 0;
        const uint32_t length = request.data_length;
        if (length > kLargest) return;
        if (!in && !receive_all(s, buffer.data() + 48, length)) return;
        seen->last_arrival_ns = Clock::now().time_since_epoch().count();
        ++seen->requests;
        if (request.endpoint == kHeldEndpoint) continue;
        const std::string reply = reply_to(buffer.data());
        if (xmit_send(s, reply.data(), (uint32_t)reply.size()) < 0) return;
    }
}

// A client that streams replies as fast as it can and reads nothing.
void stream_replies(SOCKET s, ClientSeen*) {
    uint8_t header[48] = {};
    std::string burst;
    for (uint32_t i = 0; i < 64; ++i) burst += reply_to(header);
    while (xmit_send(s, burst.data(), (uint32_t)burst.size()) > 0) {
    }
}

// One overlapped request, waited for: the hops the relay uses, without its loop.
bool overlapped_io(bool read, HANDLE handle, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    *done = 0;
    BOOL ok = read ? ReadFile(handle, buffer, length, done, ov) : WriteFile(handle, buffer, length, done, ov);
    if (!ok && GetLastError() == ERROR_IO_PENDING) ok = GetOverlappedResult(handle, ov, done, TRUE);
    return ok != FALSE;
}

// The same on the client's socket, with WSARecv and WSASend as the relay makes them.
bool overlapped_socket_io(bool read, SOCKET s, void* buffer, DWORD length, DWORD* done, OVERLAPPED* ov) {
    *done = 0;
    WSABUF wsa{length, static_cast<CHAR*>(buffer)};
    DWORD flags = 0;
    int result = read ? WSARecv(s, &wsa, 1, done, &flags, ov, nullptr) : WSASend(s, &wsa, 1, done, 0, ov, nullptr);
    if (result == 0) return true;
    if (WSAGetLastError() != WSA_IO_PENDING) return false;
    return WSAGetOverlappedResult(s, ov, done, TRUE, &flags) != FALSE;
}

// Reads exactly `length` bytes from the socket with overlapped reads.
bool socket_read_all(SOCKET s, uint8_t* buffer, DWORD length, OVERLAPPED* ov) {
    for (DWORD got = 0, n = 0; got < length; got += n)
        if (!overlapped_socket_io(true, s, buffer + got, length - got, &n, ov) || n == 0) return false;
    return true;
}

// The simplest correct forwarder: one thread each way, every request waited for.
void baseline_forward(SOCKET sock, HANDLE dev) {
    std::thread up([sock, dev] {
        std::vector<uint8_t> buffer(kRelayBufferSize);
        OVERLAPPED read_ov = {}, write_ov = {};
        read_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        write_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
        for (DWORD n = 0, sent = 0;;) {
            if (!overlapped_io(true, dev, buffer.data(), kRelayBufferSize, &n, &read_ov) || n == 0) break;
            if (!overlapped_socket_io(false, sock, buffer.data(), n, &sent, &write_ov) || sent != n) break;
        }
        CloseHandle(read_ov.hEvent);
        CloseHandle(write_ov.hEvent);
    });
    std::vector<uint8_t> buffer(kRelayBufferSize);
    OVERLAPPED read_ov = {}, write_ov = {};
    read_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    write_ov.hEvent = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    for (;;) {
        if (!socket_read_all(sock, buffer.data(), 48, &read_ov)) break;
        auto* header = reinterpret_cast<PduHeader*>(buffer.data());
        if (usbip_header_correct_endian(header, kToHost) != 0) break;
        uint32_t data = header->direction != 0 ? header->data_length : 0;
        uint64_t total = 48ull + data + 16ull * header->packet_count;
        if (total > kRelayBufferSize) break;
        if (!socket_read_all(sock, buffer.data() + 48, (DWORD)(total - 48), &read_ov)) break;
        DWORD written = 0;
        if (!overlapped_io(false, dev, buffer.data(), (DWORD)total, &written, &write_ov)) break;
    }
    up.join();
    CloseHandle(read_ov.hEvent);
    CloseHandle(write_ov.hEvent);
}

enum class Forwarder { relay, baseline, relay_with_nagle, relay_with_policy, relay_tls };

// The desktop's credential and nxr-client's files, made once.
struct TlsSetup {
    std::shared_ptr<ChannelCredential> credential;
    std::vector<CertificatePin> pins;
    peers::reference_client::TlsSettings client;
};

const TlsSetup& tls_setup() {
    static TlsSetup* setup = [] {
        auto* made = new TlsSetup;
        const TestPki& pki = test_pki();
        char folder[] = "/tmp/relay_bench_tlsXXXXXX";
        if (pki.desktop.certificate_pem.empty() || mkdtemp(folder) == nullptr ||
            !standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem)) {
            std::fprintf(stderr, "relay_bench: no test certificates\n");
            std::exit(1);
        }
        PCCERT_CONTEXT certificate = nullptr;
        SECURITY_STATUS status = SEC_E_OK;
        if (find_service_certificate(pki.desktop.sha1, &certificate) != ServiceCertificateLookup::found ||
            ChannelCredential::acquire(certificate, &made->credential, &status) != 0) {
            std::fprintf(stderr, "relay_bench: no credential for the desktop\n");
            std::exit(1);
        }
        made->pins.push_back(CertificatePin{PinKind::certificate, pki.client.sha256, {}});
        const std::string base = folder;
        for (const auto& file : {std::make_pair(base + "/client.pem", pki.client.certificate_pem),
                                 std::make_pair(base + "/client.key", pki.client.key_pem)}) {
            FILE* f = std::fopen(file.first.c_str(), "wb");
            if (f == nullptr) std::exit(1);
            std::fwrite(file.second.data(), 1, file.second.size(), f);
            std::fclose(f);
        }
        made->client.certificate_file = base + "/client.pem";
        made->client.key_file = base + "/client.key";
        made->client.service_sha256 = thumbprint_hex(pki.desktop.sha256.data(), 32);
        return made;
    }();
    return *setup;
}

// The device of a relay with a policy: admitted at the list and the import as
// the service admits it, under the deny-list of the README.
void admit_device(DeviceAdmission* admission, SOCKET s) {
    DeviceRulesPolicy policy;
    size_t bad_entry = 0;
    ParseError error;
    if (!parse_device_rules({"deny class=03 # keyboards, mice, anything that types", "deny class=09 # hubs",
                             "deny class=e0 # wireless controllers"},
                            &policy.rules, &bad_entry, &error)) {
        std::fprintf(stderr, "relay_bench: the rules do not parse: %s\n", error.reason);
        std::exit(1);
    }
    policy.state = PolicyState::usable;
    begin_admission(admission, policy, s, "1-1");
    AnnouncedListing listing;
    listing.vid = 0x1234;
    listing.pid = 0x5678;
    note_listed_interface(&listing, InterfaceRecord{0xff, 0, 0, 0});
    DeviceRecord record;
    std::memset(&record, 0, sizeof record);
    std::memcpy(record.bus_id, "1-1", 4);
    record.vendor_id = 0x1234;
    record.product_id = 0x5678;
    record.interface_count = 1;
    if (!admit_listed(admission, listing) || !admit_imported(admission, record)) {
        std::fprintf(stderr, "relay_bench: the rules refuse the device\n");
        std::exit(1);
    }
}

// One connection, its scripted driver, a forwarder and a client.
class Session {
public:
    Session(Forwarder forwarder, void (*client)(SOCKET, ClientSeen*)) : forwarder_(forwarder) {
        static std::atomic<int> next{0};
        const std::string path = "\\\\?\\bench-driver-" + std::to_string(next++);
        driver.reset(new standin::ScriptedDriver(path));
        dev_ = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_FLAG_OVERLAPPED, nullptr);
        SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(listening, 1);
        int address_length = sizeof address;
        getsockname(listening, reinterpret_cast<sockaddr*>(&address), &address_length);
        if (forwarder == Forwarder::relay_tls) {
            // nxr-client's channel connects and answers the handshake; the
            // client then speaks plaintext through its pump.
            const TlsSetup& setup = tls_setup();
            bridge_.reset(new peers::reference_client::SecuredChannel);
            bool opened = false;
            std::string failure;
            std::thread opener([&] { opened = bridge_->open(setup.client, "127.0.0.1", ntohs(address.sin_port), &failure); });
            service_side_ = accept(listening, nullptr, nullptr);
            disable_nagle(service_side_);
            HandshakeEnd end;
            {
                PeerDeadlineScope deadline(10000);
                end = secure_handshake(service_side_, setup.credential, setup.pins, &channel_);
            }
            opener.join();
            if (!opened || end != HandshakeEnd::secured) {
                std::fprintf(stderr, "relay_bench: no TLS: %s\n", failure.c_str());
                std::exit(1);
            }
            address.sin_port = htons(bridge_->plaintext_port());
        }
        client_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        connect(client_, reinterpret_cast<sockaddr*>(&address), sizeof address);
        disable_nagle(client_);
        if (forwarder != Forwarder::relay_tls) service_side_ = accept(listening, nullptr, nullptr);
        closesocket(listening);
        if (forwarder != Forwarder::relay_with_nagle) disable_nagle(service_side_);  // as the service accepts

        forwarder_thread_ = std::thread([this] {
            if (forwarder_ == Forwarder::baseline)
                baseline_forward(service_side_, dev_);
            else {
                PeerStopScope watched(&stop);  // as a device's session runs it
                DeviceAdmission admission;
                if (forwarder_ == Forwarder::relay_with_policy) admit_device(&admission, service_side_);
                kestro_redirection_run(service_side_, dev_, &stop,
                                       forwarder_ == Forwarder::relay_with_policy ? &admission : nullptr,
                                       channel_.get());
            }
            ended_at_ = Clock::now();
        });
        client_thread_ = std::thread(client, client_, &seen);
    }

    ~Session() {
        stop = 1;
        shutdown(client_, SD_BOTH);
        closesocket(client_);
        if (forwarder_ == Forwarder::baseline) {
            closesocket(service_side_);
            CloseHandle(dev_);  // ends the baseline's waiting driver read
            forwarder_thread_.join();
        } else {
            forwarder_thread_.join();  // the relay closes its socket itself
            CloseHandle(dev_);
        }
        client_thread_.join();
        if (bridge_) bridge_->close();
    }

    // Pushes `requests` with `window` of them unanswered at most; false when a
    // reply does not come within 10 s.
    bool transfer(const std::vector<std::string>& requests, size_t window) {
        size_t pushed = 0, answered = 0;
        while (answered < requests.size()) {
            while (pushed < requests.size() && pushed - answered < window) driver->push_pdu(requests[pushed++]);
            if (!driver->wait_written(1, 10000)) return false;
            answered += driver->take_written().size();
        }
        return true;
    }

    // Sets the stop flag and returns the seconds until the relay returned.
    double stop_and_time() {
        const Clock::time_point start = Clock::now();
        stop = 1;
        forwarder_thread_.join();
        forwarder_thread_ = std::thread([] {});
        return std::chrono::duration<double>(ended_at_ - start).count();
    }

    std::unique_ptr<standin::ScriptedDriver> driver;
    std::atomic<int32_t> stop{0};
    ClientSeen seen;

private:
    Forwarder forwarder_;
    HANDLE dev_ = INVALID_HANDLE_VALUE;
    SOCKET client_ = INVALID_SOCKET;
    SOCKET service_side_ = INVALID_SOCKET;
    std::thread forwarder_thread_;
    std::thread client_thread_;
    Clock::time_point ended_at_;
    std::shared_ptr<SecureChannel> channel_;  // relay_tls: the service's side
    std::unique_ptr<peers::reference_client::SecuredChannel> bridge_;  // relay_tls: the client's side
};

void fail(const char* what) {
    std::fprintf(stderr, "relay_bench: %s\n", what);
    std::exit(1);
}

std::vector<std::string> bulk(bool in, uint32_t length, int transfers) {
    std::vector<std::string> requests;
    for (int i = 0; i < transfers; ++i) requests.push_back(request((uint32_t)i + 1, in, length));
    return requests;
}

// Megabytes per second (payload) of `requests` through one forwarder.
double throughput(Forwarder forwarder, const std::vector<std::string>& requests, size_t window) {
    uint64_t payload = 0;
    for (const std::string& r : requests) payload += header_at(reinterpret_cast<const uint8_t*>(r.data())).data_length;
    Session session(forwarder, serve_client);
    const Clock::time_point start = Clock::now();
    if (!session.transfer(requests, window)) fail("no reply within 10 s");
    return payload / seconds_since(start) / 1e6;
}

// Microseconds per round trip of one small IN transfer at a time.
double round_trip_us(Forwarder forwarder) {
    const int transfers = 3000;
    Session session(forwarder, serve_client);
    const Clock::time_point start = Clock::now();
    if (!session.transfer(bulk(true, 64, transfers), 1)) fail("no reply within 10 s");
    return seconds_since(start) / transfers * 1e6;
}

// Microseconds per GET_DESCRIPTOR, one at a time, device and configuration
// descriptors taking turns (the replies a policy judges).
double descriptor_round_trip_us(Forwarder forwarder) {
    const int transfers = 3000;
    std::vector<std::string> requests;
    for (int i = 0; i < transfers; ++i)
        requests.push_back(descriptor_request((uint32_t)i + 1, i % 2 == 0 ? 1 : 2, i % 2 == 0 ? 18 : 255));
    Session session(forwarder, serve_client);
    const Clock::time_point start = Clock::now();
    if (!session.transfer(requests, 1)) fail("no reply within 10 s");
    return seconds_since(start) / transfers * 1e6;
}

// Microseconds from handing a request to the driver until the client has it,
// while an earlier request stays unanswered and the client answered the one
// before that (so it acknowledges late): the median of several rounds.
double behind_unanswered_us(Forwarder forwarder) {
    Session session(forwarder, serve_client);
    std::vector<double> delays;
    uint32_t sequence = 0;
    for (int round = 0; round < 9; ++round) {
        if (!session.transfer({request(++sequence, true, 0)}, 1)) fail("no reply within 10 s");
        const uint64_t before = session.seen.requests;
        session.driver->push_pdu(request(++sequence, true, 0, kHeldEndpoint));
        while (session.seen.requests < before + 1) std::this_thread::yield();
        const Clock::time_point start = Clock::now();
        session.driver->push_pdu(request(++sequence, true, 0, kHeldEndpoint));
        while (session.seen.requests < before + 2) std::this_thread::yield();
        const int64_t arrived = session.seen.last_arrival_ns;
        delays.push_back((double)(arrived - start.time_since_epoch().count()) / 1e3);
    }
    std::sort(delays.begin(), delays.end());
    return delays[delays.size() / 2];
}

// Milliseconds from setting the stop flag until the relay returned, while the
// client streams replies.
double stop_while_streaming_ms() {
    Session session(Forwarder::relay, stream_replies);
    if (!session.driver->wait_written(1000, 10000)) fail("the stream did not flow");
    Sleep(100);
    return session.stop_and_time() * 1e3;
}

// Aggregate megabytes per second of 32 forwarders at once, each moving OUT
// transfers of 64 KiB.
double many_at_once(Forwarder forwarder) {
    constexpr int kSessions = 32;
    const std::vector<std::string> requests = bulk(false, 65536, 300);
    std::vector<std::unique_ptr<Session>> sessions;
    for (int i = 0; i < kSessions; ++i) sessions.emplace_back(new Session(forwarder, serve_client));
    std::atomic<bool> failed{false};
    std::vector<std::thread> hosts;
    const Clock::time_point start = Clock::now();
    for (auto& session : sessions)
        hosts.emplace_back([&, s = session.get()] {
            if (!s->transfer(requests, kWindow)) failed = true;
        });
    for (std::thread& t : hosts) t.join();
    const double seconds = seconds_since(start);
    if (failed) fail("no reply within 10 s");
    return 65536.0 * 300 * kSessions / seconds / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

std::string spread(const std::vector<double>& v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f..%.1f", *std::min_element(v.begin(), v.end()),
                  *std::max_element(v.begin(), v.end()));
    return text;
}

// Runs `measure` for the relay and the baseline, `runs` times each,
// alternating, and prints one line.
const char* g_only = "";  // figures whose name contains this run

bool wanted(const char* name) { return std::strstr(name, g_only) != nullptr; }

void figure(std::string* table, int runs, const char* name, const char* unit,
            const std::function<double(Forwarder)>& measure) {
    if (!wanted(name)) return;
    std::vector<double> relay, base, policy;
    for (int r = 0; r < runs; ++r) {
        relay.push_back(measure(Forwarder::relay));
        base.push_back(measure(Forwarder::baseline));
        policy.push_back(measure(Forwarder::relay_with_policy));
    }
    char line[384];
    std::snprintf(line, sizeof line, "%-26s %10.1f %-4s %10.1f %-4s %6.2f  %s / %s  | policy %10.1f %-4s %6.2f  %s\n",
                  name, median(relay), unit, median(base), unit, median(relay) / median(base), spread(relay).c_str(),
                  spread(base).c_str(), median(policy), unit, median(policy) / median(relay), spread(policy).c_str());
    *table += line;
    std::fputs(line, stderr);  // progress while the runs go on
}

void absolute(std::string* table, int runs, const char* name, const char* unit, const std::function<double()>& measure) {
    if (!wanted(name)) return;
    std::vector<double> v;
    for (int r = 0; r < runs; ++r) v.push_back(measure());
    char line[256];
    std::snprintf(line, sizeof line, "%-26s %10.1f %-4s %16s %6s  %s\n", name, median(v), unit, "", "",
                  spread(v).c_str());
    *table += line;
    std::fputs(line, stderr);
}

}  // namespace

struct Size {
    const char* name;
    uint32_t length;
    int transfers;
};

int main(int argc, char** argv) {
    char line_for_tls[256];
    int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    if (argc > 2) g_only = argv[2];
    WSADATA data;
    WSAStartup(MAKEWORD(2, 2), &data);

    // The table is printed at the end: the forwarders' ends print transport
    // lines of their own while the runs go on.
    std::string table;
    if (std::strcmp(g_only, "tls") == 0) {
        std::snprintf(line_for_tls, sizeof line_for_tls, "relay over TLS, host build, median of %d runs (spread min..max)\n", runs);
        table += line_for_tls;
        const Size tls_sizes[] = {{"16 KiB", 16384, 4000}, {"64 KiB", 65536, 1500}, {"1048528 B", kLargest, 100}};
        for (bool in : {false, true})
            for (const Size& size : tls_sizes) {
                const std::vector<std::string> requests = bulk(in, size.length, size.transfers);
                std::vector<double> plain, secured;
                for (int r = 0; r < runs; ++r) {
                    plain.push_back(throughput(Forwarder::relay, requests, kWindow));
                    secured.push_back(throughput(Forwarder::relay_tls, requests, kWindow));
                }
                std::snprintf(line_for_tls, sizeof line_for_tls, "bulk %-3s %-10s plain %8.1f MB/s (%s)  TLS %8.1f MB/s (%s)  %5.2f\n",
                              in ? "IN" : "OUT", size.name, median(plain), spread(plain).c_str(), median(secured),
                              spread(secured).c_str(), median(secured) / median(plain));
                table += line_for_tls;
                std::fputs(line_for_tls, stderr);
            }
        std::fflush(stdout);
        std::fputs(table.c_str(), stdout);
        WSACleanup();
        return 0;
    }
    char line[256];
    std::snprintf(line, sizeof line, "relay benchmark, host build, median of %d runs (spread min..max)\n", runs);
    table += line;
    std::snprintf(line, sizeof line, "%-26s %15s %15s %6s  %s  | %s\n", "figure", "relay", "baseline", "ratio",
                  "spread relay / baseline", "relay with a policy, ratio to the relay, spread");
    table += line;
    const Size sizes[] = {{"512 B", 512, 20000}, {"16 KiB", 16384, 8000}, {"64 KiB", 65536, 3000},
                          {"1048528 B", kLargest, 200}};
    for (bool in : {false, true}) {
        for (const Size& size : sizes) {
            const std::vector<std::string> requests = bulk(in, size.length, size.transfers);
            const std::string name = std::string("bulk ") + (in ? "IN " : "OUT ") + size.name;
            figure(&table, runs, name.c_str(), "MB/s",
                   [&](Forwarder f) { return throughput(f, requests, kWindow); });
        }
    }
    {
        std::vector<std::string> both;
        for (int i = 0; i < 3000; ++i) both.push_back(request((uint32_t)i + 1, i % 2 != 0, 65536));
        figure(&table, runs, "bulk OUT+IN 64 KiB at once", "MB/s",
               [&](Forwarder f) { return throughput(f, both, 2 * kWindow); });
    }
    figure(&table, runs, "round trip IN 64 B", "us", round_trip_us);
    figure(&table, runs, "round trip GET_DESCRIPTOR", "us", descriptor_round_trip_us);
    figure(&table, runs, "behind an unanswered one", "us", behind_unanswered_us);
    absolute(&table, runs, "  the same, no TCP_NODELAY", "us", [] { return behind_unanswered_us(Forwarder::relay_with_nagle); });
    absolute(&table, runs, "stop while client streams", "ms", stop_while_streaming_ms);
    figure(&table, runs, "32 relays, OUT 64 KiB", "MB/s", many_at_once);

    std::fflush(stdout);
    std::fputs(table.c_str(), stdout);
    WSACleanup();
    return 0;
}
