#include "relay/client_pdu.h"

namespace {

ClientPduStep step_of(ClientPduStep::Kind kind, uint32_t needed, uint32_t size) {
    return ClientPduStep{kind, needed, size, nullptr, DescriptorVerdict()};
}

ClientPduStep refused(const char* rule, const DescriptorVerdict& by_device_rules = DescriptorVerdict()) {
    return ClientPduStep{ClientPduStep::Kind::refused, 0, 0, rule, by_device_rules};
}

// Puts a client PDU's header into the driver's byte order as its framing says.
int header_to_host(uint8_t* header, const ClientPduFraming& framing) {
    switch (framing.kind) {
        case ClientPduFraming::Kind::refused: return -1;  // a command no client sends: the relay reports it
        case ClientPduFraming::Kind::unlink_reply:
            convert_words(kToHost, header, 6);  // the common words and the status
            return 0;
        case ClientPduFraming::Kind::dropped: return 0;  // never written
        case ClientPduFraming::Kind::submit: break;
    }
    if (usbip_header_correct_endian(reinterpret_cast<PduHeader*>(header), kToHost) != 0) return -1;
    // A reply to a forwarded request reaches the driver with the number of packets it was framed by.
    if (framing.answers_request) write_word(header + kPduPacketCountAt, framing.packet_count, ByteOrder::host);
    return 0;
}

// A whole header is in: framed by the request it answers (when the relay
// forwarded one) or by its own words, held to the rules its header can show,
// converted, and the rest of its PDU sized against the buffer, all before
// anything more is read.
ClientPduStep take_header(ClientPduReader* reader, uint8_t* buffer, uint32_t capacity, RequestTable* requests,
                          bool drop_unsolicited) {
    const PduHeader received = decode_pdu_header(buffer, ByteOrder::network);
    ForwardedRequest request;
    const bool remembered = requests != nullptr && requests->find(received.sequence_number, &request);
    const ClientPduFraming framing = frame_client_pdu(received, remembered ? &request : nullptr, drop_unsolicited);
    reader->received = received;
    reader->framing = framing;
    if (framing.answers_request) reader->answered = request;
    if (framing.rule != nullptr) return refused(framing.rule);
    if (header_to_host(buffer, framing) != 0) return refused(nullptr);
    const uint64_t size =
        kPduHeaderSize + uint64_t{framing.data_length} + uint64_t{kIsoDescriptorSize} * framing.packet_count;
    if (size > capacity) return refused(nullptr);
    if (framing.answers_request) requests->forget_answered(request);
    reader->size = static_cast<uint32_t>(size);
    reader->header_taken = true;
    return step_of(ClientPduStep::Kind::need_more, 0, 0);
}

// The whole PDU is in: its descriptors to host order, then judged.
ClientPduStep judge(const ClientPduReader& reader, uint8_t* buffer, const std::vector<DeviceRule>* device_rules,
                    PresentedDevice* presented) {
    const ClientPduFraming& framing = reader.framing;
    IsoPacketDescriptor* descriptors =
        reinterpret_cast<IsoPacketDescriptor*>(buffer + kPduHeaderSize + framing.data_length);
    if (framing.packet_count != 0) iso_descriptors_correct_endian(descriptors, framing.packet_count);
    const ClientPdu pdu{framing.answers_request ? &reader.answered : nullptr,
                        &reader.received,
                        framing,
                        buffer + kPduHeaderSize,
                        descriptors,
                        device_rules,
                        presented};
    const ClientPduVerdict verdict = judge_client_pdu(pdu);
    if (verdict.reaches_driver) return step_of(ClientPduStep::Kind::to_driver, 0, reader.size);
    if (!verdict.by_device_rules.allowed()) return refused(verdict.rule, verdict.by_device_rules);
    if (framing.kind == ClientPduFraming::Kind::dropped) return step_of(ClientPduStep::Kind::dropped, 0, reader.size);
    return refused(verdict.rule);
}

}  // namespace

ClientPduStep take_client_pdu(ClientPduReader* reader, uint8_t* buffer, uint32_t capacity, uint32_t filled,
                              RequestTable* requests, const std::vector<DeviceRule>* device_rules,
                              PresentedDevice* presented) {
    if (!reader->header_taken) {
        if (filled < kPduHeaderSize) return step_of(ClientPduStep::Kind::need_more, kPduHeaderSize - filled, 0);
        const ClientPduStep taken = take_header(reader, buffer, capacity, requests, device_rules != nullptr);
        if (taken.kind == ClientPduStep::Kind::refused) return taken;
    }
    if (filled < reader->size) return step_of(ClientPduStep::Kind::need_more, reader->size - filled, 0);
    reader->header_taken = false;  // the next call begins the next PDU
    const ClientPduStep step = judge(*reader, buffer, device_rules, presented);
    if (step.kind == ClientPduStep::Kind::dropped) ++reader->dropped;
    return step;
}
