#include "peers/reference_client/reference_client.h"

#include "peers/reference_client/forward_bridge.h"
#include "peers/reference_client/peer_socket.h"
#include "peers/reference_client/service_refusal.h"
#include "peers/reference_client/service_route.h"
#include "peers/reference_client/standard_server.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

namespace peers::reference_client {

using peers::ClientExchange;
using peers::EmulatedClient;
using peers::PduExchange;
using peers::UsbDeviceEmulator;

namespace {

// How often the main loop looks at the interruption flag.
constexpr DWORD kPollMs = 100;
// Between what the service sent and what went back, on an exchange's line.
constexpr const char* kBetween = "  ";

std::string hex(unsigned value, int digits) {
    char text[16];
    std::snprintf(text, sizeof text, "%0*x", digits, value);
    return text;
}

// "1 thing" or "N things".
std::string count_of(uint64_t count, const char* singular, const char* plural) {
    return std::to_string(count) + " " + (count == 1 ? singular : plural);
}

// ---- the command line ----------------------------------------------------------

// A whole number in `base` from 0 to `max`; false for anything else.
bool parse_number(const std::string& text, int base, unsigned long max, unsigned long* value) {
    std::string digits = text;
    if (base == 16 && digits.size() > 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X'))
        digits = digits.substr(2);
    if (digits.empty()) return false;
    for (char c : digits) {
        const bool ok = base == 16 ? std::strchr("0123456789abcdefABCDEF", c) != nullptr : (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    if (digits.size() > 10) return false;  // far beyond every maximum here
    errno = 0;
    *value = std::strtoul(digits.c_str(), nullptr, base);
    return errno == 0 && *value <= max;
}

// "CC/SS/PP": three hexadecimal bytes of one or two digits each.
bool parse_triple(const std::string& text, peers::ClassTriple* triple) {
    uint8_t bytes[3] = {};
    size_t at = 0;
    for (int i = 0; i < 3; ++i) {
        const size_t slash = i < 2 ? text.find('/', at) : text.size();
        if (slash == std::string::npos) return false;
        const std::string part = text.substr(at, slash - at);
        unsigned long value = 0;
        if (part.size() > 2 || part.compare(0, 2, "0x") == 0 || !parse_number(part, 16, 0xff, &value)) return false;
        bytes[i] = static_cast<uint8_t>(value);
        at = slash + 1;
    }
    *triple = peers::ClassTriple{bytes[0], bytes[1], bytes[2]};
    return true;
}

// A SHA-256 as 64 hexadecimal digits, colons allowed between them (as openssl
// x509 -fingerprint prints it); lowercase without colons in *digest.
bool parse_sha256(const std::string& text, std::string* digest) {
    std::string digits;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == ':' && i % 3 == 2) continue;
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
        digits += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    if (digits.size() != 64) return false;
    *digest = digits;
    return true;
}

// A DNS name as the service's certificate carries it: labels of letters,
// digits and '-', separated by dots.
bool is_dns_name(const std::string& name) {
    if (name.empty() || name.size() > 253 || name.front() == '.' || name.back() == '.') return false;
    for (size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (c == '.' && name[i - 1] != '.');
        if (!ok) return false;
    }
    return true;
}

// The rules between the TLS options; false with *error.
bool check_tls_options(const Options& options, std::string* error) {
    const TlsSettings& tls = options.tls;
    const bool any = !tls.certificate_file.empty() || !tls.key_file.empty() || !tls.service_sha256.empty() ||
                     !tls.ca_file.empty() || !tls.service_name.empty();
    if (!any) return true;
    if (!tls_available()) {
        *error = "this build of nxr-client has no TLS (the Linux build has): no --tls option";
        return false;
    }
    if (options.listen_port != 0) {
        *error = "--listen serves plain USB/IP: it takes no --tls option";
        return false;
    }
    if (tls.certificate_file.empty() || tls.key_file.empty()) {
        *error = "TLS needs this machine's certificate and key: --tls-cert FILE and --tls-key FILE";
        return false;
    }
    if (!tls.service_sha256.empty() && !tls.ca_file.empty()) {
        *error = "--tls-service-sha256 and --tls-ca cannot be used together";
        return false;
    }
    if (tls.service_sha256.empty() && tls.ca_file.empty()) {
        *error = "TLS needs the service's certificate checked: --tls-service-sha256 HEX, or --tls-ca FILE with "
                 "--tls-service-name NAME";
        return false;
    }
    if (!tls.ca_file.empty() && tls.service_name.empty()) {
        *error = "--tls-ca needs --tls-service-name NAME: the name the service's certificate must carry";
        return false;
    }
    if (tls.ca_file.empty() && !tls.service_name.empty()) {
        *error = "--tls-service-name goes with --tls-ca";
        return false;
    }
    return true;
}

// ---- lines -------------------------------------------------------------------------

// The transfer type of each endpoint of the device (address with direction bit),
// from its configuration descriptor.
std::map<uint8_t, uint8_t> endpoint_types(const UsbDeviceEmulator& device) {
    std::map<uint8_t, uint8_t> types;
    const std::string& descriptor = device.configuration_descriptor();
    DescriptorWalk walk(reinterpret_cast<const uint8_t*>(descriptor.data()), descriptor.size(), descriptor.size());
    DescriptorAt one;
    EndpointDescriptorFields endpoint;
    while (walk.next(&one) == DescriptorStep::descriptor) {
        if (one.type == kEndpointDescriptorType && decode_endpoint_descriptor(one, &endpoint))
            types[endpoint.address] = static_cast<uint8_t>(endpoint.attributes & 0x03);
    }
    return types;
}

const char* transfer_type_name(uint8_t type) {
    switch (type) {
        case 0: return "control";
        case 1: return "isochronous";
        case 2: return "bulk";
        default: return "interrupt";
    }
}

std::string descriptor_name(uint8_t type, uint8_t index) {
    switch (type) {
        case 1: return "device";
        case 2: return "configuration " + std::to_string(index);
        case 3: return "string " + std::to_string(index);
        case 4: return "interface " + std::to_string(index);
        case 5: return "endpoint " + std::to_string(index);
        case 6: return "device qualifier";
        case 7: return "other speed configuration " + std::to_string(index);
        case 15: return "BOS";
        default: return "type 0x" + hex(type, 2) + " index " + std::to_string(index);
    }
}

// The control request a setup packet makes, as "GET_DESCRIPTOR(device)".
std::string control_request(const uint8_t setup[8]) {
    const uint8_t request_type = setup[0];
    const uint8_t request = setup[1];
    const uint16_t value = static_cast<uint16_t>(setup[2] | (setup[3] << 8));
    const uint16_t index = static_cast<uint16_t>(setup[4] | (setup[5] << 8));
    const unsigned kind = (request_type >> 5) & 0x03;
    const unsigned recipient = request_type & 0x1f;
    if (kind != 0) {
        const char* kinds[] = {"standard", "class", "vendor", "reserved"};
        return std::string(kinds[kind]) + " request 0x" + hex(request, 2) + " (value 0x" + hex(value, 4) +
               ", index 0x" + hex(index, 4) + ")";
    }
    std::string target;
    switch (recipient) {
        case 0: target = "device"; break;
        case 1: target = "interface " + std::to_string(index); break;
        case 2: target = "endpoint 0x" + hex(index & 0xff, 2); break;
        default: target = "recipient " + std::to_string(recipient); break;
    }
    switch (request) {
        case 0: return "GET_STATUS(" + target + ")";
        case 1: return "CLEAR_FEATURE(" + target + ", feature " + std::to_string(value) + ")";
        case 3: return "SET_FEATURE(" + target + ", feature " + std::to_string(value) + ")";
        case 5: return "SET_ADDRESS(" + std::to_string(value) + ")";
        case 6: return "GET_DESCRIPTOR(" + descriptor_name(static_cast<uint8_t>(value >> 8), value & 0xff) + ")";
        case 7: return "SET_DESCRIPTOR(" + descriptor_name(static_cast<uint8_t>(value >> 8), value & 0xff) + ")";
        case 8: return "GET_CONFIGURATION";
        case 9: return "SET_CONFIGURATION(" + std::to_string(value) + ")";
        case 10: return "GET_INTERFACE(" + std::to_string(index) + ")";
        case 11: return "SET_INTERFACE(" + std::to_string(index) + ", alternate " + std::to_string(value) + ")";
        case 12: return "SYNCH_FRAME(endpoint 0x" + hex(index & 0xff, 2) + ")";
        default: return "standard request 0x" + hex(request, 2);
    }
}

// What the service asked for: "<- submit #N ep E DIR what, L bytes".
std::string submit_text(const PduExchange& pdu, const UsbDeviceEmulator& device) {
    const bool in = pdu.direction != 0;
    std::string text = "<- submit #" + std::to_string(pdu.sequence_number) + " ep " + std::to_string(pdu.endpoint) +
                       (in ? " IN " : " OUT ");
    if (pdu.endpoint == 0) {
        text += control_request(pdu.setup);
    } else {
        const auto types = endpoint_types(device);
        const auto found = types.find(static_cast<uint8_t>((pdu.endpoint & 0x0f) | (in ? 0x80 : 0)));
        text += found != types.end() ? transfer_type_name(found->second) : "(no such endpoint)";
    }
    if (pdu.packet_count != 0) text += " " + count_of(pdu.packet_count, "packet", "packets") + ",";
    return text + " " + count_of(pdu.requested_length, "byte", "bytes");
}

// What went back for it: "-> reply status S, L bytes", or "!! not answered: why".
std::string reply_text(const PduExchange& pdu) {
    if (!pdu.ok()) return std::string("!! not answered: ") + peers::pdu_error_text(pdu.error);
    if (pdu.held) return "-> held until unlinked";
    std::string text = "-> reply status " + std::to_string(pdu.status);
    if (pdu.status == peers::kStatusStall) text += " (stall)";
    text += ", " + count_of(pdu.actual_length, "byte", "bytes");
    if (pdu.status == 0 && pdu.packet_count != 0) text += " in " + count_of(pdu.packet_count, "packet", "packets");
    return text;
}

std::string bus_id_text(const DeviceRecord& record) {
    return std::string(record.bus_id, strnlen(record.bus_id, sizeof record.bus_id));
}

// What the descriptors of a lying device present: "VID:PID, device class
// CC/SS/PP, N interfaces class CC/SS/PP, ...".
std::string presented_text(const UsbDeviceEmulator& device) {
    const auto* d = reinterpret_cast<const unsigned char*>(device.device_descriptor().data());
    const std::string& configuration = device.configuration_descriptor();
    std::string interfaces;
    size_t count = 0;
    for (size_t at = 0; at + 9 <= configuration.size(); at += static_cast<unsigned char>(configuration[at])) {
        if (configuration[at] == 0) break;
        if (configuration[at + 1] != 4) continue;  // not an interface descriptor
        const auto* i = reinterpret_cast<const unsigned char*>(configuration.data()) + at;
        interfaces += (interfaces.empty() ? " class " : ", ") + triple_text({i[5], i[6], i[7]});
        ++count;
    }
    return hex(d[8] | (d[9] << 8), 4) + ":" + hex(d[10] | (d[11] << 8), 4) + ", device class " +
           triple_text({d[4], d[5], d[6]}) + ", " + count_of(count, "interface", "interfaces") + interfaces;
}

// What the client has answered so far.
struct Tally {
    uint64_t device_lists = 0;
    uint64_t imports = 0;
    uint64_t submits = 0;
    uint64_t stalls = 0;

    void add(const ClientExchange& exchange) {
        switch (exchange.kind) {
            case ClientExchange::Kind::device_list: ++device_lists; break;
            case ClientExchange::Kind::import: ++imports; break;
            case ClientExchange::Kind::pdu:
                if (!exchange.pdu.ok()) break;
                ++submits;
                if (exchange.pdu.status != 0) ++stalls;
                break;
        }
    }
    std::string text() const {
        std::string out = "answered " + count_of(device_lists, "device-list request", "device-list requests") + ", " +
                          count_of(imports, "import request", "import requests") + " and " +
                          count_of(submits, "submit", "submits");
        if (stalls != 0) out += " (" + std::to_string(stalls) + " stalled)";
        return out;
    }
};

}  // namespace

bool parse_options(const std::vector<std::string>& arguments, Options* options, std::string* error) {
    *options = Options();
    bool described_device = false;  // an option that describes the emulated device was given
    for (size_t i = 1; i < arguments.size(); ++i) {
        std::string name = arguments[i];
        std::string value;
        bool has_value = false;
        const size_t equals = name.find('=');
        if (name.compare(0, 2, "--") == 0 && equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
            has_value = true;
        }
        if (name == "-h" || name == "--help" || name == "--version") {
            if (has_value) {
                *error = name + " takes no value";
                return false;
            }
            (name == "--version" ? options->version : options->help) = true;
            continue;
        }
        const char* const known[] = {"--host",         "--port",
                                     "--bus-id",       "--bus",
                                     "--device",       "--vendor",
                                     "--product",      "--device-class",
                                     "--interface",    "--present-vendor",
                                     "--present-product", "--present-device-class",
                                     "--present-interface", "--listen",
                                     "--forward",      "--tls-cert",
                                     "--tls-key",      "--tls-service-sha256",
                                     "--tls-ca",       "--tls-service-name",
                                     "--bulk"};
        bool is_known = false;
        for (const char* k : known) is_known = is_known || name == k;
        if (!is_known) {
            *error = "unknown option '" + arguments[i] + "'";
            return false;
        }
        if (!has_value) {
            if (i + 1 >= arguments.size()) {
                *error = name + " needs a value";
                return false;
            }
            value = arguments[++i];
        }

        unsigned long number = 0;
        if (name == "--host") {
            if (value.empty()) {
                *error = "--host needs an address";
                return false;
            }
            options->host = value;
        } else if (name == "--port" || name == "--listen") {
            if (!parse_number(value, 10, 65535, &number) || number == 0) {
                *error = name + " takes a number from 1 to 65535, not '" + value + "'";
                return false;
            }
            (name == "--port" ? options->port : options->listen_port) = static_cast<unsigned short>(number);
        } else if (name == "--forward") {
            if (!parse_host_port(value, kStandardServerPort, &options->server_host, &options->server_port)) {
                *error = "--forward takes HOST or HOST:N (a port N from 1 to 65535), not '" + value + "'";
                return false;
            }
        } else if (name == "--tls-cert" || name == "--tls-key" || name == "--tls-ca") {
            if (value.empty()) {
                *error = name + " needs a file";
                return false;
            }
            (name == "--tls-cert" ? options->tls.certificate_file
                                  : name == "--tls-key" ? options->tls.key_file : options->tls.ca_file) = value;
        } else if (name == "--tls-service-sha256") {
            if (!parse_sha256(value, &options->tls.service_sha256)) {
                *error = "--tls-service-sha256 takes the SHA-256 of the service's certificate, 64 hexadecimal "
                         "digits (colons allowed), not '" + value + "'";
                return false;
            }
        } else if (name == "--tls-service-name") {
            if (!is_dns_name(value)) {
                *error = "--tls-service-name takes a DNS name (letters, digits, '-' and dots), not '" + value + "'";
                return false;
            }
            options->tls.service_name = value;
        } else if (name == "--bulk") {
            if (value != "loopback" && value != "sink-source") {
                *error = "--bulk takes loopback or sink-source, not '" + value + "'";
                return false;
            }
            options->bulk = value == "loopback" ? peers::BulkMode::loopback : peers::BulkMode::sink_and_source;
            described_device = true;
        } else if (name == "--bus-id") {
            // The record's field holds the text and its terminating NUL.
            bool printable = !value.empty() && value.size() < kBusIdLength;
            for (char c : value) printable = printable && c > ' ' && c < 0x7f;
            if (!printable) {
                *error = "--bus-id takes 1 to 31 visible ASCII characters, not '" + value + "'";
                return false;
            }
            options->bus_id = value;
        } else if (name == "--bus" || name == "--device") {
            if (!parse_number(value, 10, 65535, &number)) {
                *error = name + " takes a number from 0 to 65535, not '" + value + "'";
                return false;
            }
            (name == "--bus" ? options->bus_number : options->device_number) = static_cast<uint32_t>(number);
        } else if (name == "--device-class" || name == "--interface" || name == "--present-device-class" ||
                   name == "--present-interface") {
            peers::ClassTriple triple{0, 0, 0};
            if (!parse_triple(value, &triple)) {
                *error = name + " takes CLASS/SUBCLASS/PROTOCOL in hexadecimal (like 03/01/01), not '" + value + "'";
                return false;
            }
            if (name == "--device-class") {
                options->device_class = triple;
            } else if (name == "--present-device-class") {
                options->presented_device_class = triple;
            } else {
                auto& list = name == "--interface" ? options->interfaces : options->presented_interfaces;
                if (list.size() == peers::kEmulatorMaxInterfaces) {
                    *error = "at most " + std::to_string(peers::kEmulatorMaxInterfaces) + " " + name +
                             " options";
                    return false;
                }
                list.push_back(triple);
            }
            described_device = true;
        } else {  // --vendor, --product, --present-vendor, --present-product
            if (!parse_number(value, 16, 0xffff, &number)) {
                *error = name + " takes a hexadecimal ID from 0 to ffff, not '" + value + "'";
                return false;
            }
            const uint16_t id = static_cast<uint16_t>(number);
            if (name == "--vendor") options->vendor_id = id;
            if (name == "--product") options->product_id = id;
            if (name == "--present-vendor") options->presented_vendor_id = id;
            if (name == "--present-product") options->presented_product_id = id;
            described_device = true;
        }
    }
    if (options->listen_port != 0 && !options->server_host.empty()) {
        *error = "--listen and --forward cannot be used together";
        return false;
    }
    if (described_device && !options->server_host.empty()) {
        *error = "--forward shares the server's own device: it takes no option that describes the device";
        return false;
    }
    return check_tls_options(*options, error);
}

peers::EmulatorOptions device_options(const Options& options) {
    peers::EmulatorOptions device;
    device.vendor_id = options.vendor_id;
    device.product_id = options.product_id;
    device.device_class = options.device_class;
    if (!options.interfaces.empty()) device.interfaces = options.interfaces;
    device.presented_vendor_id = options.presented_vendor_id;
    device.presented_product_id = options.presented_product_id;
    device.presented_device_class = options.presented_device_class;
    if (!options.presented_interfaces.empty()) device.presented_interfaces = options.presented_interfaces;
    device.bulk = options.bulk;
    return device;
}

std::string triple_text(const peers::ClassTriple& triple) {
    return hex(triple.class_code, 2) + "/" + hex(triple.subclass, 2) + "/" + hex(triple.protocol, 2);
}

std::string usage_text() {
    return "Use: nxr-client [options]\n"
           "\n"
           "Plays the user's machine for an nxrservice: connects to the service, announces one\n"
           "emulated USB device, answers the service's device-list and import requests with it,\n"
           "then serves the device's USB requests. Prints one line per exchange, what the service\n"
           "sent and what went back: \"<- request  -> answer\" (\"!!\" instead of \"->\" when a\n"
           "request could not be answered). Runs until the service closes the connection or\n"
           "Ctrl-C, then prints a summary line, which ends with how the connection was secured.\n"
           "\n"
           "Options (also as --option=value):\n"
           "  --host HOST    the service's address: a dotted IPv4 address or a host name;\n"
           "                 default 127.0.0.1\n"
           "  --port N       the service's TCP port, 1 to 65535; default 9527\n"
           "  --bus-id ID    the bus identifier the device is announced under, 1 to 31 visible\n"
           "                 ASCII characters; default 1-1\n"
           "  --bus N        the device's bus number, 0 to 65535; default 1\n"
           "  --device N     the device's number on its bus, 0 to 65535; default 2\n"
           "                 (the service addresses the device as (bus << 16) | device)\n"
           "  --vendor HEX   the device's vendor ID, 0 to ffff; default 1234\n"
           "  --product HEX  the device's product ID, 0 to ffff; default 5678\n"
           "  --device-class CC/SS/PP\n"
           "                 the device's own class, subclass and protocol in hexadecimal;\n"
           "                 default 00/00/00 (each interface tells its own)\n"
           "  --interface CC/SS/PP\n"
           "                 an interface of this class, subclass and protocol; once per\n"
           "                 interface, in order (the first has the endpoints below, the\n"
           "                 others none); default one interface ff/00/00\n"
           "  --present-vendor HEX, --present-product HEX, --present-device-class CC/SS/PP,\n"
           "  --present-interface CC/SS/PP\n"
           "                 a lying device: its descriptors (what GET_DESCRIPTOR returns)\n"
           "                 present these instead, while the device list and the import\n"
           "                 reply declare the values above; --present-interface once per\n"
           "                 interface replaces the whole list; to try a policy by hand\n"
           "  --bulk MODE    what the bulk endpoints do: loopback (default: OUT 0x02 queues\n"
           "                 data that IN 0x81 gives back) or sink-source (OUT takes and drops\n"
           "                 everything, IN gives all it is asked for, a fixed pattern: to\n"
           "                 measure a relay's throughput one way)\n"
           "  --listen PORT  serve the device as a standard USB/IP server on TCP port PORT\n"
           "                 instead (one connection per exchange, standard replies; the\n"
           "                 device also has an interrupt IN endpoint 0x84 whose requests\n"
           "                 wait until they are unlinked); runs until Ctrl-C\n"
           "  --forward HOST[:PORT]\n"
           "                 share the device --bus-id of the USB/IP server at HOST (port\n"
           "                 3240 by default) through the service instead of an emulated one\n"
           "  --tls-cert FILE, --tls-key FILE\n"
           "                 secure the connection to the service with TLS (1.2 or 1.3):\n"
           "                 this machine's certificate, then its CA's (PEM: the chain file,\n"
           "                 like make_test_certificates.sh's client-chain.pem; a service\n"
           "                 that pins the CA, issuer-sha256=, needs it sent), and its\n"
           "                 private key (PEM, without a pass phrase). The client still\n"
           "                 connects, and plays the TLS server; the service is the TLS\n"
           "                 client and must present a certificate that one of the two\n"
           "                 options below accepts, or it gets nothing. Also with --forward,\n"
           "                 not with --listen. Only the Linux build has TLS\n"
           "  --tls-service-sha256 HEX\n"
           "                 accept only the service's certificate with this SHA-256 (of its\n"
           "                 DER form): 64 hexadecimal digits, colons allowed\n"
           "  --tls-ca FILE, --tls-service-name NAME\n"
           "                 or accept a certificate for Client Authentication issued under\n"
           "                 the CA certificates in FILE (PEM; not the system's), with the\n"
           "                 DNS name NAME among its subject alternative names\n"
           "  -h, --help     this text\n"
           "  --version      the version: nxr-client VERSION\n"
           "\n"
           "The device: USB 2.0, high speed, one configuration with one vendor-specific interface\n"
           "(class ff) unless --interface says otherwise: bulk OUT 0x02 queues data that bulk IN\n"
           "0x81 gives back, isochronous IN 0x83 sends a counting pattern; unsupported requests\n"
           "stall (status -32). For example, a memory stick that also declares a keyboard:\n"
           "  nxr-client --interface 08/06/50 --interface 03/01/01\n"
           "and one that declares a vendor-specific interface and presents a keyboard:\n"
           "  nxr-client --interface ff/00/00 --present-interface 03/01/01\n"
           "and the default device over TLS to a desktop whose certificate chains to ca.pem:\n"
           "  nxr-client --host desktop.example.test --tls-cert client-chain.pem\n"
           "             --tls-key client.key --tls-ca ca.pem --tls-service-name desktop.example.test\n"
           "\n"
           "Exit status:\n"
           "  0  the service closed the connection after asking for the device list, or\n"
           "     the user interrupted\n"
           "  1  the connection could not be secured, or the conversation went wrong\n"
           "  2  a command line that is not understood\n"
           "  3  refused: the service ended the connection before asking for a device list\n"
           "     (the desktop's event 2000 names the reason), or it requires TLS\n"
           "  4  unreachable: a host name did not resolve, or the connection could not be made\n";
}

std::string exchange_line(const ClientExchange& exchange, const UsbDeviceEmulator& device, const std::string& bus_id,
                          uint32_t bus_number, uint32_t device_number) {
    const DeviceRecord record =
        device.device_record(peers::make_device(bus_id, bus_number, device_number, 1));
    switch (exchange.kind) {
        case ClientExchange::Kind::device_list: {
            std::string device_class;
            const peers::ClassTriple own{record.device_class, record.device_subclass, record.device_protocol};
            if (own.class_code != 0 || own.subclass != 0 || own.protocol != 0)
                device_class = ", device class " + triple_text(own);
            std::string interfaces;
            for (const InterfaceRecord& one : device.interface_records())
                interfaces += (interfaces.empty() ? " class " : ", ") +
                              triple_text({one.interface_class, one.interface_subclass, one.interface_protocol});
            return "<- device-list request" + std::string(kBetween) + "-> device list: 1 device (" +
                   bus_id_text(record) + " " + hex(record.vendor_id, 4) + ":" + hex(record.product_id, 4) +
                   device_class + ", " + count_of(record.interface_count, "interface", "interfaces") + interfaces +
                   ")";
        }
        case ClientExchange::Kind::import:
            return "<- import request" + std::string(kBetween) + "-> import reply " + bus_id_text(record) + " (bus " +
                   std::to_string(record.bus_number) + ", device " + std::to_string(record.device_number) + ")";
        case ClientExchange::Kind::pdu: break;
    }
    return submit_text(exchange.pdu, device) + kBetween + reply_text(exchange.pdu);
}

int run(const Options& options, const LineSink& out, const std::atomic<bool>& interrupted) {
    UsbDeviceEmulator device(device_options(options));
    std::mutex lines_mutex;  // one line at a time; and the tally
    Tally tally;
    auto summary = [&](const std::string& how, const EmulatedClient::Counters& counters, const std::string& secured) {
        out("summary: " + how + "; " + tally.text() + "; " + std::to_string(counters.bytes_received) +
            " bytes received, " + std::to_string(counters.bytes_sent) + " bytes sent; " + secured);
    };

    out("connecting to " + options.host + ":" + std::to_string(options.port) + " with device " + options.bus_id +
        " (bus " + std::to_string(options.bus_number) + ", device " + std::to_string(options.device_number) + ", " +
        hex(options.vendor_id, 4) + ":" + hex(options.product_id, 4) + ")");
    if (device.presents_otherwise()) out("presenting otherwise: " + presented_text(device));
    SecuredChannel channel;  // outlives the client: its connection is the channel's local end
    ServiceRoute route;
    std::string failure;
    if (!route_to_service(options, &channel, out, &route, &failure)) {
        out("error: " + failure);
        summary(route.failed_status == kExitRefused ? "refused by the service" : "failed", EmulatedClient::Counters(),
                route.secured);
        return route.failed_status;
    }

    EmulatedClient client(device, options.bus_id, route.port, options.bus_number, options.device_number);
    client.set_host(route.host);
    client.set_exchange_callback([&](const ClientExchange& exchange) {
        std::lock_guard<std::mutex> guard(lines_mutex);
        tally.add(exchange);
        out(exchange_line(exchange, device, options.bus_id, options.bus_number, options.device_number));
    });
    {
        // Held across start(): the serving thread's first line waits for the announcement's.
        std::lock_guard<std::mutex> guard(lines_mutex);
        if (client.start()) out("-> announced " + options.bus_id);
    }

    bool user_interrupted = false;
    while (!client.wait_ended(kPollMs)) {
        if (interrupted.load()) {
            user_interrupted = true;
            break;
        }
    }
    if (user_interrupted) {
        std::lock_guard<std::mutex> guard(lines_mutex);
        out("interrupted: closing the connection");
    }
    client.stop();  // joins the serving thread: no more lines from it; closes its connection
    channel.close();

    std::string how;
    int status = kExitOk;
    const std::string channel_failure = channel.failure();
    const EmulatedClient::State state = client.state();
    // A service that ends the connection before asking for a device list has
    // refused this client, whatever the way (an alert, a close, a reset).
    std::string refusal;
    if (state != EmulatedClient::State::stopped && tally.device_lists == 0) {
        if (channel.service_alert() >= 0 || state == EmulatedClient::State::closed_by_service)
            refusal = refusal_text(channel.service_alert());
        else if (!options.uses_tls() && starts_tls_handshake(client.foreign_header()))
            refusal = kServiceRequiresTls;
    }
    if (!refusal.empty()) {
        out("error: " + refusal);
        how = "refused by the service";
        status = kExitRefused;
    } else if (!channel_failure.empty()) {
        out("error: " + channel_failure);
        how = "failed";
        status = kExitFailed;
    } else {
        switch (state) {
            case EmulatedClient::State::closed_by_service:
                out("<- the service closed the connection");
                how = "the service closed the connection";
                break;
            case EmulatedClient::State::stopped: how = "interrupted by the user"; break;
            default:
                out("error: " + client.failure());
                how = "failed";
                status = client.unreachable() ? kExitUnreachable : kExitFailed;
                break;
        }
    }
    summary(how, client.counters(), route.secured);
    return status;
}

int client_main(const std::vector<std::string>& arguments, const LineSink& out, const LineSink& err,
                const std::atomic<bool>& interrupted, const std::string& version) {
    Options options;
    std::string error;
    if (!parse_options(arguments, &options, &error)) {
        err("nxr-client: " + error);
        err("Try 'nxr-client --help'.");
        return kExitUsage;
    }
    if (options.help) {
        const std::string text = usage_text();
        size_t at = 0;
        while (at < text.size()) {
            size_t end = text.find('\n', at);
            if (end == std::string::npos) end = text.size();
            out(text.substr(at, end - at));
            at = end + 1;
        }
        return kExitOk;
    }
    if (options.version) {
        out("nxr-client " + version);
        return kExitOk;
    }
    if (options.listen_port != 0) return serve_standard(options, out, interrupted);
    if (!options.server_host.empty()) return forward_device(options, out, interrupted);
    return run(options, out, interrupted);
}

}  // namespace peers::reference_client
