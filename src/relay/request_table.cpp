/*
 * Keeps two fixed arrays behind one mutex: live submits, packed at the front of live_, and a ring
 * of unlinks and the submits they cancelled, where command 0 marks a free slot. note_forwarded
 * fills them from the driver's side, find copies an entry out for the client's side, and
 * forget_answered removes what a reply settled. Every public call except storage_bytes takes the
 * lock; the private helpers expect it held. Storage is allocated once here, so callers must check
 * ok() before any other call.
 */
#include "relay/request_table.h"

#include "protocol/wire/wire_codec.h"

#include <cstring>
#include <new>

RequestTable::RequestTable(uint32_t live_capacity, uint32_t unlink_capacity)
    : live_capacity_(live_capacity),
      unlink_capacity_(unlink_capacity),
      live_(new (std::nothrow) ForwardedRequest[live_capacity]),
      unlinks_(new (std::nothrow) ForwardedRequest[unlink_capacity]) {
    // Only the ring is zeroed, because find and kept_for_unlinks scan all of its slots; live_ is
    // read only below live_count_.
    if (unlinks_ != nullptr) std::memset(unlinks_.get(), 0, sizeof(ForwardedRequest) * unlink_capacity);
}

RequestTable::Noted RequestTable::note_forwarded(const PduHeader& network_header) {
    const PduHeader header = decode_pdu_header(&network_header, ByteOrder::network);
    ForwardedRequest request;
    std::memset(&request, 0, sizeof request);
    request.command = header.command;
    if (request.command != kCmdSubmit && request.command != kCmdUnlink) return Noted::not_a_request;
    request.sequence_number = header.sequence_number;
    if (request.command == kCmdSubmit) {
        request.direction = header.direction;
        request.transfer_buffer_length = header.data_length;
        request.packet_count = header.packet_count;
        std::memcpy(request.setup, header.setup, sizeof request.setup);
    } else {
        request.unlinked = header.transfer_flags_or_status;
    }

    std::lock_guard<std::mutex> guard(mutex_);
    if (request.command == kCmdUnlink) {
        for (uint32_t i = 0; i < live_count_; ++i) {
            if (live_[i].sequence_number == request.unlinked) {
                // The unlinked submit is copied to the ring so that a late reply to it can still
                // be framed. The last live entry is then moved into its place.
                keep_for_unlink(live_[i]);
                live_[i] = live_[--live_count_];
                break;
            }
        }
        // The unlink is kept even when no live submit matched, and the ring never reports full, so
        // an unlink is always remembered.
        keep_for_unlink(request);
        return Noted::remembered;
    }
    for (uint32_t i = 0; i < live_count_; ++i) {
        if (live_[i].sequence_number == request.sequence_number) {
            live_[i] = request;
            return Noted::remembered;
        }
    }
    if (live_count_ == live_capacity_) return Noted::full;
    live_[live_count_++] = request;
    return Noted::remembered;
}

void RequestTable::keep_for_unlink(const ForwardedRequest& request) {
    if (unlink_capacity_ == 0) return;
    // With capacity 4 and unlink_next_ 3, this writes slot 3 and unlink_next_ wraps to 0.
    unlinks_[unlink_next_] = request;  // the oldest entry, whether in use or not
    unlink_next_ = (unlink_next_ + 1) % unlink_capacity_;
}

bool RequestTable::find(uint32_t sequence_number, ForwardedRequest* found) const {
    std::lock_guard<std::mutex> guard(mutex_);
    for (uint32_t i = 0; i < live_count_; ++i) {
        if (live_[i].sequence_number == sequence_number) {
            *found = live_[i];
            return true;
        }
    }
    // The most recent first: a number the driver used again is its latest request.
    for (uint32_t back = 1; back <= unlink_capacity_; ++back) {
        // back 1 is the slot written last. With capacity 8 and unlink_next_ 0 that is slot 7, then
        // 6, reaching slot 0 at back 8.
        const ForwardedRequest& kept = unlinks_[(unlink_next_ + unlink_capacity_ - back) % unlink_capacity_];
        if (kept.command != 0 && kept.sequence_number == sequence_number) {
            *found = kept;
            return true;
        }
    }
    return false;
}

void RequestTable::forget_answered(const ForwardedRequest& answered) {
    std::lock_guard<std::mutex> guard(mutex_);
    // The cancelled submit gets no reply of its own, so it is forgotten here under its own number.
    if (answered.command == kCmdUnlink) forget(answered.unlinked);
    forget(answered.sequence_number);
}

void RequestTable::forget(uint32_t sequence_number) {
    for (uint32_t i = 0; i < live_count_; ++i) {
        if (live_[i].sequence_number == sequence_number) {
            live_[i] = live_[--live_count_];  // order does not matter
            return;
        }
    }
    // When nothing live matches, the first in-use ring slot with this number (by index, not by
    // age) is freed by clearing its command, so unlink_next_ and the ring's order stay as they
    // are.
    for (uint32_t i = 0; i < unlink_capacity_; ++i) {
        if (unlinks_[i].command != 0 && unlinks_[i].sequence_number == sequence_number) {
            unlinks_[i].command = 0;
            return;
        }
    }
}

uint32_t RequestTable::size() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return live_count_;
}

uint32_t RequestTable::kept_for_unlinks() const {
    std::lock_guard<std::mutex> guard(mutex_);
    uint32_t used = 0;
    for (uint32_t i = 0; i < unlink_capacity_; ++i) used += unlinks_[i].command != 0 ? 1 : 0;
    return used;
}

size_t RequestTable::storage_bytes() const {
    // The capacity is widened to size_t before the addition, so the sum is not limited to 32 bits;
    // with the default capacities it comes to 12288 entries.
    return sizeof(ForwardedRequest) * (size_t{live_capacity_} + unlink_capacity_);
}
