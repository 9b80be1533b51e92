/*
 * Emulates a high-speed USB 2.0 device that answers submit PDUs. The constructor builds the
 * device, configuration and string descriptors once from EmulatorOptions. handle() validates each
 * request, dispatches it by endpoint to control, bulk, isochronous or interrupt handling, and
 * encodes a reply PDU carrying data and isochronous descriptors. Bulk endpoints either loop OUT
 * data back to IN through a bounded buffer or sink OUT and source a fixed pattern. Address,
 * configuration, loopback data, held requests and counters are guarded by mutex_. Descriptors use
 * the presented_* overrides, while device_record and interface_records report the real options.
 */
#include "peers/usb_device_emulator.h"

#include <algorithm>
#include <cstring>

namespace peers {

namespace {

// ---- byte access -----------------------------------------------------------------

void put_le16(std::string* out, uint16_t value) {
    // Little-endian: 0x0200 goes out as the bytes 0x00, 0x02.
    out->push_back(static_cast<char>(value & 0xff));
    out->push_back(static_cast<char>(value >> 8));
}

// ---- descriptors -----------------------------------------------------------------

constexpr uint8_t kRequestGetStatus = 0;
constexpr uint8_t kRequestSetAddress = 5;
constexpr uint8_t kRequestGetDescriptor = 6;
constexpr uint8_t kRequestGetConfiguration = 8;
constexpr uint8_t kRequestSetConfiguration = 9;

constexpr uint16_t kBulkMaxPacket = 512;
constexpr uint16_t kIsoMaxPacket = 1024;
// Text longer than this is cut, because the descriptor's single length byte must cover the 2-byte
// header plus 2 bytes per character.
constexpr size_t kMaxStringCharacters = 126;  // (255 - 2) / 2

// The interfaces as given: at least one, at most kEmulatorMaxInterfaces.
std::vector<ClassTriple> usable_interfaces(std::vector<ClassTriple> interfaces) {
    // An empty list becomes one vendor-specific (class 0xFF) interface, and a list that is too
    // long is truncated.
    if (interfaces.empty()) interfaces.push_back(ClassTriple{0xFF, 0, 0});
    if (interfaces.size() > kEmulatorMaxInterfaces) interfaces.resize(kEmulatorMaxInterfaces);
    return interfaces;
}

std::vector<ClassTriple> presented_interfaces(const EmulatorOptions& options) {
    // A presented list replaces the real one when set; both go through the same clamp.
    return usable_interfaces(options.presented_interfaces.value_or(options.interfaces));
}

std::string make_device_descriptor(const EmulatorOptions& options) {
    // The descriptor carries the presented identity when one is set, while device_record always
    // reports options_.vendor_id and the related real fields.
    const ClassTriple device_class = options.presented_device_class.value_or(options.device_class);
    std::string d;
    d.push_back(static_cast<char>(kDeviceDescriptorLength));
    d.push_back(kDeviceDescriptorType);
    put_le16(&d, 0x0200);  // USB 2.00
    d.push_back(static_cast<char>(device_class.class_code));
    d.push_back(static_cast<char>(device_class.subclass));
    d.push_back(static_cast<char>(device_class.protocol));
    d.push_back(64);  // control endpoint packet size
    put_le16(&d, options.presented_vendor_id.value_or(options.vendor_id));
    put_le16(&d, options.presented_product_id.value_or(options.product_id));
    put_le16(&d, options.device_release);
    d.push_back(1);  // manufacturer string
    d.push_back(2);  // product string
    d.push_back(3);  // serial number string
    d.push_back(1);  // configurations
    return d;
}

void put_endpoint(std::string* out, uint8_t address, uint8_t attributes, uint16_t max_packet, uint8_t interval) {
    out->push_back(static_cast<char>(kEndpointDescriptorLength));
    out->push_back(kEndpointDescriptorType);
    out->push_back(static_cast<char>(address));
    out->push_back(static_cast<char>(attributes));
    put_le16(out, max_packet);
    out->push_back(static_cast<char>(interval));
}

// Optional interface association spanning every interface from 0, then one descriptor per
// interface. Only interface 0 carries endpoints: bulk IN, bulk OUT, isochronous IN, and interrupt
// IN when enabled, so its endpoint count is 4 or 3 and every other interface declares 0. The
// header, built after the body, states the total length of header plus body.
std::string make_configuration_descriptor(const EmulatorOptions& options) {
    const std::vector<ClassTriple> interfaces = presented_interfaces(options);
    std::string body;
    if (options.interface_association) {
        const ClassTriple& function = *options.interface_association;
        body.push_back(static_cast<char>(kInterfaceAssociationDescriptorLength));
        body.push_back(kInterfaceAssociationDescriptorType);
        body.push_back(0);                                        // first interface
        body.push_back(static_cast<char>(interfaces.size()));    // interface count
        body.push_back(static_cast<char>(function.class_code));
        body.push_back(static_cast<char>(function.subclass));
        body.push_back(static_cast<char>(function.protocol));
        body.push_back(0);  // no string
    }
    for (size_t number = 0; number < interfaces.size(); ++number) {
        const bool first = number == 0;
        body.push_back(static_cast<char>(kInterfaceDescriptorLength));
        body.push_back(kInterfaceDescriptorType);
        body.push_back(static_cast<char>(number));
        body.push_back(0);  // alternate setting
        body.push_back(!first ? 0 : options.interrupt_in ? 4 : 3);  // endpoints
        body.push_back(static_cast<char>(interfaces[number].class_code));
        body.push_back(static_cast<char>(interfaces[number].subclass));
        body.push_back(static_cast<char>(interfaces[number].protocol));
        body.push_back(0);  // no string
        if (!first) continue;
        put_endpoint(&body, kEmulatorBulkIn, 0x02, kBulkMaxPacket, 0);
        put_endpoint(&body, kEmulatorBulkOut, 0x02, kBulkMaxPacket, 0);
        put_endpoint(&body, kEmulatorIsoIn, 0x05, kIsoMaxPacket, 1);  // asynchronous, every microframe
        // At high speed a bInterval of 8 means 2^(8-1) = 128 microframes of 125 µs.
        if (options.interrupt_in) put_endpoint(&body, kEmulatorInterruptIn, 0x03, 8, 8);  // every 16 ms
    }

    std::string d;
    d.push_back(static_cast<char>(kConfigurationHeaderLength));
    d.push_back(kConfigurationDescriptorType);
    put_le16(&d, static_cast<uint16_t>(kConfigurationHeaderLength + body.size()));
    d.push_back(static_cast<char>(interfaces.size()));
    d.push_back(kEmulatorConfigurationValue);
    d.push_back(0);                       // no string
    d.push_back(static_cast<char>(0x80));  // bus powered, no remote wake-up
    d.push_back(50);                      // 100 mA
    return d + body;
}

// Each byte is zero-extended into one UTF-16LE unit, so "AB" gives length 6, the type byte, then
// 'A', 0, 'B', 0.
std::string make_string_descriptor(const std::string& text) {
    std::string d;
    size_t length = std::min(text.size(), kMaxStringCharacters);
    d.push_back(static_cast<char>(2 + 2 * length));
    d.push_back(kStringDescriptorType);
    for (size_t i = 0; i < length; ++i) put_le16(&d, static_cast<unsigned char>(text[i]));
    return d;
}

}  // namespace

// ---- PDU framing ---------------------------------------------------------------------

std::string encode_pdu_header(const PduHeader& header, ByteOrder order) {
    std::string out(kPduHeaderBytes, '\0');
    ::encode_pdu_header(header, order, &out[0]);
    return out;
}

std::string encode_iso_descriptor(const IsoPacketDescriptor& descriptor, ByteOrder order) {
    std::string out(kIsoDescriptorBytes, '\0');
    ::encode_iso_descriptor(descriptor, order, &out[0]);
    return out;
}

// Expected size of a submit or its reply. It is the header, then a data stage only when data
// travels in that PDU (OUT for a submit, IN for a reply), then one isochronous descriptor per
// packet. Other commands give 0. For example, an IN submit with 8 packets is the header plus 8
// descriptors and no data. The 64-bit arithmetic keeps a large packet_count from overflowing.
uint64_t pdu_size(const PduHeader& header) {
    bool carries_data;
    if (header.command == kCmdSubmit)
        carries_data = header.direction == 0;
    else if (header.command == kRetSubmit)
        carries_data = header.direction != 0;
    else
        return 0;
    return uint64_t{kPduHeaderBytes} + (carries_data ? uint64_t{header.data_length} : 0) +
           uint64_t{kIsoDescriptorBytes} * header.packet_count;
}

// Re-encodes the header and isochronous descriptors between network and host order and copies the
// data stage unchanged. Returns false, leaving the buffer untouched, when it is shorter than a
// header or its size disagrees with pdu_size.
bool convert_pdu(std::string* pdu, ByteOrder from) {
    if (pdu->size() < kPduHeaderBytes) return false;
    const ByteOrder to = from == ByteOrder::network ? ByteOrder::host : ByteOrder::network;
    PduHeader header = decode_pdu_header(pdu->data(), from);
    if (pdu_size(header) != pdu->size()) return false;
    std::string converted = encode_pdu_header(header, to);
    // Because the size matched pdu_size, this offset is at least kPduHeaderBytes, so the length
    // used below cannot underflow.
    const size_t descriptors = pdu->size() - kIsoDescriptorBytes * header.packet_count;
    converted.append(*pdu, kPduHeaderBytes, descriptors - kPduHeaderBytes);
    for (size_t at = descriptors; at < pdu->size(); at += kIsoDescriptorBytes)
        converted += encode_iso_descriptor(decode_iso_descriptor(pdu->data() + at, from), to);
    *pdu = std::move(converted);
    return true;
}

const char* pdu_error_text(PduError error) {
    switch (error) {
        case PduError::none: return "no error";
        case PduError::too_short: return "shorter than a PDU header";
        case PduError::not_a_submit: return "not a submit request";
        case PduError::too_large: return "larger than a PDU may be";
        case PduError::length_mismatch: return "length does not match its header";
        case PduError::bad_iso_descriptors: return "isochronous packets outside the transfer buffer";
    }
    return "unknown error";
}

// ---- the emulator -------------------------------------------------------------------

std::string emulator_source_data(size_t length) {
    std::string data(length, '\0');
    // Byte i is (i + i/251) mod 256, so the pattern skips one value every 251 bytes and never
    // repeats with a period of 256. Byte 250 is 250, and byte 251 is 252.
    for (size_t i = 0; i < length; ++i) data[i] = static_cast<char>((i + i / 251) & 0xff);
    return data;
}

UsbDeviceEmulator::UsbDeviceEmulator(EmulatorOptions options)
    : options_(std::move(options)),
      device_descriptor_(make_device_descriptor(options_)),
      configuration_descriptor_(make_configuration_descriptor(options_)) {
    // String index 0 lists the single supported language: length 4, type, one LANGID. Indices 1 to
    // 3 match the manufacturer, product and serial indices in the device descriptor.
    std::string languages;
    languages.push_back(4);
    languages.push_back(kStringDescriptorType);
    put_le16(&languages, kEmulatorLanguage);
    strings_ = {languages, make_string_descriptor(options_.manufacturer), make_string_descriptor(options_.product),
                make_string_descriptor(options_.serial)};
    // The source pattern is built only in sink-and-source mode and is as long as the largest data
    // stage a reply may carry.
    if (options_.bulk == BulkMode::sink_and_source) source_ = emulator_source_data(kMaxPduBytes - kPduHeaderBytes);
}

std::string UsbDeviceEmulator::string_descriptor(uint8_t index) const {
    return index < strings_.size() ? strings_[index] : std::string();
}

// Starts from base and fills in the real identity, the current configuration and the interface
// count. configuration_count is decoded back from the built device descriptor.
DeviceRecord UsbDeviceEmulator::device_record(const DeviceRecord& base) const {
    DeviceDescriptorFields descriptor{};
    decode_device_descriptor(reinterpret_cast<const uint8_t*>(device_descriptor_.data()), device_descriptor_.size(),
                             &descriptor);  // made whole by the constructor
    DeviceRecord record = base;
    record.speed = 3;  // high speed
    record.vendor_id = options_.vendor_id;
    record.product_id = options_.product_id;
    record.device_release = options_.device_release;
    record.device_class = options_.device_class.class_code;
    record.device_subclass = options_.device_class.subclass;
    record.device_protocol = options_.device_class.protocol;
    record.configuration_value = configuration();
    record.configuration_count = descriptor.configuration_count;
    // Counted from the real list after the same clamp, even when a different presented list is
    // set.
    record.interface_count = static_cast<uint8_t>(usable_interfaces(options_.interfaces).size());
    return record;
}

std::vector<InterfaceRecord> UsbDeviceEmulator::interface_records() const {
    std::vector<InterfaceRecord> records;
    for (const ClassTriple& one : usable_interfaces(options_.interfaces))
        records.push_back(InterfaceRecord{one.class_code, one.subclass, one.protocol, 0});
    return records;
}

// True when anything the host sees in the descriptors differs from what device_record and
// interface_records report.
bool UsbDeviceEmulator::presents_otherwise() const {
    return options_.presented_vendor_id.has_value() || options_.presented_product_id.has_value() ||
           options_.presented_device_class.has_value() || options_.presented_interfaces.has_value() ||
           options_.interface_association.has_value();
}

// Only held interrupt requests can be unlinked, since every other request is answered at once.
// Returns 0 for a sequence number that is not held.
int32_t UsbDeviceEmulator::unlink(uint32_t sequence_number) {
    std::lock_guard<std::mutex> guard(mutex_);
    const auto found = std::find(held_.begin(), held_.end(), sequence_number);
    if (found == held_.end()) return 0;
    held_.erase(found);
    return kStatusUnlinked;
}

size_t UsbDeviceEmulator::held_requests() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return held_.size();
}

uint8_t UsbDeviceEmulator::address() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return address_;
}

uint8_t UsbDeviceEmulator::configuration() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return configuration_;
}

size_t UsbDeviceEmulator::queued_bytes() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return loopback_.size();
}

uint64_t UsbDeviceEmulator::bytes_moved(uint8_t endpoint_address) const {
    std::lock_guard<std::mutex> guard(mutex_);
    auto found = bytes_moved_.find(endpoint_address);
    return found == bytes_moved_.end() ? 0 : found->second;
}

uint64_t UsbDeviceEmulator::replies() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return replies_;
}

uint64_t UsbDeviceEmulator::stalls() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return stalls_;
}

uint64_t UsbDeviceEmulator::rejected() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return rejected_;
}

// Checks run in order: header length, submit command, expected size within kMaxPduBytes, expected
// size equal to size, then isochronous packets inside the buffer. Each failure counts in rejected_
// and returns with no reply. Header fields are copied into the exchange first, so rejected
// requests still report them.
PduExchange UsbDeviceEmulator::handle(const void* request, size_t size) {
    PduExchange exchange;
    std::lock_guard<std::mutex> guard(mutex_);
    auto reject = [&](PduError error) {
        ++rejected_;
        exchange.error = error;
        return exchange;
    };

    if (size < kPduHeaderBytes) return reject(PduError::too_short);
    const unsigned char* bytes = static_cast<const unsigned char*>(request);
    const PduHeader header = decode_pdu_header(bytes, ByteOrder::network);
    exchange.sequence_number = header.sequence_number;
    exchange.device_id = header.device_id;
    exchange.direction = header.direction;
    exchange.endpoint = header.endpoint;
    exchange.requested_length = header.data_length;
    exchange.packet_count = header.packet_count;
    std::memcpy(exchange.setup, header.setup, sizeof exchange.setup);

    if (header.command != kCmdSubmit) return reject(PduError::not_a_submit);
    const uint64_t expected = pdu_size(header);
    if (expected > kMaxPduBytes) return reject(PduError::too_large);
    if (expected != size) return reject(PduError::length_mismatch);

    const bool in = header.direction != 0;
    // Only OUT submits carry a data stage, so for IN requests the isochronous descriptors start
    // right after the header.
    const size_t out_length = in ? 0 : header.data_length;
    const std::string out_data(reinterpret_cast<const char*>(bytes) + kPduHeaderBytes, out_length);

    std::vector<IsoPacketDescriptor> packets;
    uint64_t packet_total = 0;
    for (uint32_t i = 0; i < header.packet_count; ++i) {
        IsoPacketDescriptor packet =
            decode_iso_descriptor(bytes + kPduHeaderBytes + out_length + i * kIsoDescriptorBytes, ByteOrder::network);
        packet_total += packet.length;
        // Each packet must lie inside data_length, and so must the sum of all lengths. For
        // data_length 3072, three packets of 1024 at offsets 0, 1024 and 2048 pass, while a fourth
        // would bring the total to 4096 and be rejected.
        if (uint64_t{packet.offset} + packet.length > header.data_length || packet_total > header.data_length)
            return reject(PduError::bad_iso_descriptors);
        packets.push_back(packet);
    }

    const uint8_t number = static_cast<uint8_t>(header.endpoint & 0x0f);
    // Rebuilds the endpoint address with its direction bit so it can be compared with the
    // kEmulator endpoint constants.
    const uint8_t address = static_cast<uint8_t>(number | (in ? 0x80 : 0));
    // A default Outcome stands for a stall, as control() also relies on. Every case below that
    // leaves it unset is answered as a stall: endpoint above 15, isochronous packets on endpoint
    // 0, any other endpoint before configuration, or packets where the endpoint expects none.
    Outcome outcome;
    if (header.endpoint > 0x0f) {
        // No such endpoint: stalls.
    } else if (number == 0) {
        if (packets.empty()) outcome = control(header, out_data);
    } else if (configuration_ == 0) {
        // Only the control endpoint works before the device is configured.
    } else if (address == kEmulatorBulkOut && packets.empty()) {
        outcome = bulk_out(out_data);
    } else if (address == kEmulatorBulkIn && packets.empty()) {
        outcome = bulk_in(header.data_length);
    } else if (address == kEmulatorIsoIn && !packets.empty()) {
        outcome = iso_in(header, packets);
    } else if (address == kEmulatorInterruptIn && options_.interrupt_in && packets.empty()) {
        // Nothing to report: the request waits until it is unlinked.
        held_.push_back(header.sequence_number);
        // A held request gets no reply PDU and no counter changes until unlink() releases it.
        exchange.held = true;
        return exchange;
    }

    PduHeader reply;
    std::memset(&reply, 0, sizeof reply);
    reply.command = kRetSubmit;
    reply.sequence_number = header.sequence_number;
    reply.device_id = header.device_id;
    reply.direction = header.direction;
    reply.endpoint = header.endpoint;
    reply.transfer_flags_or_status = static_cast<uint32_t>(outcome.status);
    // On success the reply length is the data returned for IN or the bytes accepted for OUT, and
    // isochronous replies repeat start_frame and the packet count. On a stall any data is dropped
    // and stalls_ counts it. Both cases count in replies_.
    if (outcome.status == 0) {
        reply.data_length = static_cast<uint32_t>(in ? outcome.data.size() : outcome.out_taken);
        if (!outcome.packets.empty()) {
            reply.start_frame = header.start_frame;
            reply.packet_count = static_cast<uint32_t>(outcome.packets.size());
        }
        // Keyed by address including the direction bit, so bulk IN and bulk OUT are counted
        // separately.
        bytes_moved_[address] += reply.data_length;
    } else {
        outcome.data.clear();
        ++stalls_;
    }

    exchange.reply = encode_pdu_header(reply, ByteOrder::network);
    // Only IN replies carry a data stage, matching pdu_size for kRetSubmit.
    if (in) exchange.reply += outcome.data;
    for (const IsoPacketDescriptor& packet : outcome.packets)
        exchange.reply += encode_iso_descriptor(packet, ByteOrder::network);
    exchange.status = outcome.status;
    exchange.actual_length = reply.data_length;
    ++replies_;
    return exchange;
}

// Answers GET_DESCRIPTOR, SET_ADDRESS, SET_CONFIGURATION, GET_CONFIGURATION and GET_STATUS only,
// each with the exact bmRequestType it checks. Anything else stalls.
UsbDeviceEmulator::Outcome UsbDeviceEmulator::control(const PduHeader& request, const std::string& out_data) {
    const SetupPacket setup = decode_setup_packet(request.setup);
    const uint8_t request_type = setup.request_type;
    const uint8_t code = setup.request;
    const uint16_t value = setup.value;
    const uint16_t index = setup.index;
    const uint16_t length = setup.length;
    const bool in = (request_type & 0x80) != 0;
    Outcome stall;

    // The transfer must go the way its setup packet says, with a data stage of
    // wLength going OUT (none of the requests answered here has one).
    if (in != (request.direction != 0)) return stall;
    if (!in && (length != 0 || !out_data.empty())) return stall;

    Outcome outcome;
    outcome.status = 0;
    if (request_type == 0x80 && code == kRequestGetDescriptor) {
        outcome = get_descriptor(static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value & 0xff), index);
    } else if (request_type == 0x00 && code == kRequestSetAddress) {
        if (value > 127 || index != 0) return stall;
        address_ = static_cast<uint8_t>(value);
    } else if (request_type == 0x00 && code == kRequestSetConfiguration) {
        // Values above kEmulatorConfigurationValue stall. A value of 0 returns the device to
        // unconfigured, after which non-control endpoints stall again.
        if (index != 0 || value > kEmulatorConfigurationValue) return stall;
        configuration_ = static_cast<uint8_t>(value);
    } else if (request_type == 0x80 && code == kRequestGetConfiguration) {
        if (value != 0 || index != 0) return stall;
        outcome.data.assign(1, static_cast<char>(configuration_));
    } else if ((request_type & 0xfc) == 0x80 && code == kRequestGetStatus) {
        if (value != 0) return stall;
        const uint8_t recipient = request_type & 0x03;
        if (recipient == 0) {
            if (index != 0) return stall;
        } else if (recipient == 1) {
            if (configuration_ == 0 || index != 0) return stall;
        } else if (recipient == 2) {
            // For an endpoint recipient, index is the endpoint address. Endpoint 0 in either
            // direction is always known, while the others answer only once configured.
            const bool known = index == 0x00 || index == 0x80 || index == kEmulatorBulkIn ||
                               index == kEmulatorBulkOut || index == kEmulatorIsoIn ||
                               (index == kEmulatorInterruptIn && options_.interrupt_in);
            if (!known || ((index & 0x0f) != 0 && configuration_ == 0)) return stall;
        } else {
            return stall;
        }
        outcome.data.assign(2, '\0');  // bus powered, no remote wake-up; no endpoint halted
    } else {
        return stall;
    }
    // IN data is cut to the smaller of wLength and the transfer buffer. A configuration request
    // with a wLength shorter than the full descriptor therefore gets just its first wLength bytes.
    if (outcome.status == 0 && in) {
        const size_t limit = std::min<size_t>(length, request.data_length);
        if (outcome.data.size() > limit) outcome.data.resize(limit);
    }
    return outcome;
}

// Unknown types or indices return the default stalling Outcome. The language is checked only for
// strings above index 0, because index 0 is the language list itself.
UsbDeviceEmulator::Outcome UsbDeviceEmulator::get_descriptor(uint8_t type, uint8_t index, uint16_t language) const {
    Outcome outcome;
    if (type == kDeviceDescriptorType && index == 0) {
        outcome.data = device_descriptor_;
    } else if (type == kConfigurationDescriptorType && index == 0) {
        outcome.data = configuration_descriptor_;
    } else if (type == kStringDescriptorType && index < strings_.size() &&
               (index == 0 || language == kEmulatorLanguage)) {
        outcome.data = strings_[index];
    } else {
        return outcome;
    }
    outcome.status = 0;
    return outcome;
}

UsbDeviceEmulator::Outcome UsbDeviceEmulator::bulk_out(const std::string& data) {
    Outcome outcome;
    outcome.status = 0;
    if (options_.bulk == BulkMode::sink_and_source) {
        outcome.out_taken = data.size();
        return outcome;
    }
    // The min keeps the subtraction from underflowing. With capacity 1000, 900 queued and 300
    // offered, 100 bytes are taken and the reply reports 100.
    const size_t room = options_.loopback_capacity - std::min(options_.loopback_capacity, loopback_.size());
    const size_t taken = std::min(room, data.size());
    loopback_.append(data, 0, taken);
    outcome.out_taken = taken;
    return outcome;
}

UsbDeviceEmulator::Outcome UsbDeviceEmulator::bulk_in(uint32_t length) {
    Outcome outcome;
    outcome.status = 0;
    if (options_.bulk == BulkMode::sink_and_source) {
        // substr stops at the end of source_ if length is larger.
        outcome.data = source_.substr(0, length);  // source_ is as long as one reply may carry
        return outcome;
    }
    // Loopback reads consume from the front in arrival order; an empty buffer gives a successful
    // zero-length reply.
    const size_t given = std::min<size_t>(length, loopback_.size());
    outcome.data = loopback_.substr(0, given);
    loopback_.erase(0, given);
    return outcome;
}

UsbDeviceEmulator::Outcome UsbDeviceEmulator::iso_in(const PduHeader& request,
                                                     const std::vector<IsoPacketDescriptor>& packets) {
    Outcome outcome;
    outcome.status = 0;
    for (size_t i = 0; i < packets.size(); ++i) {
        IsoPacketDescriptor packet = packets[i];
        // Each packet returns at most one max packet (1024 bytes), and the bytes are appended one
        // packet after another. Byte j of packet i is (start_frame + i + j) mod 256, so with
        // start_frame 10 the first byte of packet 1 is 11.
        packet.actual_length = std::min<uint32_t>(packet.length, kIsoMaxPacket);
        packet.status = 0;
        for (uint32_t j = 0; j < packet.actual_length; ++j)
            outcome.data.push_back(static_cast<char>((request.start_frame + i + j) & 0xff));
        outcome.packets.push_back(packet);
    }
    return outcome;
}

}  // namespace peers
