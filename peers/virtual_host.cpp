/*
 * Acts as a USB host over a DriverChannel: it builds submit and unlink request PDUs, pushes them
 * to the driver, and matches the PDUs the service writes back to their requests by sequence
 * number. send_request records each request in outstanding_ before pushing it. collect drains the
 * channel into replies_ or unexpected_. await polls under mutex_ until its reply arrives or the
 * timeout passes, so any waiting thread can sort replies for the others. wait_reply checks a
 * reply's framing against its request and splits isochronous data into packets. The transfer
 * helpers and enumerate build on submit, and the free functions parse and print what enumeration
 * reads.
 */
#include "peers/virtual_host.h"

#include <algorithm>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace peers {

namespace {

// How long one wait for the service's writes lasts before the replies are
// looked at again (another thread may have collected ours).
constexpr DWORD kWaitSliceMs = 20;

// Views the string as unsigned bytes for the codec readers; the pointer is valid only while the
// string is unchanged.
const uint8_t* bytes_of(const std::string& bytes) { return reinterpret_cast<const uint8_t*>(bytes.data()); }

// The little-endian field at `at`; the caller holds `at + 2` within `bytes`.
uint16_t le16(const std::string& bytes, size_t at) { return read_le16(bytes_of(bytes) + at); }

// Casting through unsigned char gives 0xFF for a byte 0xFF, not a sign-extended value; there is no
// bounds check, so the caller keeps `at` below the size.
uint8_t byte_at(const std::string& bytes, size_t at) { return static_cast<unsigned char>(bytes[at]); }

// Only the failure text is set here, and completed is not; enumerate's fail reads completed to
// choose between printing a status and printing this text.
TransferResult failed(const std::string& failure) {
    TransferResult result;
    result.failure = failure;
    return result;
}

// A label for describe; any class code not listed here prints as "unknown".
const char* class_name(uint8_t cls) {
    switch (cls) {
        case 0x00: return "Defined at Interface level";
        case 0x01: return "Audio";
        case 0x02: return "Communications";
        case 0x03: return "Human Interface Device";
        case 0x07: return "Printer";
        case 0x08: return "Mass Storage";
        case 0x09: return "Hub";
        case 0x0e: return "Video";
        case 0xef: return "Miscellaneous Device";
        case 0xff: return "Vendor Specific Class";
    }
    return "unknown";
}

// Masking with 0x03 keeps the index within the four names for any attributes byte; for example,
// 0x05 gives "Isochronous".
const char* endpoint_type_name(uint8_t type) {
    static const char* const names[] = {"Control", "Isochronous", "Bulk", "Interrupt"};
    return names[type & 0x03];
}

// MinGW's C++ library formats with its own printf, which knows %zu and %llu.
#ifdef __MINGW32__
std::string format(const char* pattern, ...) __attribute__((format(gnu_printf, 1, 2)));
#else
// The attribute lets the compiler check each call's arguments against its pattern.
std::string format(const char* pattern, ...) __attribute__((format(printf, 1, 2)));
#endif
// Builds at most 255 characters: vsnprintf cuts longer output at the buffer and still terminates
// it, and an encoding error yields an empty string.
std::string format(const char* pattern, ...) {
    char line[256];
    va_list arguments;
    va_start(arguments, pattern);
    int used = std::vsnprintf(line, sizeof line, pattern, arguments);
    va_end(arguments);
    return used < 0 ? std::string() : std::string(line);
}

}  // namespace

// ---- descriptors ------------------------------------------------------------------

std::string setup_packet(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    // Encodes the five fields with the wire codec into kSetupPacketSize bytes, the form
    // control_transfer insists on.
    uint8_t bytes[kSetupPacketSize];
    encode_setup_packet(SetupPacket{request_type, request, value, index, length}, bytes);
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

std::string string_descriptor_text(const std::string& descriptor) {
    // A string that is too short or is some other descriptor type yields empty text.
    if (descriptor.size() < 2 || byte_at(descriptor, 1) != kStringDescriptorType) return std::string();
    // bLength is capped at the bytes actually read. For example, bLength 10 with 8 bytes read
    // gives units at 2, 4 and 6, which is three characters.
    const size_t length = std::min<size_t>(byte_at(descriptor, 0), descriptor.size());
    std::string text;
    // `at + 1 < length` keeps both bytes of a UTF-16 unit inside, so an odd trailing byte is
    // dropped.
    for (size_t at = 2; at + 1 < length; at += 2) {
        uint16_t unit = le16(descriptor, at);
        // Only printable ASCII survives; every other unit, including non-ASCII letters, becomes
        // '?'.
        text.push_back(unit >= 0x20 && unit < 0x7f ? static_cast<char>(unit) : '?');
    }
    return text;
}

bool parse_configuration(const std::string& descriptor, DeviceSummary* summary) {
    // Cleared first so that the entries come only from this descriptor; on failure, the interfaces
    // parsed before the fault remain, and failure names the fault.
    summary->interfaces.clear();
    auto fail = [&](const std::string& why) {
        summary->failure = "configuration descriptor: " + why;
        return false;
    };
    // The header must be fully present, must state a bLength at least as large, and must carry the
    // configuration type.
    if (descriptor.size() < kConfigurationHeaderLength || byte_at(descriptor, 0) < kConfigurationHeaderLength ||
        byte_at(descriptor, 1) != kConfigurationDescriptorType)
        return fail("no configuration header");
    const uint16_t total = le16(descriptor, kConfigurationTotalLengthAt);
    // wTotalLength must equal the bytes read exactly; for example, 39 stated with 32 bytes read
    // fails.
    if (total != descriptor.size()) return fail(format("wTotalLength %u, %zu bytes read", total, descriptor.size()));

    std::vector<uint8_t> endpoint_counts;  // as each interface descriptor states it
    DescriptorWalk walk(bytes_of(descriptor), descriptor.size(), descriptor.size(), byte_at(descriptor, 0));
    DescriptorAt one;
    // Any step other than a whole descriptor ends the parse with the offset where it happened.
    for (DescriptorStep step = walk.next(&one); step != DescriptorStep::end; step = walk.next(&one)) {
        const size_t at = one.offset;
        const size_t length = one.length;
        if (one.type < 0) return fail(format("stray byte at %zu", at));
        if (step != DescriptorStep::descriptor) return fail(format("descriptor at %zu of length %zu", at, length));
        if (one.type == kInterfaceDescriptorType) {
            InterfaceDescriptorFields fields;
            // The stated endpoint count is kept in endpoint_counts at the same index as its
            // summary, so the two vectors stay aligned.
            if (length < kInterfaceDescriptorLength || !decode_interface_descriptor(one, &fields))
                return fail(format("interface descriptor at %zu of length %zu", at, length));
            InterfaceSummary shown;
            shown.number = fields.number;
            shown.alternate_setting = fields.alternate_setting;
            shown.interface_class = fields.interface_class;
            shown.interface_subclass = fields.interface_subclass;
            shown.interface_protocol = fields.interface_protocol;
            summary->interfaces.push_back(shown);
            endpoint_counts.push_back(fields.endpoint_count);
        } else if (one.type == kEndpointDescriptorType) {
            EndpointDescriptorFields fields;
            if (!decode_endpoint_descriptor(one, &fields))
                return fail(format("endpoint descriptor at %zu of length %zu", at, length));
            // Each endpoint is attached to the most recent interface, so it must follow one.
            if (summary->interfaces.empty()) return fail(format("endpoint descriptor at %zu before any interface", at));
            summary->interfaces.back().endpoints.push_back(
                EndpointSummary{fields.address, fields.attributes, fields.max_packet_size, fields.interval});
        }
    }

    size_t first_settings = 0;
    for (size_t i = 0; i < summary->interfaces.size(); ++i) {
        const InterfaceSummary& one = summary->interfaces[i];
        // The endpoints actually found must match the bNumEndpoints that each interface stated.
        if (one.endpoints.size() != endpoint_counts[i])
            return fail(format("interface %u states %u endpoints, %zu follow", one.number, endpoint_counts[i],
                               one.endpoints.size()));
        // Only alternate setting 0 is counted, one per interface number. For example, two
        // interfaces with alternates 0 and 1 make four entries but count 2, which matches a
        // bNumInterfaces of 2.
        if (one.alternate_setting == 0) ++first_settings;
    }
    const uint8_t interface_count = byte_at(descriptor, kConfigurationInterfaceCountAt);
    if (first_settings != interface_count)
        return fail(format("bNumInterfaces %u, %zu interfaces", interface_count, first_settings));
    return true;
}

// Prints one line per device field, then the interfaces and endpoints indented beneath; each line
// goes through format, so any line is cut at 255 characters.
std::string describe(const DeviceSummary& device) {
    std::string out = format("Device %03u: ID %04x:%04x %s %s\n", device.address, device.vendor_id,
                             device.product_id, device.manufacturer.c_str(), device.product.c_str());
    // BCD values print with %x, so 0x0200 shows as " 2.00".
    out += format("  bcdUSB             %2x.%02x\n", device.usb_version >> 8, device.usb_version & 0xff);
    out += format("  bDeviceClass       %3u %s\n", device.device_class, class_name(device.device_class));
    out += format("  bDeviceSubClass    %3u\n", device.device_subclass);
    out += format("  bDeviceProtocol    %3u\n", device.device_protocol);
    out += format("  bMaxPacketSize0    %3u\n", device.max_packet_size0);
    out += format("  idVendor        0x%04x\n", device.vendor_id);
    out += format("  idProduct       0x%04x\n", device.product_id);
    out += format("  bcdDevice          %2x.%02x\n", device.device_release >> 8, device.device_release & 0xff);
    out += format("  iManufacturer      %s\n", device.manufacturer.c_str());
    out += format("  iProduct           %s\n", device.product.c_str());
    out += format("  iSerial            %s\n", device.serial.c_str());
    out += format("  bNumConfigurations %3u\n", device.configuration_count);
    out += format("  Configuration %u\n", device.configuration_value);
    for (const InterfaceSummary& one : device.interfaces) {
        out += format("    Interface %u alt %u: class 0x%02x subclass 0x%02x protocol 0x%02x (%s), %zu endpoints\n",
                      one.number, one.alternate_setting, one.interface_class, one.interface_subclass,
                      one.interface_protocol, class_name(one.interface_class), one.endpoints.size());
        // Keeping the low 11 bits of wMaxPacketSize drops the USB 2.0 additional-transaction bits
        // 11-12.
        for (const EndpointSummary& endpoint : one.endpoints)
            out += format("      Endpoint 0x%02x EP %u %-3s %-11s max packet %4u interval %u\n", endpoint.address,
                          endpoint.address & 0x0f, endpoint.in() ? "IN" : "OUT", endpoint_type_name(endpoint.type()),
                          endpoint.max_packet_size & 0x7ff, endpoint.interval);
    }
    return out;
}

// ---- the virtual host ---------------------------------------------------------------

VirtualHost::VirtualHost(DriverChannel& channel, DWORD timeout_ms, uint32_t device_id)
    : channel_(channel), timeout_ms_(timeout_ms), device_id_(device_id) {}

#ifndef _WIN32
// channel_ binds to *owned_channel_, so this needs owned_channel_ declared before channel_, since
// members initialize in declaration order.
VirtualHost::VirtualHost(standin::ScriptedDriver& driver, DWORD timeout_ms, uint32_t device_id)
    : owned_channel_(new ScriptedDriverChannel(driver)),
      channel_(*owned_channel_),
      timeout_ms_(timeout_ms),
      device_id_(device_id) {}
#endif

// The number most recently handed out by send_request, read under the lock.
uint32_t VirtualHost::last_sequence_number() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return sequence_number_;
}

std::vector<std::string> VirtualHost::unexpected() {
    std::lock_guard<std::mutex> guard(mutex_);
    // Collects first so that PDUs written since the last wait are sorted before the list is copied
    // out.
    collect();
    return unexpected_;
}

// The caller holds mutex_. Drains everything the channel has written and files each PDU as a reply
// or as unexpected.
void VirtualHost::collect() {
    for (std::string& pdu : channel_.take_written()) {
        // Too short to decode a header, so it can never match a request.
        if (pdu.size() < kPduHeaderBytes) {
            unexpected_.push_back(std::move(pdu));
            continue;
        }
        // Written PDUs are read in host byte order, while requests go out in network order.
        PduHeader header = decode_pdu_header(pdu.data(), ByteOrder::host);
        const uint32_t seq = header.sequence_number;
        const auto pending = outstanding_.find(seq);
        // An unlink request expects ret_unlink and a submit expects ret_submit; a sequence number
        // with no outstanding request expects 0, so a ret_submit or ret_unlink for it is filed as
        // unexpected.
        const uint32_t answer = pending == outstanding_.end() ? 0
                                : pending->second.command == kCmdUnlink ? kRetUnlink
                                                                        : kRetSubmit;
        // A second reply for a sequence number whose first reply is still uncollected is filed as
        // unexpected, and the first one is kept.
        if (header.command != answer || replies_.count(seq) != 0) {
            unexpected_.push_back(std::move(pdu));
            continue;
        }
        replies_[seq] = Reply{std::move(pdu), header};
    }
}

uint32_t VirtualHost::send_request(PduHeader header, const std::string& tail) {
    uint32_t seq;
    {
        std::lock_guard<std::mutex> guard(mutex_);
        seq = ++sequence_number_;
        outstanding_[seq] = Pending{header.command, header.direction, header.endpoint, header.packet_count};
    }
    // Stamped on the local copy after the lock is released; the caller's header is untouched.
    header.sequence_number = seq;
    header.device_id = device_id_;
    if (!channel_.push_pdu(encode_pdu_header(header, ByteOrder::network) + tail)) {
        // When the driver refuses the push, the entry is withdrawn and 0 reports the failure to
        // the caller.
        std::lock_guard<std::mutex> guard(mutex_);
        outstanding_.erase(seq);
        return 0;
    }
    return seq;
}

bool VirtualHost::await(uint32_t seq, Reply* reply, std::string* failure) {
    // The deadline runs from entry on the steady clock, so it covers all slices together.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms_);
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(mutex_);
            // Any reply this collect finds for other sequence numbers stays in replies_ for their
            // own waiters.
            collect();
            auto found = replies_.find(seq);
            if (found != replies_.end()) {
                *reply = std::move(found->second);
                replies_.erase(found);
                // Removing both the reply and the outstanding entry lets a duplicate reply that
                // arrives later be filed as unexpected.
                outstanding_.erase(seq);
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) {
                outstanding_.erase(seq);  // a late reply counts as unexpected
                *failure = format("no reply to request %u within %u ms", seq, (unsigned)timeout_ms_);
                return false;
            }
        }
        // Waits up to one slice outside the lock, then checks again even if nothing was signalled,
        // because another thread may have taken the writes.
        channel_.wait_written(kWaitSliceMs);
    }
}

TransferResult VirtualHost::submit(PduHeader header, const std::string& out_data,
                                   const std::vector<IsoPacketDescriptor>& packets) {
    // A synchronous transfer: push the request, then block in wait_reply for this sequence number.
    const uint32_t seq = submit_async(header, out_data, packets);
    if (seq == 0) return failed("request not taken by the driver");
    return wait_reply(seq);
}

uint32_t VirtualHost::submit_async(PduHeader header, const std::string& out_data,
                                   const std::vector<IsoPacketDescriptor>& packets) {
    // The command is forced to submit. The tail is the OUT data followed by the descriptors in
    // network order; it is empty for a plain IN request.
    header.command = kCmdSubmit;
    std::string tail = out_data;
    for (const IsoPacketDescriptor& packet : packets) tail += encode_iso_descriptor(packet, ByteOrder::network);
    return send_request(header, tail);
}

TransferResult VirtualHost::unlink(uint32_t sequence_number) {
    PduHeader header;
    std::memset(&header, 0, sizeof header);
    header.command = kCmdUnlink;
    // The request carries the sequence number to unlink in its status word, and the reply's status
    // word is read back as the result.
    header.transfer_flags_or_status = sequence_number;
    const uint32_t seq = send_request(header, std::string());
    if (seq == 0) return failed("unlink not taken by the driver");
    Reply reply;
    std::string failure;
    if (!await(seq, &reply, &failure)) return failed(failure);
    // A reply to an unlink is a bare header; any data after it fails.
    if (reply.pdu.size() != kPduHeaderBytes)
        return failed(format("unlink reply %u of %zu bytes", seq, reply.pdu.size()));
    {
        std::lock_guard<std::mutex> guard(mutex_);
        // With the entry gone, any reply to the unlinked request that does arrive is filed as
        // unexpected, and a wait_reply on it can only time out.
        outstanding_.erase(sequence_number);  // no reply of its own follows
    }
    TransferResult result;
    result.status = static_cast<int32_t>(reply.header.transfer_flags_or_status);
    result.completed = true;
    return result;
}

TransferResult VirtualHost::wait_reply(uint32_t seq) {
    Pending request;
    {
        // Direction, endpoint and packet count are copied under the lock before waiting, because
        // await erases the entry. A sequence number that is unknown, already answered or unlinked
        // fails at once.
        std::lock_guard<std::mutex> guard(mutex_);
        auto found = outstanding_.find(seq);
        if (found == outstanding_.end()) return failed(format("request %u is not outstanding", seq));
        request = found->second;
    }
    const uint32_t direction = request.direction;
    const uint32_t endpoint = request.endpoint;
    const uint32_t request_packets = request.packet_count;
    Reply reply;
    std::string failure;
    if (!await(seq, &reply, &failure)) return failed(failure);

    const PduHeader& h = reply.header;
    // A standard USB/IP server leaves all three 0 in its replies.
    const bool standard = h.direction == 0 && h.endpoint == 0 && h.device_id == 0;
    // Once any of the three fields is nonzero, all three must match the request.
    if (!standard && (h.direction != direction || h.endpoint != endpoint || h.device_id != device_id_))
        return failed(format("reply to request %u for device %08x direction %u endpoint %u, asked %08x %u %u", seq,
                             h.device_id, h.direction, h.endpoint, device_id_, direction, endpoint));
    // Framed by its request's direction.
    const uint64_t size = uint64_t{kPduHeaderBytes} + (direction != 0 ? uint64_t{h.data_length} : 0) +
                          uint64_t{kIsoDescriptorBytes} * h.packet_count;
    // For example, an IN reply with data_length 1536 and 3 packets must be exactly 48 + 1536 + 3 ×
    // kIsoDescriptorBytes bytes; an OUT reply carries no data stage. The size is computed in 64
    // bits, so a huge data_length cannot wrap before the comparison.
    if (size != reply.pdu.size())
        return failed(format("reply to request %u of %zu bytes, its header makes %llu", seq, reply.pdu.size(),
                             (unsigned long long)size));

    TransferResult result;
    result.status = static_cast<int32_t>(h.transfer_flags_or_status);
    result.actual_length = h.data_length;
    result.start_frame = h.start_frame;
    result.error_count = h.interval_or_error_count;
    const size_t data_size = direction != 0 ? h.data_length : 0;
    result.data = reply.pdu.substr(kPduHeaderBytes, data_size);
    // The descriptors follow the data stage and are decoded in host order, like the header.
    for (size_t at = kPduHeaderBytes + data_size; at < reply.pdu.size(); at += kIsoDescriptorBytes)
        result.packets.push_back(decode_iso_descriptor(reply.pdu.data() + at, ByteOrder::host));

    // Only a successful reply must carry one descriptor per requested packet; a stalled reply may
    // carry none.
    if (result.status == 0 && request_packets != 0 && result.packets.size() != request_packets)
        return failed(format("reply to request %u with %zu packets, asked %u", seq, result.packets.size(),
                             request_packets));
    if (direction != 0 && !result.packets.empty()) {
        // The packets lie back to back in the data stage.
        size_t at = 0;
        for (const IsoPacketDescriptor& packet : result.packets) {
            // For example, actual lengths 1024, 0 and 512 in 1536 bytes of data give pieces at 0,
            // 1024 and 1024. `at` never passes data.size(), so the subtraction cannot wrap.
            if (packet.actual_length > result.data.size() - at)
                return failed(format("reply to request %u: packets beyond its %zu bytes of data", seq,
                                     result.data.size()));
            result.packet_data.push_back(result.data.substr(at, packet.actual_length));
            at += packet.actual_length;
        }
        // Bytes left over after the last packet fail as well; OUT replies are never split.
        if (at != result.data.size())
            return failed(format("reply to request %u: packets of %zu bytes in %zu bytes of data", seq, at,
                                 result.data.size()));
    }
    result.completed = true;
    return result;
}

TransferResult VirtualHost::control_transfer(const std::string& setup, const std::string& out_data) {
    if (setup.size() != 8) return failed(format("setup packet of %zu bytes", setup.size()));
    PduHeader header;
    std::memset(&header, 0, sizeof header);
    // Bit 7 of bmRequestType gives the direction. An IN transfer takes its length from wLength and
    // sends no data; an OUT transfer sends out_data and takes its length from it, with wLength
    // left unchecked.
    const bool in = (byte_at(setup, 0) & 0x80) != 0;
    header.direction = in ? 1 : 0;
    header.endpoint = 0;
    header.data_length = in ? decode_setup_packet(bytes_of(setup)).length : static_cast<uint32_t>(out_data.size());
    std::memcpy(header.setup, setup.data(), sizeof header.setup);
    return submit(header, in ? std::string() : out_data);
}

TransferResult VirtualHost::bulk_out(uint8_t endpoint, const std::string& data) {
    PduHeader header;
    std::memset(&header, 0, sizeof header);
    header.direction = 0;
    // The header carries only the endpoint number, and direction is its own field; for example,
    // 0x82 becomes endpoint 2 here.
    header.endpoint = endpoint & 0x0f;
    header.data_length = static_cast<uint32_t>(data.size());
    return submit(header, data);
}

TransferResult VirtualHost::bulk_in(uint8_t endpoint, uint32_t length) {
    PduHeader header;
    std::memset(&header, 0, sizeof header);
    header.direction = 1;
    header.endpoint = endpoint & 0x0f;
    header.data_length = length;
    return submit(header);
}

TransferResult VirtualHost::iso_in(uint8_t endpoint, uint32_t packet_count, uint32_t packet_length,
                                   uint32_t start_frame) {
    // Computed in 64 bits so that a huge count cannot wrap. For example, 8 packets of 1024 bytes
    // need 8192 + 8 × kIsoDescriptorBytes + 48 bytes, which must fit within kMaxPduBytes.
    const uint64_t buffer = uint64_t{packet_count} * packet_length;
    if (buffer + uint64_t{kIsoDescriptorBytes} * packet_count + kPduHeaderBytes > kMaxPduBytes)
        return failed(format("%u packets of %u bytes exceed a PDU", packet_count, packet_length));
    PduHeader header;
    std::memset(&header, 0, sizeof header);
    header.direction = 1;
    header.endpoint = endpoint & 0x0f;
    header.data_length = static_cast<uint32_t>(buffer);
    header.start_frame = start_frame;
    header.packet_count = packet_count;
    header.interval_or_error_count = 1;
    std::vector<IsoPacketDescriptor> packets(packet_count);
    // The packets are laid out contiguously, so 3 packets of 1024 bytes sit at offsets 0, 1024 and
    // 2048. The size check above keeps i × packet_length from overflowing.
    for (uint32_t i = 0; i < packet_count; ++i) packets[i] = IsoPacketDescriptor{i * packet_length, packet_length, 0, 0};
    return submit(header, std::string(), packets);
}

TransferResult VirtualHost::get_descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length) {
    // A standard device-to-host GET_DESCRIPTOR (request 6): wValue holds the type in its high byte
    // and the index in its low byte, and wIndex holds the language.
    return control_transfer(setup_packet(0x80, 6, static_cast<uint16_t>((type << 8) | index), language, length));
}

TransferResult VirtualHost::get_device_descriptor() {
    return get_descriptor(kDeviceDescriptorType, 0, 0, kDeviceDescriptorLength);
}

TransferResult VirtualHost::get_configuration_descriptor(uint8_t index) {
    // Reads the 9-byte header first to learn wTotalLength, then asks for that many bytes; 4 bytes
    // are enough to reach wTotalLength.
    TransferResult head = get_descriptor(kConfigurationDescriptorType, index, 0, 9);
    if (!head.ok()) return head;
    if (head.data.size() < 4) return failed(format("configuration header of %zu bytes", head.data.size()));
    const uint16_t total = le16(head.data, kConfigurationTotalLengthAt);
    TransferResult whole = get_descriptor(kConfigurationDescriptorType, index, 0, total);
    // A short or long whole configuration fails, so callers get either exactly wTotalLength bytes
    // or an error.
    if (whole.ok() && whole.data.size() != total)
        return failed(format("configuration of %zu bytes, wTotalLength %u", whole.data.size(), total));
    return whole;
}

TransferResult VirtualHost::get_string(uint8_t index, uint16_t language) {
    // 255 is the most a string descriptor's one-byte bLength can state.
    return get_descriptor(kStringDescriptorType, index, language, 255);
}

// Request 5 is SET_ADDRESS, with the address in wValue.
TransferResult VirtualHost::set_address(uint8_t address) { return control_transfer(setup_packet(0x00, 5, address, 0, 0)); }

TransferResult VirtualHost::set_configuration(uint8_t value) {
    // Request 9 is SET_CONFIGURATION, with the value in wValue.
    return control_transfer(setup_packet(0x00, 9, value, 0, 0));
}

DeviceSummary VirtualHost::enumerate(uint8_t address) {
    DeviceSummary summary;
    auto fail = [&](const std::string& step, const TransferResult& result) {
        summary.failure = step + ": " + (result.completed ? format("status %d", result.status) : result.failure);
        return summary;
    };

    // Asks for 64 bytes the way a host does before it knows bMaxPacketSize0; 8 bytes are enough to
    // read byte 7.
    TransferResult first = get_descriptor(kDeviceDescriptorType, 0, 0, 64);
    if (!first.ok()) return fail("device descriptor (64)", first);
    if (first.data.size() < 8) return fail("device descriptor (64)", failed(format("%zu bytes", first.data.size())));
    summary.max_packet_size0 = byte_at(first.data, 7);

    TransferResult step = set_address(address);
    // The summary records the address only after the device accepts it.
    if (!step.ok()) return fail("set address", step);
    summary.address = address;

    TransferResult device = get_device_descriptor();
    if (!device.ok()) return fail("device descriptor", device);
    const std::string& d = device.data;
    DeviceDescriptorFields fields;
    // Must be exactly one whole device descriptor that the codec accepts.
    if (d.size() != kDeviceDescriptorLength || byte_at(d, 0) != kDeviceDescriptorLength ||
        byte_at(d, 1) != kDeviceDescriptorType || !decode_device_descriptor(bytes_of(d), d.size(), &fields))
        return fail("device descriptor", failed(format("%zu bytes, not a device descriptor", d.size())));
    summary.device_descriptor = d;
    summary.usb_version = fields.usb_version;
    summary.device_class = fields.device_class;
    summary.device_subclass = fields.device_subclass;
    summary.device_protocol = fields.device_protocol;
    summary.vendor_id = fields.vendor_id;
    summary.product_id = fields.product_id;
    summary.device_release = fields.device_release;
    summary.configuration_count = fields.configuration_count;

    TransferResult configuration = get_configuration_descriptor(0);
    if (!configuration.ok()) return fail("configuration descriptor", configuration);
    summary.configuration_descriptor = configuration.data;
    // parse_configuration has already written its own failure text, so the summary is returned as
    // it stands.
    if (!parse_configuration(configuration.data, &summary)) return summary;

    const uint8_t string_indexes[3] = {fields.manufacturer_index, fields.product_index, fields.serial_index};
    std::string* const texts[3] = {&summary.manufacturer, &summary.product, &summary.serial};
    // The language table is fetched only when some string index is nonzero, and its first language
    // ID is used for every string.
    if (string_indexes[0] != 0 || string_indexes[1] != 0 || string_indexes[2] != 0) {
        TransferResult languages = get_string(0, 0);
        if (!languages.ok()) return fail("string languages", languages);
        if (languages.data.size() < 4 || byte_at(languages.data, 1) != kStringDescriptorType)
            return fail("string languages", failed(format("%zu bytes, no language", languages.data.size())));
        const uint16_t language = le16(languages.data, 2);
        for (int i = 0; i < 3; ++i) {
            if (string_indexes[i] == 0) continue;
            TransferResult text = get_string(string_indexes[i], language);
            if (!text.ok()) return fail(format("string %u", string_indexes[i]), text);
            *texts[i] = string_descriptor_text(text.data);
        }
    }

    // Byte 5 is the first configuration's bConfigurationValue. It is set last, so ok becomes true
    // only after every earlier step has passed.
    const uint8_t value = byte_at(configuration.data, 5);
    step = set_configuration(value);
    if (!step.ok()) return fail("set configuration", step);
    summary.configuration_value = value;
    summary.ok = true;
    return summary;
}

}  // namespace peers

