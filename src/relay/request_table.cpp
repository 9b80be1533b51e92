#include "relay/request_table.h"

#include "platform/win32.h"

#include <cstring>
#include <new>

RequestTable::RequestTable() : entries_(new (std::nothrow) ForwardedRequest[kRequestTableCapacity]) {}

RequestTable::Noted RequestTable::note_forwarded(const PduHeader& network_header) {
    ForwardedRequest request;
    request.command = ntohl(network_header.command);
    if (request.command != kCmdSubmit && request.command != kCmdUnlink) return Noted::not_a_request;
    request.sequence_number = ntohl(network_header.sequence_number);
    request.direction = ntohl(network_header.direction);
    if (request.command == kCmdUnlink) request.unlinked = ntohl(network_header.transfer_flags_or_status);
    std::memcpy(request.setup, network_header.setup, sizeof request.setup);

    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].sequence_number == request.sequence_number) {
            entries_[i] = request;
            return Noted::remembered;
        }
    }
    if (count_ == kRequestTableCapacity) return Noted::full;
    entries_[count_++] = request;
    return Noted::remembered;
}

bool RequestTable::find(uint32_t sequence_number, ForwardedRequest* found) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].sequence_number == sequence_number) {
            *found = entries_[i];
            return true;
        }
    }
    return false;
}

void RequestTable::forget_answered(const PduHeader& host_header, const ClientPduFraming& framing) {
    if (!framing.answers_request) return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (framing.kind == ClientPduFraming::Kind::unlink_reply) {
        for (uint32_t i = 0; i < count_; ++i) {
            if (entries_[i].sequence_number == host_header.sequence_number) {
                forget(entries_[i].unlinked);
                break;
            }
        }
    }
    forget(host_header.sequence_number);
}

void RequestTable::forget(uint32_t sequence_number) {
    for (uint32_t i = 0; i < count_; ++i) {
        if (entries_[i].sequence_number == sequence_number) {
            entries_[i] = entries_[--count_];  // order does not matter
            return;
        }
    }
}

uint32_t RequestTable::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return count_;
}

PduHeader pdu_header_in_host_order(const uint8_t* network) {
    PduHeader header;
    std::memcpy(&header, network, sizeof header);
    uint32_t* words[10] = {&header.command,     &header.sequence_number,          &header.device_id,
                           &header.direction,   &header.endpoint,                 &header.transfer_flags_or_status,
                           &header.data_length, &header.start_frame,              &header.packet_count,
                           &header.interval_or_error_count};
    for (uint32_t* word : words) *word = ntohl(*word);
    return header;
}

ClientPduFraming frame_client_pdu(const PduHeader& host_header, const RequestTable* table) {
    ClientPduFraming framing;
    ForwardedRequest request;
    const bool forwarded = table != nullptr && table->find(host_header.sequence_number, &request);
    switch (host_header.command) {
        case kRetSubmit:
            if (forwarded && request.command == kCmdSubmit) {
                framing.kind = ClientPduFraming::Kind::submit;
                framing.answers_request = true;
                framing.data_length = request.direction != 0 ? host_header.data_length : 0;
                framing.packet_count = host_header.packet_count == kNotIsochronous ? 0 : host_header.packet_count;
                return framing;
            }
            break;
        case kCmdSubmit: break;
        case kRetUnlink:
            if (forwarded && request.command == kCmdUnlink) {
                framing.kind = ClientPduFraming::Kind::unlink_reply;
                framing.answers_request = true;
            }
            return framing;
        default: return framing;
    }
    // Answers nothing forwarded: framed by its own words.
    framing.kind = ClientPduFraming::Kind::submit;
    framing.data_length = host_header.direction != 0 ? host_header.data_length : 0;
    framing.packet_count = host_header.packet_count;
    return framing;
}
