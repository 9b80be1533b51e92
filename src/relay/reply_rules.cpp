#include "relay/reply_rules.h"

namespace {

// 0xFFFFFFFF packets on a request, as a standard host writes it, means none too.
bool is_isochronous(const ForwardedRequest& request) {
    return request.packet_count != 0 && request.packet_count != kNotIsochronous;
}

// The rule a submit reply's header breaks against its submit request, or null.
const char* header_rule(const PduHeader& reply, const ForwardedRequest& request) {
    if (reply.data_length > request.transfer_buffer_length) return "actual length beyond the request's buffer";
    if (is_isochronous(request)) {
        if (reply.packet_count != request.packet_count) return "descriptors other than the request's";
    } else if (reply.packet_count != 0 && reply.packet_count != kNotIsochronous) {
        return "descriptors on a request without them";
    }
    return nullptr;
}

// The rule a reply's descriptors break, or null. Offsets and lengths are those
// of the request's buffer; the reply's data stage (IN only) carries the packets
// back to back, each of its actual length.
const char* descriptor_rule(const ClientPdu& pdu) {
    const uint64_t buffer = pdu.request->transfer_buffer_length;
    uint64_t carried = 0;
    for (uint32_t i = 0; i < pdu.framing.packet_count; ++i) {
        const IsoPacketDescriptor& d = pdu.descriptors[i];
        if (uint64_t{d.offset} + d.length > buffer) return "packet outside the request's buffer";
        if (d.actual_length > d.length) return "packet longer than asked for";
        carried += d.actual_length;
    }
    if (pdu.request->direction != 0 && carried > pdu.framing.data_length) return "packets beyond the data stage";
    return nullptr;
}

ClientPduFraming refused(const char* rule) {
    return ClientPduFraming{ClientPduFraming::Kind::refused, false, 0, 0, rule};
}

}  // namespace

ClientPduFraming frame_client_pdu(const PduHeader& host_header, const ForwardedRequest* request,
                                  bool drop_unsolicited) {
    switch (host_header.command) {
        case kRetSubmit:
            if (request != nullptr && request->command == kCmdSubmit) {
                if (const char* rule = header_rule(host_header, *request)) return refused(rule);
                const uint32_t packets = host_header.packet_count == kNotIsochronous ? 0 : host_header.packet_count;
                return ClientPduFraming{ClientPduFraming::Kind::submit, true,
                                        request->direction != 0 ? host_header.data_length : 0, packets, nullptr};
            }
            break;
        case kCmdSubmit:
        case kCmdUnlink: return refused("a command from the client");
        case kRetUnlink:
            if (request != nullptr && request->command == kCmdUnlink)
                return ClientPduFraming{ClientPduFraming::Kind::unlink_reply, true, 0, 0, nullptr};
            return ClientPduFraming{ClientPduFraming::Kind::dropped, false, 0, 0, nullptr};
        default: return refused(nullptr);
    }
    // Answers nothing remembered: framed by its own words, and while a policy is
    // set read to its end and dropped, so that nothing the driver did not ask
    // for reaches it.
    const uint32_t data_length = host_header.direction != 0 ? host_header.data_length : 0;
    if (drop_unsolicited)
        return ClientPduFraming{ClientPduFraming::Kind::dropped, false, data_length,
                                host_header.packet_count == kNotIsochronous ? 0 : host_header.packet_count, nullptr};
    return ClientPduFraming{ClientPduFraming::Kind::submit, false, data_length, host_header.packet_count, nullptr};
}

ClientPduVerdict judge_client_pdu(const ClientPdu& pdu) {
    switch (pdu.framing.kind) {
        case ClientPduFraming::Kind::refused: return ClientPduVerdict{false, pdu.framing.rule, {}};
        case ClientPduFraming::Kind::dropped: return ClientPduVerdict{false, nullptr, {}};
        case ClientPduFraming::Kind::unlink_reply: return ClientPduVerdict{true, nullptr, {}};
        case ClientPduFraming::Kind::submit: break;
    }
    if (!pdu.framing.answers_request) return ClientPduVerdict{true, nullptr, {}};
    if (const char* rule = header_rule(*pdu.header, *pdu.request)) return ClientPduVerdict{false, rule, {}};
    if (const char* rule = descriptor_rule(pdu)) return ClientPduVerdict{false, rule, {}};
    if (pdu.device_rules != nullptr && pdu.presented != nullptr) {
        const DescriptorVerdict by_rules = judge_descriptor_reply(
            *pdu.device_rules, pdu.request->setup, pdu.data, pdu.framing.data_length, pdu.presented);
        if (!by_rules.allowed()) return ClientPduVerdict{false, "the administrator's device rules", by_rules};
    }
    return ClientPduVerdict{true, nullptr, {}};
}
