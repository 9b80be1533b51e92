// The relay's memory of forwarded requests, and how it frames what the client
// sends back: standard replies by their request, the rest by their own words.
#include "relay/request_table.h"

#include "platform/win32.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace {

// A header as it travels from the driver to the client: words in network order.
PduHeader forwarded(uint32_t command, uint32_t sequence, uint32_t direction, uint32_t word5 = 0) {
    PduHeader h{};
    h.command = htonl(command);
    h.sequence_number = htonl(sequence);
    h.device_id = htonl(0x00010002);
    h.direction = htonl(direction);
    h.endpoint = htonl(1);
    h.transfer_flags_or_status = htonl(word5);
    return h;
}

// A header from the client after conversion: words in host order.
PduHeader reply(uint32_t command, uint32_t sequence, uint32_t direction, uint32_t data_length, uint32_t packets) {
    PduHeader h{};
    h.command = command;
    h.sequence_number = sequence;
    h.direction = direction;
    h.data_length = data_length;
    h.packet_count = packets;
    return h;
}

using Kind = ClientPduFraming::Kind;

TEST(RequestTable, FramesEachClientPduByTheRequestItAnswersOrElseByItsOwnWords) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 1, 1)), RequestTable::Noted::remembered);   // IN
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 2, 0)), RequestTable::Noted::remembered);   // OUT
    ASSERT_EQ(table.note_forwarded(forwarded(kCmdUnlink, 3, 0, 1)), RequestTable::Noted::remembered);

    struct Case {
        const char* what;
        PduHeader header;
        Kind kind;
        bool answers;
        uint32_t data_length;
        uint32_t packets;
    };
    const Case cases[] = {
        {"standard reply to IN: data, no descriptors", reply(kRetSubmit, 1, 0, 18, kNotIsochronous), Kind::submit, true,
         18, 0},
        {"standard reply to OUT: no data", reply(kRetSubmit, 2, 0, 512, kNotIsochronous), Kind::submit, true, 0, 0},
        {"reply to OUT saying IN: still no data", reply(kRetSubmit, 2, 1, 64, 0), Kind::submit, true, 0, 0},
        {"reply to IN with 0 packets", reply(kRetSubmit, 1, 0, 64, 0), Kind::submit, true, 64, 0},
        {"isochronous reply keeps its descriptors", reply(kRetSubmit, 1, 1, 24, 3), Kind::submit, true, 24, 3},
        {"reply in the client's own form", reply(kRetSubmit, 1, 1, 64, 0), Kind::submit, true, 64, 0},
        {"unknown sequence number: its own direction", reply(kRetSubmit, 9, 1, 64, 0), Kind::submit, false, 64, 0},
        {"unknown sequence number, OUT", reply(kRetSubmit, 9, 0, 64, 0), Kind::submit, false, 0, 0},
        {"unknown sequence number keeps 0xFFFFFFFF packets", reply(kRetSubmit, 9, 0, 0, kNotIsochronous),
         Kind::submit, false, 0, kNotIsochronous},
        {"submit reply under an unlink's number: its own words", reply(kRetSubmit, 3, 1, 8, 0), Kind::submit, false, 8,
         0},
        {"a submit request from the client: its own words", reply(kCmdSubmit, 1, 1, 32, 0), Kind::submit, false, 32, 0},
        {"RET_UNLINK answering the unlink", reply(kRetUnlink, 3, 0, 0, 0), Kind::unlink_reply, true, 0, 0},
        {"RET_UNLINK answering nothing", reply(kRetUnlink, 9, 0, 0, 0), Kind::refused, false, 0, 0},
        {"RET_UNLINK under a submit's number", reply(kRetUnlink, 1, 0, 0, 0), Kind::refused, false, 0, 0},
        {"CMD_UNLINK from the client", reply(kCmdUnlink, 3, 0, 0, 0), Kind::refused, false, 0, 0},
        {"command 0", reply(0, 1, 0, 0, 0), Kind::refused, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ClientPduFraming framing = frame_client_pdu(c.header, &table);
        EXPECT_EQ(framing.kind, c.kind);
        EXPECT_EQ(framing.answers_request, c.answers);
        EXPECT_EQ(framing.data_length, c.data_length);
        EXPECT_EQ(framing.packet_count, c.packets);
    }
    EXPECT_EQ(table.size(), 3u) << "framing alone forgets nothing";

    // Without a table everything is framed by its own words, unlink replies refused.
    EXPECT_EQ(frame_client_pdu(reply(kRetSubmit, 1, 0, 18, kNotIsochronous), nullptr).packet_count, kNotIsochronous);
    EXPECT_EQ(frame_client_pdu(reply(kRetUnlink, 3, 0, 0, 0), nullptr).kind, Kind::refused);
}

TEST(RequestTable, ForgetsWhatAReplyAnswered) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    EXPECT_EQ(table.note_forwarded(forwarded(kRetSubmit, 5, 1)), RequestTable::Noted::not_a_request);
    table.note_forwarded(forwarded(kCmdSubmit, 1, 1));
    table.note_forwarded(forwarded(kCmdSubmit, 2, 1));
    table.note_forwarded(forwarded(kCmdUnlink, 3, 0, 2));
    ASSERT_EQ(table.size(), 3u);

    // Answered by an unknown reply: nothing forgotten.
    const PduHeader stray = reply(kRetSubmit, 9, 1, 0, 0);
    table.forget_answered(stray, frame_client_pdu(stray, &table));
    EXPECT_EQ(table.size(), 3u);

    // The unlink reply drops the unlink and the request it unlinked, which gets no reply.
    const PduHeader unlinked = reply(kRetUnlink, 3, 0, 0, 0);
    table.forget_answered(unlinked, frame_client_pdu(unlinked, &table));
    ForwardedRequest found;
    EXPECT_FALSE(table.find(3, &found));
    EXPECT_FALSE(table.find(2, &found));
    ASSERT_TRUE(table.find(1, &found));
    EXPECT_EQ(found.direction, 1u);

    const PduHeader answer = reply(kRetSubmit, 1, 0, 4, kNotIsochronous);
    table.forget_answered(answer, frame_client_pdu(answer, &table));
    EXPECT_EQ(table.size(), 0u);
    EXPECT_EQ(frame_client_pdu(answer, &table).packet_count, kNotIsochronous) << "a second reply is unknown";

    // A sequence number forwarded again replaces its request.
    table.note_forwarded(forwarded(kCmdSubmit, 7, 1));
    table.note_forwarded(forwarded(kCmdSubmit, 7, 0));
    EXPECT_EQ(table.size(), 1u);
    EXPECT_EQ(frame_client_pdu(reply(kRetSubmit, 7, 1, 64, 0), &table).data_length, 0u) << "now an OUT request";
}

TEST(RequestTable, IsBoundedAndRemembersNothingWhenFull) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    for (uint32_t seq = 1; seq <= kRequestTableCapacity; ++seq)
        ASSERT_EQ(table.note_forwarded(forwarded(kCmdSubmit, seq, 1)), RequestTable::Noted::remembered) << seq;
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, kRequestTableCapacity + 1, 1)), RequestTable::Noted::full);
    ForwardedRequest found;
    EXPECT_FALSE(table.find(kRequestTableCapacity + 1, &found));
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, 17, 0)), RequestTable::Noted::remembered)
        << "a number already held is replaced, even when full";

    const PduHeader answer = reply(kRetSubmit, 1, 0, 0, kNotIsochronous);
    table.forget_answered(answer, frame_client_pdu(answer, &table));
    EXPECT_EQ(table.note_forwarded(forwarded(kCmdSubmit, kRequestTableCapacity + 1, 1)),
              RequestTable::Noted::remembered)
        << "room again once a reply has passed";
    EXPECT_EQ(table.size(), kRequestTableCapacity);
}

// The driver side notes while the client side frames and forgets.
TEST(RequestTable, TwoSidesMayUseItAtOnce) {
    RequestTable table;
    ASSERT_TRUE(table.ok());
    constexpr uint32_t kRequests = 20000;
    std::atomic<uint32_t> noted{0};
    std::thread driver_side([&] {
        for (uint32_t seq = 1; seq <= kRequests; ++seq) {
            while (table.note_forwarded(forwarded(kCmdSubmit, seq, seq & 1)) == RequestTable::Noted::full)
                std::this_thread::yield();
            noted = seq;
        }
    });
    uint32_t answered = 0;
    for (uint32_t seq = 1; seq <= kRequests; ++seq) {
        while (noted.load() < seq) std::this_thread::yield();
        const PduHeader answer = reply(kRetSubmit, seq, 0, 8, kNotIsochronous);
        const ClientPduFraming framing = frame_client_pdu(answer, &table);
        if (framing.answers_request && framing.data_length == (seq & 1 ? 8u : 0u)) ++answered;
        table.forget_answered(answer, framing);
    }
    driver_side.join();
    EXPECT_EQ(answered, kRequests);
    EXPECT_EQ(table.size(), 0u);
}

}  // namespace
