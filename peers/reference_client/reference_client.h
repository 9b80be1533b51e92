// nxr-client: the client machine's side for a person at a console. It connects
// to a service, announces one emulated USB device, answers the device-list and
// import requests with it and then serves the device's USB traffic from a
// UsbDeviceEmulator, one line per exchange, until the service closes the
// connection or the user interrupts.
//
// With --tls-cert and --tls-key it secures the connection with TLS (see
// secured_channel.h); without them it is plain USB/IP, as the service speaks
// it unencrypted.
//
// The program logic lives here, apart from main(), so that a test can run it
// in-process and read its lines.
#pragma once

#include "peers/emulated_client.h"
#include "peers/reference_client/secured_channel.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace peers::reference_client {

// Exit statuses (--help lists them).
constexpr int kExitOk = 0;           // the service closed the connection after asking for the device list,
                                     // or the user interrupted
constexpr int kExitFailed = 1;       // the connection could not be secured, or the conversation went wrong
constexpr int kExitUsage = 2;        // bad command line
constexpr int kExitRefused = 3;      // the service ended the connection before asking for a device list
                                     // (a TLS alert, a close), or it requires TLS of a plain client
constexpr int kExitUnreachable = 4;  // a name did not resolve, or the connection could not be made

struct Options {
    std::string host = "127.0.0.1";
    unsigned short port = peers::kServicePort;
    std::string bus_id = "1-1";
    uint32_t bus_number = 1;
    uint32_t device_number = 2;
    // The emulated device as the device list and the import reply declare it.
    uint16_t vendor_id = 0x1234;
    uint16_t product_id = 0x5678;
    peers::ClassTriple device_class{0, 0, 0};
    std::vector<peers::ClassTriple> interfaces;  // empty: one vendor-specific interface (ff/00/00)
    // What its descriptors present instead, where set (a lying device).
    std::optional<uint16_t> presented_vendor_id;
    std::optional<uint16_t> presented_product_id;
    std::optional<peers::ClassTriple> presented_device_class;
    std::vector<peers::ClassTriple> presented_interfaces;  // empty: as declared
    // --bulk sink-source: bulk OUT takes and drops everything, bulk IN gives all
    // it is asked for (to measure a relay one way); default the loopback.
    peers::BulkMode bulk = peers::BulkMode::loopback;
    bool help = false;
    bool version = false;  // --version
    // --listen PORT: serve the device as a standard USB/IP server instead (0: not).
    unsigned short listen_port = 0;
    // --forward HOST[:PORT]: share the device of this USB/IP server instead (empty: not).
    std::string server_host;
    unsigned short server_port = 3240;
    // --tls-cert, --tls-key, and --tls-service-sha256 or --tls-ca with
    // --tls-service-name: the connection to the service secured (no
    // certificate: plain). The handshake's bound is not on the command line.
    TlsSettings tls;

    bool uses_tls() const { return !tls.certificate_file.empty(); }
};

// Reads the command line (argv[0] is the program). False with *error set when
// it is not understood.
bool parse_options(const std::vector<std::string>& arguments, Options* options, std::string* error);
// The text --help prints.
std::string usage_text();
// The emulated device the options describe.
peers::EmulatorOptions device_options(const Options& options);
// "CC/SS/PP" in hexadecimal, as the options take it.
std::string triple_text(const peers::ClassTriple& triple);

// Where the lines go, one call per line, without its line end. Calls never
// overlap.
using LineSink = std::function<void(const std::string& line)>;

// What one exchange looks like on the console, on one line: what the service
// sent ("<- ...") and, two spaces after it, what went back ("-> ...", or
// "!! ..." when the request got no answer). `device` is the emulated device,
// for the endpoint types and the device list.
std::string exchange_line(const peers::ClientExchange& exchange,
                          const peers::UsbDeviceEmulator& device, const std::string& bus_id,
                          uint32_t bus_number, uint32_t device_number);

// Runs the client with these options until the service closes the connection,
// the conversation fails or `interrupted` becomes true (polled a few times a
// second). Windows Sockets are started by the caller. Returns the exit status.
int run(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted);

// The whole program: the command line, --help, --version (which prints
// "nxr-client VERSION"), then run(). Errors about the command line go to
// `err`, everything else to `out`.
int client_main(const std::vector<std::string>& arguments, const LineSink& out, const LineSink& err,
                const std::atomic<bool>& interrupted, const std::string& version = "(version unknown)");

}  // namespace peers::reference_client
