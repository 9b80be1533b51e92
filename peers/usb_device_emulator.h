// A USB device as the client machine would present it: it takes one submit
// request PDU as it arrives on the connection and produces the submit reply
// that goes back. Plain C++ over the wire records only, so that tests on every
// platform and the reference client can share it.
//
// The device: vendor 0x1234, product 0x5678, USB 2.00, high speed, class 0 at
// device level, control endpoint of 64 bytes, one configuration (value 1) with
// one vendor-specific interface (class 0xFF) of three endpoints (other
// identifiers, classes and further interfaces, without endpoints, by
// EmulatorOptions; the first interface always has the endpoints):
//   0x81 bulk IN   512 bytes  - returns what was written to 0x02, oldest first
//   0x02 bulk OUT  512 bytes  - feeds the loopback queue (bounded)
//                               (with BulkMode::sink_and_source: 0x02 takes and
//                               drops everything, 0x81 gives all it is asked
//                               for, see emulator_source_data)
//   0x83 iso IN   1024 bytes  - packet i, byte j = (start_frame + i + j) & 0xFF
//   0x84 interrupt IN 8 bytes - only with EmulatorOptions::interrupt_in: holds
//                               every request until it is unlinked (a device
//                               with nothing to report)
// Strings: 0 (language 0x0409), 1 manufacturer, 2 product, 3 serial number.
//
// Control requests answered: GET_DESCRIPTOR (device, configuration, string;
// truncated to wLength), SET_ADDRESS, SET_CONFIGURATION, GET_CONFIGURATION and
// GET_STATUS (device, interface, endpoint). Everything else, and every transfer
// to an endpoint that does not exist, goes the wrong way or arrives while the
// device is not configured, stalls: status -32 and nothing transferred.
//
// Isochronous IN replies carry their packets back to back in the data stage:
// the header's actual length is the sum of the packets' actual lengths, and the
// receiver finds packet i at the sum of the actual lengths before it (the
// descriptors keep the offsets of the request). A packet's actual length is its
// requested length, capped at the endpoint's 1024 bytes.
//
// A bulk OUT transfer queues as much of its data as the loopback queue has room
// for and reports that as its actual length (0 when the queue is full); status
// stays 0. A bulk IN transfer returns what is queued, up to its length, and
// possibly nothing. With BulkMode::sink_and_source (for measuring a relay's
// throughput one way) a bulk OUT transfer takes all its data, and a bulk IN
// transfer returns its whole length of emulator_source_data, at most what one
// reply can carry (kMaxPduBytes with its header): a longer request is answered
// short, as a device that has no more.
#pragma once

#include "policy/device_rules.h"
#include "protocol/wire/wire_codec.h"
#include "protocol/wire/wire_formats.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace peers {

// ---- PDU framing shared by both ends ------------------------------------------

constexpr size_t kPduHeaderBytes = kPduHeaderSize;
constexpr size_t kIsoDescriptorBytes = kIsoDescriptorSize;
// Largest PDU either end accepts: a header and up to 1 MiB of data and descriptors.
constexpr size_t kMaxPduBytes = (size_t{1} << 20) + kPduHeaderBytes;

// Reply statuses (negative errno values, as the client machine reports them).
constexpr int32_t kStatusStall = -32;
constexpr int32_t kStatusUnlinked = -104;  // a request unlinked while the device held it

// The wire's codec (protocol/wire/wire_codec.h), and its encoders as texts to send.
using ::ByteOrder;
using ::decode_iso_descriptor;
using ::decode_pdu_header;
using ::encode_iso_descriptor;
using ::encode_pdu_header;
// The 48 bytes of `header` with words 0-9 written in `order`.
std::string encode_pdu_header(const PduHeader& header, ByteOrder order);
std::string encode_iso_descriptor(const IsoPacketDescriptor& descriptor, ByteOrder order);

// The whole size of a PDU with this (decoded) header: 48, then the data stage
// (a request's when it goes OUT, a reply's when it comes IN), then the
// descriptors. 0 for a command other than a submit request or reply. Computed
// in 64 bits, so any header gives an exact answer to compare with kMaxPduBytes.
uint64_t pdu_size(const PduHeader& header);

// Puts a whole PDU in the other byte order: header words 0-9 and the words of
// its descriptors; setup bytes and data untouched. False (and `pdu` left as it
// was) when it is not a whole submit request or reply by the length rule.
bool convert_pdu(std::string* pdu, ByteOrder from);

// ---- the emulator ---------------------------------------------------------------

constexpr uint8_t kEmulatorBulkIn = 0x81;
constexpr uint8_t kEmulatorBulkOut = 0x02;
constexpr uint8_t kEmulatorIsoIn = 0x83;
constexpr uint8_t kEmulatorInterruptIn = 0x84;
constexpr uint8_t kEmulatorConfigurationValue = 1;
constexpr uint16_t kEmulatorLanguage = 0x0409;

// A class, subclass and protocol, as a device descriptor or an interface
// descriptor gives them: the record the device rules judge.
using ::ClassTriple;

// What the bulk endpoints do with their data.
enum class BulkMode {
    loopback,         // 0x02 queues (bounded), 0x81 returns what is queued
    sink_and_source,  // 0x02 takes and drops everything, 0x81 returns emulator_source_data
};

// The first `length` bytes every bulk IN transfer returns in
// BulkMode::sink_and_source: byte i is (i + i / 251) & 0xff, so that a block
// shifted, repeated or cut at a 256-byte boundary differs.
std::string emulator_source_data(size_t length);

// Most interfaces a configuration of the emulator has (the interface count is one byte).
constexpr size_t kEmulatorMaxInterfaces = 255;

struct EmulatorOptions {
    uint16_t vendor_id = 0x1234;
    uint16_t product_id = 0x5678;
    uint16_t device_release = 0x0100;
    ClassTriple device_class{0, 0, 0};  // 00/00/00: each interface tells its own
    // One triple per interface, numbered from 0; the first has the endpoints,
    // the others none. Empty: one vendor-specific interface; beyond
    // kEmulatorMaxInterfaces: cut.
    std::vector<ClassTriple> interfaces = {ClassTriple{0xFF, 0, 0}};
    // A device that presents something else than it declares: where one of
    // these is set, the descriptors (GET_DESCRIPTOR) carry it, while the device
    // list and the import reply carry the declared value above.
    std::optional<uint16_t> presented_vendor_id;
    std::optional<uint16_t> presented_product_id;
    std::optional<ClassTriple> presented_device_class;
    std::optional<std::vector<ClassTriple>> presented_interfaces;  // same rules as `interfaces`
    // An interface association over all the interfaces, naming this function
    // triple: only the configuration descriptor carries it (a device list has
    // no place for one).
    std::optional<ClassTriple> interface_association;
    // ASCII; longer texts are cut to fit a string descriptor (126 characters).
    std::string manufacturer = "NXR Test Devices";
    std::string product = "Loopback Emulator";
    std::string serial = "NXR-0001";
    size_t loopback_capacity = 64 * 1024;
    BulkMode bulk = BulkMode::loopback;
    bool interrupt_in = false;  // the interrupt IN endpoint 0x84, which holds its requests
};

// Why a request got no reply.
enum class PduError {
    none,
    too_short,            // fewer than 48 bytes
    not_a_submit,         // command other than 1
    too_large,            // over kMaxPduBytes by the length rule
    length_mismatch,      // the bytes given are not exactly the PDU the header describes
    bad_iso_descriptors,  // a packet outside the transfer buffer, or packets adding up beyond it
};
const char* pdu_error_text(PduError error);

// One request and what became of it, in host values.
struct PduExchange {
    PduError error = PduError::none;  // none: `reply` is the whole reply, unless held
    bool held = false;                // the device holds the request: no reply until it is unlinked
    std::string reply;                // network byte order
    uint32_t sequence_number = 0;
    uint32_t device_id = 0;
    uint32_t direction = 0;
    uint32_t endpoint = 0;
    uint32_t requested_length = 0;  // the request's transfer buffer length
    uint32_t packet_count = 0;      // the request's
    uint8_t setup[8] = {};
    int32_t status = 0;             // the reply's
    uint32_t actual_length = 0;     // the reply's

    bool ok() const { return error == PduError::none; }
};

class UsbDeviceEmulator {
public:
    explicit UsbDeviceEmulator(EmulatorOptions options = EmulatorOptions());
    UsbDeviceEmulator(const UsbDeviceEmulator&) = delete;
    UsbDeviceEmulator& operator=(const UsbDeviceEmulator&) = delete;

    // Answers one submit request PDU given in network byte order, exactly the
    // bytes of one PDU. Safe to call from any thread.
    PduExchange handle(const void* request, size_t size);
    PduExchange handle(const std::string& request) { return handle(request.data(), request.size()); }
    // Unlinks the request with this sequence number: kStatusUnlinked when the
    // device held it (it gets no reply then), 0 when it had been answered or
    // was never seen.
    int32_t unlink(uint32_t sequence_number);
    size_t held_requests() const;

    // ---- what the device presents ----
    const EmulatorOptions& options() const { return options_; }
    const std::string& device_descriptor() const { return device_descriptor_; }
    // The configuration with its interface and endpoint descriptors.
    const std::string& configuration_descriptor() const { return configuration_descriptor_; }
    // Empty for an index the device has no string for.
    std::string string_descriptor(uint8_t index) const;
    // The device's record as a device list or import reply gives it (in host
    // order): identity, class and counts as the device declares them (the
    // descriptors' unless it presents something else), the rest from `base`.
    DeviceRecord device_record(const DeviceRecord& base) const;
    // The declared interfaces, as the device list gives them.
    std::vector<InterfaceRecord> interface_records() const;
    // True when the descriptors present something else than the lists declare.
    bool presents_otherwise() const;

    // ---- state and counters ----
    uint8_t address() const;
    uint8_t configuration() const;  // 0 until configured
    size_t queued_bytes() const;    // in the loopback queue
    // Data bytes moved through an endpoint (address with direction bit; 0x00
    // and 0x80 for the control endpoint's OUT and IN data stages).
    uint64_t bytes_moved(uint8_t endpoint_address) const;
    uint64_t replies() const;
    uint64_t stalls() const;
    uint64_t rejected() const;  // requests with no reply

private:
    // Fills status, actual length and the reply's data and descriptors.
    struct Outcome {
        int32_t status = kStatusStall;
        std::string data;       // an IN transfer's data stage
        size_t out_taken = 0;   // of an OUT transfer's data stage
        std::vector<IsoPacketDescriptor> packets;
    };
    Outcome control(const PduHeader& request, const std::string& out_data);
    Outcome get_descriptor(uint8_t type, uint8_t index, uint16_t language) const;
    Outcome bulk_out(const std::string& data);
    Outcome bulk_in(uint32_t length);
    Outcome iso_in(const PduHeader& request, const std::vector<IsoPacketDescriptor>& packets);

    const EmulatorOptions options_;
    std::string device_descriptor_;
    std::string configuration_descriptor_;
    std::vector<std::string> strings_;  // by index
    std::string source_;                // BulkMode::sink_and_source: the largest IN reply's data

    mutable std::mutex mutex_;  // the state below
    uint8_t address_ = 0;
    uint8_t configuration_ = 0;
    std::string loopback_;
    std::map<uint8_t, uint64_t> bytes_moved_;
    uint64_t replies_ = 0;
    uint64_t stalls_ = 0;
    uint64_t rejected_ = 0;
    std::vector<uint32_t> held_;  // sequence numbers of the requests held on 0x84
};

}  // namespace peers
