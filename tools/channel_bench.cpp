// What the secure channel costs on the host build (the stand-in's Schannel over
// OpenSSL): megabytes of plaintext a second through the layer, each way and by
// each of its interfaces, beside a plain copy of the same bytes in the same
// pieces. The client program's side (an OpenSSL server in the process) seals
// the incoming records once, before the runs, and opens nothing during them,
// so each figure is the channel's work alone. Prints the median and spread
// (min..max) over the runs.
// Pieces of 64 KiB (what one socket read or one write of the relay moves),
// then of 512 bytes (one small PDU per record), an eighth as many bytes.
//   channel_bench [MEBIBYTES [RUNS]]
// With "refusals": the CPU a refused stranger's handshake costs the desktop
// and the stranger, each side's calls timed on the thread's CPU clock.
//   channel_bench refusals [RUNS]
#include "channel/secure_channel.h"
#include "channel/service_certificate.h"
#include "peers/test_certificates.h"
#include "peers/tls_server_peer.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <vector>

namespace {


// Megabytes (10^6 bytes) a second of `bytes` over each run, sorted.
std::vector<double> time_runs(const std::function<bool()>& run, size_t bytes, int runs) {
    std::vector<double> rates;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        if (!run()) {
            std::fprintf(stderr, "channel_bench: a run failed\n");
            std::exit(1);
        }
        const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
        rates.push_back((double)bytes / 1e6 / spent.count());
    }
    std::sort(rates.begin(), rates.end());
    return rates;
}

void print(const char* what, const std::vector<double>& rates) {
    std::printf("%-52s %8.1f MB/s (%.1f .. %.1f over %u runs)\n", what, rates[rates.size() / 2], rates.front(),
                rates.back(), (unsigned)rates.size());
}

// Both sides moved until neither has anything to send.
void handshake(SecureChannel& channel, TlsServerPeer& peer) {
    for (int round = 0; round < 20 && channel.state() == ChannelState::handshaking; ++round) {
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        peer.feed(out, length);
        channel.sent(length);
        peer.step();
        std::vector<uint8_t> back = peer.take_output();
        channel.feed(back.data(), back.size());
        channel.process();
    }
    size_t length = 0;
    const uint8_t* out = channel.pending_output(&length);
    peer.feed(out, length);
    channel.sent(length);
    peer.step();
}

// Every figure for one piece size.
void measure(SecureChannel& channel, TlsServerPeer& peer, size_t piece_size, size_t total, int runs) {
    std::vector<uint8_t> plain(total);
    for (size_t i = 0; i < total; ++i) plain[i] = (uint8_t)(i * 31 + (i >> 12));
    std::vector<uint8_t> piece(piece_size);
    std::vector<uint8_t> sink(piece_size + 65536);
    std::printf("%zu KiB per run, %zu-byte pieces, %s\n", total >> 10, piece_size, channel.description().text().c_str());

    // The peer's records for the incoming figures, sealed once; each run opens
    // them with a channel whose state matches (a fresh one per run would need
    // fresh records), so the runs take turns: one set of records per run.
    std::vector<std::vector<uint8_t>> incoming;
    auto make_incoming = [&](int count) {
        incoming.clear();
        for (int i = 0; i < count; ++i) {
            for (size_t at = 0; at < total; at += piece_size) peer.write(plain.data() + at, std::min(piece_size, total - at));
            incoming.push_back(peer.take_output());
        }
    };

    // Plain: the same bytes copied in the same pieces, in and out.
    print("plain copy (baseline)", time_runs(
                                        [&] {
                                            for (size_t at = 0; at < total; at += piece_size) {
                                                size_t n = std::min(piece_size, total - at);
                                                std::memcpy(piece.data(), plain.data() + at, n);
                                                std::memcpy(sink.data(), piece.data(), n);
                                            }
                                            return sink[0] == plain[total - piece_size];
                                        },
                                        total, runs));

    make_incoming(runs);
    int set = 0;
    print("in:  feed, process, read_plaintext",
          time_runs(
              [&] {
                  const std::vector<uint8_t>& records = incoming[(size_t)set++];
                  size_t at = 0, got = 0;
                  while (at < records.size()) {
                      at += channel.feed(records.data() + at, std::min(piece_size, records.size() - at));
                      if (channel.process() != 0) return false;
                      got += channel.read_plaintext(sink.data(), sink.size());
                  }
                  while (channel.plaintext_available() > 0) got += channel.read_plaintext(sink.data(), sink.size());
                  return got == total;
              },
              total, runs));

    make_incoming(runs);
    set = 0;
    print("in:  open_in_place (the relay's way)",
          time_runs(
              [&] {
                  const std::vector<uint8_t>& records = incoming[(size_t)set++];
                  size_t at = 0, held = 0, got = 0;
                  while (at < records.size() || held > 0) {
                      size_t n = std::min(sink.size() - held, records.size() - at);
                      std::memcpy(sink.data() + held, records.data() + at, n);  // the socket's read
                      at += n;
                      OpenedRecords opened;
                      if (channel.open_in_place(sink.data(), held + n, &opened) != 0) return false;
                      got += opened.plaintext;
                      held = held + n - opened.consumed;
                      std::memmove(sink.data(), sink.data() + opened.consumed, held);
                      if (n == 0 && opened.consumed == 0) return false;
                  }
                  return got == total;
              },
              total, runs));

    print("out: write_plaintext, pending_output, sent",
          time_runs(
              [&] {
                  for (size_t at = 0; at < total; at += piece_size) {
                      if (channel.write_plaintext(plain.data() + at, std::min(piece_size, total - at)) != 0) return false;
                      size_t length = 0;
                      channel.pending_output(&length);
                      channel.sent(length);
                  }
                  return true;
              },
              total, runs));

    std::vector<uint8_t> sealed(channel.sealed_size(piece_size));
    print("out: seal into the caller's buffer (the relay's way)",
          time_runs(
              [&] {
                  for (size_t at = 0; at < total; at += piece_size) {
                      size_t written = 0;
                      if (channel.seal(plain.data() + at, std::min(piece_size, total - at), sealed.data(), sealed.size(),
                                       &written) != 0)
                          return false;
                  }
                  return true;
              },
              total, runs));
}

}  // namespace

// CPU seconds of the calling thread.
double thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

// What a refused stranger costs: handshakes of a peer whose certificate the
// pins do not accept, the desktop's CPU (its channel's calls, the signature
// included) and the stranger's (its TLS server's), in milliseconds per
// handshake, median and spread over the runs of `count` handshakes each.
void measure_refusals(const std::shared_ptr<ChannelCredential>& credential, const TlsServerPeer::Settings& stranger,
                      const char* what, int count, int runs) {
    const TestPki& pki = test_pki();
    std::vector<double> desktop_ms, stranger_ms;
    for (int run = 0; run < runs; ++run) {
        double desktop = 0, peer_side = 0;
        for (int i = 0; i < count; ++i) {
            TlsServerPeer peer(stranger);  // its setup is the stranger's once, not per handshake
            SecureChannel channel;
            double at = thread_cpu();
            channel.start(credential, {CertificatePin{PinKind::certificate, pki.client.sha256, {}}});
            desktop += thread_cpu() - at;
            for (int round = 0; round < 20 && channel.state() == ChannelState::handshaking; ++round) {
                size_t length = 0;
                const uint8_t* out = channel.pending_output(&length);
                at = thread_cpu();
                peer.feed(out, length);
                peer.step();
                std::vector<uint8_t> back = peer.take_output();
                peer_side += thread_cpu() - at;
                channel.sent(length);
                at = thread_cpu();
                channel.feed(back.data(), back.size());
                channel.process();
                desktop += thread_cpu() - at;
                if (back.empty()) break;
            }
            if (channel.state() != ChannelState::failed) {
                std::fprintf(stderr, "channel_bench: a stranger was not refused\n");
                std::exit(1);
            }
        }
        desktop_ms.push_back(desktop * 1000 / count);
        stranger_ms.push_back(peer_side * 1000 / count);
    }
    std::sort(desktop_ms.begin(), desktop_ms.end());
    std::sort(stranger_ms.begin(), stranger_ms.end());
    std::printf("%-40s desktop %.3f ms (%.3f .. %.3f), stranger %.3f ms (%.3f .. %.3f) a handshake, %d runs of %d\n",
                what, desktop_ms[desktop_ms.size() / 2], desktop_ms.front(), desktop_ms.back(),
                stranger_ms[stranger_ms.size() / 2], stranger_ms.front(), stranger_ms.back(), runs, count);
}

int main(int argc, char** argv) {
    const bool refusals = argc > 1 && std::strcmp(argv[1], "refusals") == 0;
    const size_t mebibytes = argc > 1 && !refusals ? (size_t)std::atoi(argv[1]) : 64;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 7;
    if (mebibytes == 0 || runs <= 0) {
        std::fprintf(stderr, "Use: channel_bench [MEBIBYTES [RUNS]] | channel_bench refusals [RUNS]\n");
        return 2;
    }
    const TestPki& pki = test_pki();
    PCCERT_CONTEXT certificate = nullptr;
    std::shared_ptr<ChannelCredential> credential;
    SECURITY_STATUS status = 0;
    if (!standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem) ||
        find_service_certificate(pki.desktop.sha1, &certificate) != ServiceCertificateLookup::found ||
        ChannelCredential::acquire(certificate, &credential, &status) != 0) {
        std::fprintf(stderr, "channel_bench: no credential\n");
        return 1;
    }
    if (argc > 1 && std::strcmp(argv[1], "refusals") == 0) {
        TlsServerPeer::Settings stranger;
        stranger.certificate = pki.stranger;  // an EC key: the stranger's cheapest allowed suite
        measure_refusals(credential, stranger, "a stranger, ECDHE-ECDSA with AES-GCM", 50, runs);
        stranger.certificate = pki.desktop;  // an RSA key
        stranger.ciphers = "AES128-SHA:AES128-GCM-SHA256";  // static RSA: no suite in common
        measure_refusals(credential, stranger, "a stranger offering static RSA only", 50, runs);
        return 0;
    }
    TlsServerPeer::Settings settings;
    settings.certificate = pki.client;
    settings.chain = {pki.ca};
    TlsServerPeer peer(settings);
    SecureChannel channel;
    if (channel.start(credential, {CertificatePin{PinKind::issuer, pki.ca.sha256, {}}}) != 0) return 1;
    handshake(channel, peer);
    if (channel.state() != ChannelState::open) {
        std::fprintf(stderr, "channel_bench: the handshake failed\n");
        return 1;
    }
    measure(channel, peer, 65536, mebibytes << 20, runs);
    measure(channel, peer, 512, mebibytes << 17, runs);
    return 0;
}