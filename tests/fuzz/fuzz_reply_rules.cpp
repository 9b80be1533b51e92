// The rules that hold a client's reply to the request it answers, driven
// directly, without threads or sockets: the input is a sequence of steps, each
// a byte (even: the driver forwards a PDU; odd: the client sends one) and a
// 48-byte header in network order; a client PDU is followed by as much data and
// as many descriptors as its framing asks for. Every step goes through the
// request table, framing and judging as the relay takes it, and what is judged
// fit for the driver must agree with the request it answers. The first byte
// says whether the administrator's device rules judge the replies as well.
#include "policy/device_rules.h"
#include "relay/relay.h"
#include "relay/reply_rules.h"
#include "relay/request_table.h"

#include <cstdlib>
#include <cstring>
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
    std::vector<uint8_t> stage;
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
        const PduHeader received = pdu_header_in_host_order(network);
        ForwardedRequest request;
        const bool remembered = table.find(received.sequence_number, &request);
        const ClientPduFraming framing = frame_client_pdu(received, remembered ? &request : nullptr);
        if (framing.kind == ClientPduFraming::Kind::refused) return 0;  // the relay ends
        require(!framing.answers_request || remembered);
        const uint64_t rest = framing.data_length + uint64_t{16} * framing.packet_count;
        if (kPduHeaderSize + rest > kRelayBufferSize) return 0;  // the relay ends before reading it
        if (size - at < rest) return 0;                           // the client never sends the rest
        if (framing.answers_request) table.forget_answered(request);
        stage.assign(data + at, data + at + rest);
        at += rest;
        IsoPacketDescriptor* descriptors = reinterpret_cast<IsoPacketDescriptor*>(stage.data() + framing.data_length);
        std::vector<IsoPacketDescriptor> aligned(framing.packet_count);
        if (framing.packet_count != 0) {
            std::memcpy(aligned.data(), descriptors, sizeof(IsoPacketDescriptor) * framing.packet_count);
            iso_descriptors_correct_endian(aligned.data(), framing.packet_count);
        }
        const ClientPdu pdu{framing.answers_request ? &request : nullptr,
                            &received,
                            framing,
                            stage.data(),
                            aligned.data(),
                            with_rules ? &rules : nullptr,
                            with_rules ? &presented : nullptr};
        const ClientPduVerdict verdict = judge_client_pdu(pdu);
        switch (framing.kind) {
            case ClientPduFraming::Kind::dropped: require(!verdict.reaches_driver && verdict.rule == nullptr); break;
            case ClientPduFraming::Kind::unlink_reply:
                require(verdict.reaches_driver && request.command == kCmdUnlink && rest == 0);
                break;
            default:
                require(verdict.reaches_driver == (verdict.rule == nullptr));
                if (!verdict.reaches_driver) return 0;  // the relay ends
                if (framing.answers_request) check_against_request(pdu);
                break;
        }
    }
    return 0;
}
