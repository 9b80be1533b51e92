// The relay's memory of forwarded requests, and how it frames what the client
// sends back: standard replies by their request, the rest by their own words.
#include "relay/request_table.h"

#include "relay/reply_rules.h"
#include "peers/usb_device_emulator.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

using namespace peers;

namespace {

// A header as it travels from the driver to the client: words in network order.
PduHeader forwarded(uint32_t command, uint32_t sequence, uint32_t direction, uint32_t word5 = 0,
                    uint32_t buffer_length = 64, uint32_t packets = 0) {
    // The seventh word is the request's buffer length, which the table keeps as
    // transfer_buffer_length. For an unlink, word5 carries the sequence number it cancels:
    // forwarded(kCmdUnlink, 3, 0, 2) unlinks submit 2.
    const PduHeader h{command, sequence, 0x00010002, direction, 1, word5, buffer_length, 0, packets, 0,
                      {0x80, 0x06, 0x00, 0x01, 0x00, 0x00, 0x12, 0x00}};
    // The table reads the words as they sit in the struct, so the encoded network-order bytes are
    // copied over it rather than assigned field by field.
    PduHeader network;
    std::memcpy(&network, encode_pdu_header(h, ByteOrder::network).data(), sizeof network);
    return network;
}

// A header from the client after conversion: words in host order.
PduHeader reply(uint32_t command, uint32_t sequence, uint32_t direction, uint32_t data_length, uint32_t packets) {
    // Value-initialised, so every word not set below is zero.
    PduHeader h{};
    h.command = command;
    h.sequence_number = sequence;
    h.direction = direction;
    h.data_length = data_length;
    h.packet_count = packets;
    return h;
}

// The framing of a client PDU as the relay finds it: by the request the table remembers under its number.
ClientPduFraming frame(const RequestTable& table, const PduHeader& header, ForwardedRequest* request) {
    // find fills *request only when the number is held. Otherwise a null request makes
    // frame_client_pdu frame the PDU by the header's own direction, length and packet count.
    return frame_client_pdu(header, table.find(header.sequence_number, request) ? request : nullptr, false);
}

// Forgets what `header` answers, as the relay does once it is framed.
void answer(RequestTable* table, const PduHeader& header) {
    ForwardedRequest request;
    // The table is changed only when the framing says the PDU answers a request, and then only for
    // the request that find returned.
    if (frame(*table, header, &request).answers_request) table->forget_answered(request);
}

using Kind = ClientPduFraming::Kind;

TEST(RequestTable, FramesEachClientPduByTheRequestItAnswersOrElseByItsOwnWords) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    // Request 1 is an IN request with a 64-byte buffer and 0 packets. Replies under 1 may carry at
    // most 64 bytes and no descriptors.
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 1, 1)), RequestTable::Noted::remembered);   // IN 64
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 2, 0, 0, 512)), RequestTable::Noted::remembered);  // OUT
    // The unlink names 5 before submit 5 is forwarded, so it cancels nothing. Submit 5 stays live,
    // which is why size() is 4 below.
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdUnlink, 3, 0, 5)), RequestTable::Noted::remembered);
    // This is an isochronous request with 3 descriptors and a 24-byte buffer. A reply must bring
    // exactly 3 descriptors.
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 4, 1, 0, 24, 3)), RequestTable::Noted::remembered);  // iso
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 5, 1, 0, 64, kNotIsochronous)),
              RequestTable::Noted::remembered);

    struct Case {
        const char* what;
        PduHeader header;
        Kind kind;
        bool answers;
        uint32_t data_length;
        uint32_t packets;
        const char* rule;
    };
    // The rule texts are compared by content with EXPECT_STREQ. A null rule is expected wherever
    // nothing is refused, and also for command 0.
    const char* beyond = "actual length beyond the request's buffer";
    const char* other = "descriptors other than the request's";
    const char* without = "descriptors on a request without them";
    const Case cases[] = {
        {"standard reply to IN: data, no descriptors", reply(kRetSubmit, 1, 0, 18, kNotIsochronous), Kind::submit, true,
         18, 0, nullptr},
        {"standard reply to OUT: no data", reply(kRetSubmit, 2, 0, 512, kNotIsochronous), Kind::submit, true, 0, 0,
         nullptr},
        {"reply to OUT saying IN: still no data", reply(kRetSubmit, 2, 1, 64, 0), Kind::submit, true, 0, 0, nullptr},
        {"reply to IN with 0 packets", reply(kRetSubmit, 1, 0, 64, 0), Kind::submit, true, 64, 0, nullptr},
        {"isochronous reply keeps its descriptors", reply(kRetSubmit, 4, 1, 24, 3), Kind::submit, true, 24, 3,
         nullptr},
        {"reply in the client's own form", reply(kRetSubmit, 1, 1, 64, 0), Kind::submit, true, 64, 0, nullptr},
        {"a request with 0xFFFFFFFF packets is not isochronous", reply(kRetSubmit, 5, 0, 8, kNotIsochronous),
         Kind::submit, true, 8, 0, nullptr},
        {"IN: one byte past the request's buffer", reply(kRetSubmit, 1, 1, 65, 0), Kind::refused, false, 0, 0, beyond},
        {"OUT: more done than asked", reply(kRetSubmit, 2, 0, 513, kNotIsochronous), Kind::refused, false, 0, 0,
         beyond},
        {"isochronous reply with one descriptor less", reply(kRetSubmit, 4, 1, 24, 2), Kind::refused, false, 0, 0,
         other},
        {"isochronous reply with 0xFFFFFFFF packets", reply(kRetSubmit, 4, 1, 0, kNotIsochronous), Kind::refused,
         false, 0, 0, other},
        {"isochronous reply with none", reply(kRetSubmit, 4, 1, 0, 0), Kind::refused, false, 0, 0, other},
        {"descriptors on a request without them", reply(kRetSubmit, 1, 1, 8, 1), Kind::refused, false, 0, 0,
         without},
        {"unknown sequence number: its own direction", reply(kRetSubmit, 9, 1, 64, 0), Kind::submit, false, 64, 0,
         nullptr},
        {"unknown sequence number, OUT", reply(kRetSubmit, 9, 0, 64, 0), Kind::submit, false, 0, 0, nullptr},
        {"unknown sequence number keeps 0xFFFFFFFF packets", reply(kRetSubmit, 9, 0, 0, kNotIsochronous),
         Kind::submit, false, 0, kNotIsochronous, nullptr},
        {"submit reply under an unlink's number: its own words", reply(kRetSubmit, 3, 1, 8, 0), Kind::submit, false, 8,
         0, nullptr},
        {"a submit request from the client", reply(kCmdSubmit, 1, 1, 32, 0), Kind::refused, false, 0, 0,
         "a command from the client"},
        {"RET_UNLINK answering the unlink", reply(kRetUnlink, 3, 0, 0, 0), Kind::unlink_reply, true, 0, 0, nullptr},
        {"RET_UNLINK answering nothing: dropped", reply(kRetUnlink, 9, 0, 0, 0), Kind::dropped, false, 0, 0, nullptr},
        {"RET_UNLINK under a submit's number: dropped", reply(kRetUnlink, 1, 0, 0, 0), Kind::dropped, false, 0, 0,
         nullptr},
        {"CMD_UNLINK from the client", reply(kCmdUnlink, 3, 0, 0, 0), Kind::refused, false, 0, 0,
         "a command from the client"},
        {"command 0", reply(0, 1, 0, 0, 0), Kind::refused, false, 0, 0, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ForwardedRequest request;
        // Every case frames against the same table. This holds only because framing never forgets,
        // so the cases do not depend on their order.
        const ClientPduFraming framing = frame(table, c.header, &request);
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.answers_request, c.answers);
        EXPECT_EQ(framing.data_length, c.data_length);
        EXPECT_EQ(framing.packet_count, c.packets);
        EXPECT_STREQ(framing.rule, c.rule);
    }
    // Requests 1, 2, 4 and 5 are live. The unlink under 3 is not counted.
    EXPECT_EQ(table.size(), 4u) << "framing alone forgets nothing";

    // What the table keeps of a submit: all the rules and the policy need.
    ForwardedRequest request;
    // The fields below are compared with host values, although the header was noted in network
    // order. The table therefore keeps its words converted, while the setup bytes stay as they
    // were sent.
    ASSERT_TRUE(table.find(4, &request));
    EXPECT_EQ(request.direction, 1u);
    EXPECT_EQ(request.transfer_buffer_length, 24u);
    EXPECT_EQ(request.packet_count, 3u);
    EXPECT_EQ(std::memcmp(request.setup, "\x80\x06\x00\x01\x00\x00\x12\x00", 8), 0);

    // Without a table everything is framed by its own words, unlink replies dropped.
    EXPECT_EQ(frame_client_pdu(reply(kRetSubmit, 1, 0, 18, kNotIsochronous), nullptr, false).packet_count, kNotIsochronous);
    EXPECT_EQ(frame_client_pdu(reply(kRetUnlink, 3, 0, 0, 0), nullptr, false).kind, Kind::dropped);
}

TEST(RequestTable, ForgetsWhatAReplyAnswered) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    // A reply travelling from the driver is no request and is not kept.
    EXPECT_EQ(table.note_forwarded(forwarded(kRetSubmit, 5, 1)), RequestTable::Noted::not_a_request);
    table.note_forwarded(forwarded(kCmdSubmit, 1, 1));
    table.note_forwarded(forwarded(kCmdSubmit, 2, 1));
    table.note_forwarded(forwarded(kCmdUnlink, 3, 0, 2));
    // Unlink 3 names submit 2. Submit 2 leaves the live count but stays findable with the unlink
    // until the unlink is answered.
    EXPECT_EQ(table.size(), 1u) << "the unlinked submit no longer counts as live";
    EXPECT_EQ(table.kept_for_unlinks(), 2u) << "the unlink and the submit it unlinked";

    // Sequence 9 was never forwarded, so the framing answers nothing and both counts stay as they
    // were.
    answer(&table, reply(kRetSubmit, 9, 1, 0, 0));  // answers nothing
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(table.kept_for_unlinks(), 2u);

    // The unlink reply drops the unlink and the request it unlinked, which gets no reply.
    answer(&table, reply(kRetUnlink, 3, 0, 0, 0));
    ForwardedRequest found;
    EXPECT_FALSE(table.find(3, &found));
    EXPECT_FALSE(table.find(2, &found));
    EXPECT_EQ(table.kept_for_unlinks(), 0u);
    ASSERT_TRUE(table.find(1, &found));
    EXPECT_EQ(found.direction, 1u);

    // The reply's direction 0 does not matter here. It is framed by request 1, which is an IN
    // request.
    const PduHeader late = reply(kRetSubmit, 1, 0, 4, kNotIsochronous);
    answer(&table, late);
    EXPECT_EQ(table.size(), 0u);
    ForwardedRequest none;
    // Once request 1 is forgotten, the same reply is framed by its own words. Its 0xFFFFFFFF
    // packet count is then kept rather than turned into 0.
    EXPECT_EQ(frame(table, late, &none).packet_count, kNotIsochronous) << "a second reply is unknown";

    // An unlinked submit's late reply is still framed by its request, and then forgotten.
    table.note_forwarded(forwarded(kCmdSubmit, 10, 1));
    table.note_forwarded(forwarded(kCmdUnlink, 11, 0, 10));
    // The reply says direction 0 but still gets 8 bytes of data, because the unlinked request 10
    // was IN.
    const ClientPduFraming framing = frame(table, reply(kRetSubmit, 10, 0, 8, kNotIsochronous), &found);
    EXPECT_TRUE(framing.answers_request);
    EXPECT_EQ(framing.data_length, 8u);
    answer(&table, reply(kRetSubmit, 10, 0, 8, kNotIsochronous));
    EXPECT_FALSE(table.find(10, &found));
    // Answering the submit removes only the submit. The unlink under 11 stays until a RET_UNLINK
    // answers it.
    EXPECT_TRUE(table.find(11, &found)) << "its unlink waits for its own answer";

    // A sequence number forwarded again replaces its request.
    table.note_forwarded(forwarded(kCmdSubmit, 7, 1));
    // Direction 0 replaces request 7's IN direction. The IN reply below is then framed as an OUT
    // reply and gets no data.
    table.note_forwarded(forwarded(kCmdSubmit, 7, 0));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(frame(table, reply(kRetSubmit, 7, 1, 64, 0), &found).data_length, 0u) << "now an OUT request";
}

TEST(RequestTable, OnlyLiveSubmitsCountAgainstItsBound) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t seq = 1; seq <= kRequestTableCapacity; ++seq)
        ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, seq, 1)), RequestTable::Noted::remembered) << seq;
    // A submit refused as full is not kept at all, as the find below shows.
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, kRequestTableCapacity + 1, 1)), RequestTable::Noted::full);
    ForwardedRequest found;
    EXPECT_FALSE(table.find(kRequestTableCapacity + 1, &found));
    // Replacing a number already held adds no live entry, so the bound does not apply.
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 17, 0)), RequestTable::Noted::remembered)
        << "a number already held is replaced, even when full";

    // Request 1 is answered and forgotten, which frees exactly one slot for the submit that was
    // refused above.
    answer(&table, reply(kRetSubmit, 1, 0, 0, kNotIsochronous));
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, kRequestTableCapacity + 1, 1)),
              RequestTable::Noted::remembered)
        << "room again once a reply has passed";
    EXPECT_EQ(table.size(), kRequestTableCapacity);

    // Unlinks never find the table full, and each makes room by taking its submit out of the count.
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdUnlink, 0x10000, 0, 2)), RequestTable::Noted::remembered);
    EXPECT_EQ(table.size(), kRequestTableCapacity - 1);
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 0x10001, 1)), RequestTable::Noted::remembered);
}

TEST(RequestTable, TheUnlinkStoreForgetsItsOldestAndNeverFills) {
    // With this table the unlink store holds four entries, as kept_for_unlinks shows below.
    RequestTable table(4, 4);
    ASSERT_TRUE(table.ok());
    // The size is read before any entry is added, to show that the store never grows.
    const size_t storage = table.storage_bytes();
    // Ten cancellations that no one answers: submit, then its unlink.
    for (uint32_t i = 0; i < 10; ++i) {
        // Odd numbers are submits and each even number is the unlink of the number before it, so
        // each cancellation keeps two entries.
        ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 2 * i + 1, 1)), RequestTable::Noted::remembered) << i;
        ASSERT_EQ(table.note_forwarded(forwarded(kCmdUnlink, 2 * i + 2, 0, 2 * i + 1)), RequestTable::Noted::remembered)
            << i;
    }
    EXPECT_EQ(table.size(), 0u);
    // Only the last two cancellations remain: submit 17 with unlink 18, and submit 19 with unlink
    // 20.
    EXPECT_EQ(table.kept_for_unlinks(), 4u);
    EXPECT_EQ(table.storage_bytes(), storage);
    ForwardedRequest found;
    for (uint32_t seq = 17; seq <= 20; ++seq) EXPECT_TRUE(table.find(seq, &found)) << seq;
    EXPECT_FALSE(table.find(16, &found)) << "the oldest is forgotten";
    EXPECT_FALSE(table.find(1, &found));
}

// The driver side notes while the client side frames and forgets.
TEST(RequestTable, TwoSidesMayUseItAtOnce) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    constexpr uint32_t kRequests = 20000;
    std::atomic<uint32_t> noted{0};
    std::thread driver_side([&] {
        for (uint32_t seq = 1; seq <= kRequests; ++seq) {
            // The client side forgets requests concurrently, so yielding while full waits for it
            // to make room.
            while (table.note_forwarded(forwarded(kCmdSubmit, seq, seq & 1)) == RequestTable::Noted::full)
                std::this_thread::yield();
            // This publishes the highest number noted. The client side does not frame a number
            // before it is published, so find cannot miss it.
            noted = seq;
        }
    });
    uint32_t answered = 0;
    for (uint32_t seq = 1; seq <= kRequests; ++seq) {
        while (noted.load() < seq) std::this_thread::yield();
        ForwardedRequest request;
        // Every reply says OUT with 8 bytes. Odd numbers were forwarded as IN, so only they keep 8
        // bytes of data, and even numbers get 0.
        const ClientPduFraming framing = frame(table, reply(kRetSubmit, seq, 0, 8, kNotIsochronous), &request);
        if (framing.answers_request && framing.data_length == (seq & 1 ? 8u : 0u)) ++answered;
        // Forgetting keeps the live count under the bound, so the driver side does not wait
        // forever.
        if (framing.answers_request) table.forget_answered(request);
    }
    driver_side.join();
    EXPECT_EQ(answered, kRequests);
    // Every request was answered exactly once and none is left live.
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
