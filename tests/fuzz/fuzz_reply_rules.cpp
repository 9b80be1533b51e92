// The rules that hold a client's reply to the request it answers, driven
// directly, without threads or sockets: the input is a sequence of steps, each
// a byte (even: the driver forwards a PDU; odd: the client sends one) and a
// 48-byte header in network order; a client PDU is followed by as much data and
// as many descriptors as take_client_pdu asks for. Every step goes through the
// request table and take_client_pdu, the function the relay takes client PDUs
// with, and what it sends to the driver must agree with the request it
// answers. The first byte says whether the administrator's device rules judge
// the replies as well.
#include "policy/device_rules.h"
#include "relay/client_pdu.h"
#include "relay/relay.h"
#include "relay/request_table.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

// Small stores, so that runs reach a full table and a forgetting unlink store.
constexpr uint32_t kLive = 8;
constexpr uint32_t kUnlinks = 8;

void require(bool condition) {
    if (!condition) std::abort();
}

// What a PDU judged fit for the driver must agree with.
void check_against_request(const ClientPdu& pdu) {
    const ForwardedRequest& request = *pdu.request;
    require(request.command == kCmdSubmit);
    if (request.direction != 0)
        require(pdu.framing.data_length <= request.transfer_buffer_length);
    else
        require(pdu.framing.data_length == 0);
    require(pdu.header->data_length <= request.transfer_buffer_length);
    const bool isochronous = request.packet_count != 0 && request.packet_count != kNotIsochronous;
    require(pdu.framing.packet_count == (isochronous ? request.packet_count : 0));
    uint64_t carried = 0;
    for (uint32_t i = 0; i < pdu.framing.packet_count; ++i) {
        const IsoPacketDescriptor& d = pdu.descriptors[i];
        require(uint64_t{d.offset} + d.length <= request.transfer_buffer_length);
        require(d.actual_length <= d.length);
        carried += d.actual_length;
    }
    if (request.direction != 0) require(carried <= pdu.framing.data_length);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<DeviceRule> rules = [] {
        std::vector<DeviceRule> parsed;
        size_t bad_entry = 0;
        ParseError error;
        require(parse_device_rules({"deny class=03 subclass=01", "allow class=ff", "deny"}, &parsed, &bad_entry,
                                   &error));
        return parsed;
    }();
    if (size == 0) return 0;
    const bool with_rules = (data[0] & 1) != 0;
    PresentedDevice presented;  // imported as the emulated device is
    presented.vid = 0x1234;
    presented.pid = 0x5678;
    RequestTable table(kLive, kUnlinks);
    require(table.ok());
    // As large as the relay's, so that the same PDUs are too large for it.
    static const std::unique_ptr<uint8_t[]> buffer(new uint8_t[kRelayBufferSize]);
    ClientPduReader reader;
    std::memset(&reader, 0, sizeof reader);
    size_t at = 1;
    while (size - at >= 1 + kPduHeaderSize) {
        const bool from_client = (data[at] & 1) != 0;
        const uint8_t* network = data + at + 1;
        at += 1 + kPduHeaderSize;
        if (!from_client) {
            PduHeader header;
            std::memcpy(&header, network, sizeof header);
            if (table.note_forwarded(header) == RequestTable::Noted::full) return 0;  // the relay ends
            require(table.size() <= kLive && table.kept_for_unlinks() <= kUnlinks);
            continue;
        }
        std::memcpy(buffer.get(), network, kPduHeaderSize);
        uint32_t filled = kPduHeaderSize;
        ClientPduStep step = take_client_pdu(&reader, buffer.get(), kRelayBufferSize, filled, &table,
                                             with_rules ? &rules : nullptr, with_rules ? &presented : nullptr);
        require(!reader.framing.answers_request || reader.answered.sequence_number == reader.received.sequence_number);
        if (step.kind == ClientPduStep::Kind::need_more) {
            if (size - at < step.needed) return 0;  // the client never sends the rest
            std::memcpy(buffer.get() + filled, data + at, step.needed);
            at += step.needed;
            filled += step.needed;
            step = take_client_pdu(&reader, buffer.get(), kRelayBufferSize, filled, &table,
                                   with_rules ? &rules : nullptr, with_rules ? &presented : nullptr);
        }
        const ClientPduFraming& framing = reader.framing;
        switch (step.kind) {
            case ClientPduStep::Kind::need_more: std::abort();  // all it asked for was given
            case ClientPduStep::Kind::refused: {
                // Without a rule: only a command never taken, or a PDU beyond the relay's buffer.
                const uint64_t whole = kPduHeaderSize + uint64_t{framing.data_length} +
                                       uint64_t{kIsoDescriptorSize} * framing.packet_count;
                require(step.rule != nullptr || framing.kind == ClientPduFraming::Kind::refused ||
                        whole > kRelayBufferSize);
                require(step.by_device_rules.allowed() || with_rules);
                return 0;  // the relay ends
            }
            case ClientPduStep::Kind::dropped:
                // Read to its end and dropped: a RET_UNLINK that answers nothing (48 bytes), or,
                // under a policy only, a RET_SUBMIT that answers nothing, with its data.
                require(framing.kind == ClientPduFraming::Kind::dropped && step.size == filled);
                require(step.size == kPduHeaderSize || with_rules);
                break;
            case ClientPduStep::Kind::to_driver:
                require(step.size == filled);
                if (framing.kind == ClientPduFraming::Kind::unlink_reply) {
                    require(reader.answered.command == kCmdUnlink && step.size == kPduHeaderSize);
                } else {
                    require(framing.kind == ClientPduFraming::Kind::submit);
                    if (framing.answers_request) {
                        // What the driver gets, its descriptors in host order as written.
                        const ClientPdu pdu{&reader.answered,
                                            &reader.received,
                                            framing,
                                            buffer.get() + kPduHeaderSize,
                                            reinterpret_cast<const IsoPacketDescriptor*>(
                                                buffer.get() + kPduHeaderSize + framing.data_length),
                                            nullptr,
                                            nullptr};
                        check_against_request(pdu);
                    }
                }
                break;
        }
    }
    return 0;
}
