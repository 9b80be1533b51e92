// Writes the seed corpus of every fuzz target from valid exchanges: the
// scripted client's announcement and replies, and PDUs that the USB device
// emulator answers. Run as: make_fuzz_corpus <corpus folder>; each target's
// seeds go to <corpus folder>/<target>/<name>.
#include "fuzz/fuzz_harness.h"
#include "peers/scripted_client.h"
#include "peers/usb_device_emulator.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <initializer_list>

using namespace peers;

namespace {

std::filesystem::path g_root;

// Creates the target's folder and writes the seed, replacing any earlier file of that name. It
// returns false when the file cannot be opened or written. A folder that cannot be made is not
// reported here, but the open then fails and the result is false.
bool write_seed(const std::string& target, const std::string& name, const std::string& bytes) {
    const std::filesystem::path folder = g_root / target;
    std::error_code error;
    // The error_code overload keeps this call from throwing, and it stays quiet when the folder
    // already exists.
    std::filesystem::create_directories(folder, error);
    std::ofstream out(folder / name, std::ios::binary | std::ios::trunc);
    out << bytes;
    return bool(out);
}

// A client stream with its split table in front (see fuzzing::split_input).
std::string cut(std::initializer_list<uint8_t> lengths, const std::string& stream) {
    // The table is one count byte followed by one byte per length, so it holds at most 255 reads
    // of at most 255 bytes each. For example, cut({10, 38}, s) yields the bytes 2, 10, 38 followed
    // by s.
    std::string input(1, static_cast<char>(lengths.size()));
    for (uint8_t length : lengths) input += static_cast<char>(length);
    return input + stream;
}
// With no lengths the table is a single zero byte, so the whole stream follows it unsplit.
std::string whole(const std::string& stream) { return cut({}, stream); }

std::string setup(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
    // The three 16-bit fields go low byte first. A value of 0x0302 becomes the bytes 0x02, 0x03.
    const uint8_t bytes[8] = {request_type, request, uint8_t(value), uint8_t(value >> 8),
                              uint8_t(index), uint8_t(index >> 8), uint8_t(length), uint8_t(length >> 8)};
    return std::string(reinterpret_cast<const char*>(bytes), 8);
}

// A submit request as the driver emits it (network byte order), with its data
// stage and descriptors.
std::string request(uint32_t sequence, uint32_t direction, uint32_t endpoint, uint32_t length,
                    const std::string& setup_bytes = std::string(8, '\0'), const std::string& out_data = "",
                    uint32_t packets = 0) {
    // Fields not set below stay zero from the value-initialisation. Only isochronous requests
    // (packets nonzero) get a start frame of 16 and an interval of 1.
    PduHeader h{};
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    h.device_id = 0x00010002;
    h.direction = direction;
    h.endpoint = endpoint;
    h.data_length = length;
    h.packet_count = packets;
    h.start_frame = packets ? 16 : 0;
    h.interval_or_error_count = packets ? 1 : 0;
    // Exactly 8 bytes are copied, so setup_bytes must hold at least 8; the default is 8 zero
    // bytes.
    std::memcpy(h.setup, setup_bytes.data(), 8);
    std::string pdu = encode_pdu_header(h, ByteOrder::network) + out_data;
    // Each packet gets an equal share of the length at consecutive offsets. For 3 * 1024 bytes in
    // 3 packets the offsets are 0, 1024 and 2048, each 1024 long. A remainder that does not divide
    // evenly is left out. With no packets the loop never runs, so nothing is divided by zero.
    for (uint32_t i = 0; i < packets; ++i)
        pdu += encode_iso_descriptor(IsoPacketDescriptor{i * (length / packets), length / packets, 0, 0},
                                     ByteOrder::network);
    return pdu;
}

// Driver requests of a device's first minutes: enumeration, configuration,
// bulk both ways, an isochronous read.
std::vector<std::string> typical_requests() {
    // Sequence numbers run 1 to 9 in list order. typical_replies feeds this list in that order to
    // a single emulator.
    return {
        request(1, 1, 0, 18, setup(0x80, 6, 0x0100, 0, 18)),
        request(2, 0, 0, 0, setup(0x00, 5, 3, 0, 0)),
        request(3, 1, 0, 9, setup(0x80, 6, 0x0200, 0, 9)),
        request(4, 1, 0, 255, setup(0x80, 6, 0x0302, 0x0409, 255)),
        request(5, 0, 0, 0, setup(0x00, 9, 1, 0, 0)),
        request(6, 0, 2, 64, std::string(8, '\0'), std::string(64, 'o')),
        request(7, 1, 1, 512),
        request(8, 1, 3, 3 * 1024, std::string(8, '\0'), "", 3),
        request(9, 1, 5, 8),  // no such endpoint: stalls
    };
}

// The emulator's replies to those requests, as the client sends them.
std::vector<std::string> typical_replies() {
    // One emulator answers every request in turn. A request whose exchange is not ok adds no
    // reply, so the reply list can be shorter than the request list and its indices need not match
    // sequence numbers.
    UsbDeviceEmulator device;
    std::vector<std::string> replies;
    for (const std::string& r : typical_requests()) {
        PduExchange exchange = device.handle(r);
        if (exchange.ok()) replies.push_back(exchange.reply);
    }
    return replies;
}

std::string joined(const std::vector<std::string>& parts) {
    std::string all;
    for (const std::string& p : parts) all += p;
    return all;
}

// One driver read per PDU (see fuzzing::split_driver_reads).
std::string driver_reads(const std::vector<std::string>& pdus) {
    // Each PDU is prefixed by its length as two big-endian bytes, capped at 0xFFFF; anything past
    // the cap is cut off. A 48-byte PDU gets the prefix 0x00 0x30.
    std::string input;
    for (const std::string& pdu : pdus) {
        const size_t length = std::min<size_t>(pdu.size(), 0xFFFF);
        input += static_cast<char>(length >> 8);
        input += static_cast<char>(length & 0xFF);
        input += pdu.substr(0, length);
    }
    return input;
}

// The device-list and import replies for the emulator listed as the session's
// device, after `others`.
std::string session_replies(std::vector<ListedDevice> others, bool list_the_device = true) {
    // The device list names `others` first and then, when asked, the emulator's own record under
    // the session bus id. The import reply for that record follows either way, so the "not-listed"
    // seed still carries an import reply.
    UsbDeviceEmulator device;
    const DeviceRecord record = device.device_record(make_device(fuzzing::kSessionBusId, 3, 2, 0));
    if (list_the_device) others.push_back(ListedDevice{record, device.interface_records()});
    return device_list_reply_bytes(others) + import_reply_bytes(record);
}

// The writes are chained with &&, so the first failure stops the remaining seeds of this target
// and of every later group. with_session puts the list and import replies directly after an
// announcement of the session device.
bool intake_seeds() {
    const std::string with_session = announcement_bytes({fuzzing::kSessionBusId}) + session_replies({});
    return write_seed("fuzz_intake", "one-device", whole(announcement_bytes({"1-1"}))) &&
           write_seed("fuzz_intake", "no-device", whole(announcement_bytes({}))) &&
           write_seed("fuzz_intake", "two-devices-one-prefix", whole(announcement_bytes({"1-1", "1-10"}))) &&
           write_seed("fuzz_intake", "bus-id-fills-its-field", whole(announcement_bytes({std::string(32, 'b')}))) &&
           write_seed("fuzz_intake", "header-count-record-in-pieces",
                      cut({3, 5, 2, 2, 30}, announcement_bytes({"2-1"}))) &&
           write_seed("fuzz_intake", "announcement-then-session", whole(with_session)) &&
           // Found by fuzzing: each record replaced a device still waiting for its turn, and
           // each replacement waited for the waiter's next look at its stop flag.
           write_seed("fuzz_intake", "replacing-devices-waiting-their-turn",
                      whole(announcement_bytes(std::vector<std::string>(20, "1-1"))));
}

bool import_session_seeds() {
    // This is every emulator reply back to back, as the client would relay them after the import.
    const std::string relayed = joined(typical_replies());
    ListedDevice other{make_device("1-1", 1, 1, 2), {{7, 1, 2, 0}, {3, 1, 1, 0}}};
    ListedDevice printer{make_device(fuzzing::kSessionBusId, 3, 2, 2), {{3, 0, 0, 0}, {7, 1, 2, 0}}};
    const std::string printer_session =
        device_list_reply_bytes({printer}) + import_reply_bytes(printer.record);
    const std::string t = "fuzz_import_session";
    // printer-interface keeps only the first 48 + 18 bytes of the relayed stream. 48 is the split
    // used elsewhere for one header, and 18 is the data length of the first request.
    // replies-in-pieces splits the start of its stream into reads of 7, 4, 100, 200, 10 and 38
    // bytes.
    return write_seed(t, "listed-imported-relayed", whole(session_replies({other}) + relayed)) &&
           write_seed(t, "printer-interface", whole(printer_session + relayed.substr(0, 48 + 18))) &&
           write_seed(t, "not-listed", whole(session_replies({other}, false))) &&
           write_seed(t, "empty-list", whole(device_list_reply_bytes({}))) &&
           write_seed(t, "replies-in-pieces", cut({7, 4, 100, 200, 10, 38}, session_replies({other}) + relayed));
}

// Only the command, sequence, length and packet count are set; every other header field is zero.
// The tail follows as the reply's data.
std::string reply_to(uint32_t command, uint32_t sequence, uint32_t actual_length, uint32_t packets,
                     const std::string& tail = "") {
    PduHeader h{};
    h.command = command;
    h.sequence_number = sequence;
    h.data_length = actual_length;
    h.packet_count = packets;
    return encode_pdu_header(h, ByteOrder::network) + tail;
}

bool relay_client_seeds() {
    // Seeds below index replies[0] and replies[1], so the emulator must have answered at least the
    // first two requests.
    const std::vector<std::string> replies = typical_replies();
    const std::string all = joined(replies);
    const std::string t = "fuzz_relay_client";
    // A header is cut into 10 + 38 bytes, or 20 + 28 bytes with three empty reads between. The
    // data stage is cut as 48 + 5 + 13.
    bool ok = write_seed(t, "enumeration-bulk-iso", whole(all)) &&
              write_seed(t, "header-in-two-reads", cut({10, 38}, replies[0])) &&
              write_seed(t, "empty-reads-within-a-header", cut({20, 0, 0, 0, 28}, replies[1])) &&
              write_seed(t, "data-stage-in-pieces", cut({48, 5, 13}, replies[0])) &&
              // A RET_UNLINK that answers nothing is dropped; the stream goes on.
              write_seed(t, "unlink-reply-to-nothing-then-a-reply", whole(reply_to(kRetUnlink, 9, 0, 0) + replies[1]));
    // Seed names count from 1 in reply order, which need not be the sequence number.
    for (size_t i = 0; i < replies.size(); ++i)
        ok = ok && write_seed(t, "reply-" + std::to_string(i + 1), whole(replies[i]));
    return ok;
}

bool relay_driver_seeds() {
    const std::vector<std::string> requests = typical_requests();
    PduHeader unlink{};
    // Command 2 is written as a literal here, and the header goes out with no data after it.
    unlink.command = 2;
    unlink.sequence_number = 10;
    const std::string t = "fuzz_relay_driver";
    // Each request is one driver read, using the framing of driver_reads.
    bool ok = write_seed(t, "enumeration-bulk-iso", driver_reads(requests)) &&
              write_seed(t, "other-command", driver_reads({encode_pdu_header(unlink, ByteOrder::network)}));
    for (size_t i = 0; i < requests.size(); ++i)
        ok = ok && write_seed(t, "request-" + std::to_string(i + 1), driver_reads({requests[i]}));
    return ok;
}

// Steps of fuzz_reply_rules: a PDU the driver forwards (its header), or one the client sends (whole).
std::string forwarded(const std::string& pdu) { return std::string(1, '\0') + pdu.substr(0, kPduHeaderBytes); }
std::string from_client(const std::string& pdu) { return std::string(1, '\1') + pdu; }

// The sequence number being unlinked travels in transfer_flags_or_status. The unlink carries its
// own sequence number as well.
std::string unlink_of(uint32_t sequence, uint32_t unlinked) {
    PduHeader h{};
    h.command = kCmdUnlink;
    h.sequence_number = sequence;
    h.device_id = 0x00010002;
    h.transfer_flags_or_status = unlinked;
    return encode_pdu_header(h, ByteOrder::network);
}

bool reply_rules_seeds() {
    const std::vector<std::string> requests = typical_requests();
    UsbDeviceEmulator device;
    std::string exchanges;
    // Each forwarded request header is followed by the client's reply only when the emulator's
    // exchange succeeded. A request it does not answer therefore stands alone.
    for (const std::string& r : requests) {
        PduExchange exchange = device.handle(r);
        exchanges += forwarded(r);
        if (exchange.ok()) exchanges += from_client(exchange.reply);
    }
    const std::string t = "fuzz_reply_rules";
    // This is the 512-byte bulk read of sequence 7 from typical_requests, which the unlink seeds
    // cancel with unlink number 10.
    const std::string in = forwarded(request(7, 1, 1, 512));
    // The first byte: 0 without device rules, 1 with them.
    const std::string plain(1, '\0'), with_rules(1, '\1');
    // unlink-ignored-late-reply answers the already unlinked sequence 7 with 4 bytes of data.
    // more-than-asked answers a request for 18 bytes with a length of 19 and 19 bytes of data.
    return write_seed(t, "enumeration-bulk-iso", plain + exchanges) &&
           write_seed(t, "enumeration-bulk-iso-with-rules", with_rules + exchanges) &&
           write_seed(t, "unlink-answered",
                      plain + in + forwarded(unlink_of(10, 7)) + from_client(reply_to(kRetUnlink, 10, 0, 0))) &&
           write_seed(t, "unlink-ignored-late-reply",
                      plain + in + forwarded(unlink_of(10, 7)) +
                          from_client(reply_to(kRetSubmit, 7, 4, kNotIsochronous, "late"))) &&
           write_seed(t, "more-than-asked",
                      plain + forwarded(request(1, 1, 0, 18)) +
                          from_client(reply_to(kRetSubmit, 1, 19, 0, std::string(19, 'd'))));
}

}  // namespace

// The secure channel's steps after its handshake (see fuzz_secure_channel.cpp):
// a kind byte, a 2-byte big-endian length, the bytes.
std::string step(uint8_t kind, const std::string& bytes) {
    // The length takes its two low bytes big-endian, so sizes over 65535 wrap. The 20000-byte
    // payload gets 0x4E, 0x20.
    return std::string{static_cast<char>(kind), static_cast<char>(bytes.size() >> 8), static_cast<char>(bytes.size())} +
           bytes;
}

// Worked mode bytes: 7 << 2 is 28, piece size 7 with both flags clear. 3 sets both bit 0 and bit 1
// with piece size 0. 5 << 2 is piece size 5.
bool secure_channel_seeds() {
    const std::string t = "fuzz_secure_channel";
    const std::string big(20000, 'x');
    // Mode byte: bit 0 in place, bit 1 Wine's close_notify, bits 2-4 the piece size.
    return write_seed(t, "data-both-ways", std::string(1, 7 << 2) + step(1, "hello") + step(4, "answer") + step(1, big)) &&
           write_seed(t, "data-byte-at-a-time-then-close", std::string(1, 0) + step(1, "abc") + step(3, "")) &&
           write_seed(t, "in-place-wine-close", std::string(1, 3) + step(1, big) + step(1, "tail") + step(3, "")) &&
           write_seed(t, "tampered-record", std::string(1, 5 << 2) + step(1, "before") + step(2, std::string("\x07\x01" "after", 7))) &&
           write_seed(t, "renegotiation", std::string(1, 1) + step(1, "x") + step(5, "")) &&
           write_seed(t, "header-too-long", std::string(1, 7 << 2) + step(0, std::string("\x17\x03\x03\x48\x01", 5))) &&
           write_seed(t, "not-tls", std::string(1, 1) + step(0, "GET / HTTP/1.1\r\n")) &&
           write_seed(t, "empty-and-partial-records",
                      std::string(1, 2 << 2) + step(0, std::string("\x17\x03\x03\x00\x00\x17\x03", 7)) + step(1, "y"));
}

// The same steps under the stand-in's null cipher (see fuzz_secure_channel_records.cpp),
// with a handshake record for kind 5.
bool secure_channel_records_seeds() {
    // The first four seeds and the last two match secure_channel_seeds byte for byte. Kind 5 is
    // named handshake-record here. 1 | 6 << 2 is 25: in place with piece size 6.
    const std::string t = "fuzz_secure_channel_records";
    const std::string big(20000, 'x');
    return write_seed(t, "data-both-ways", std::string(1, 7 << 2) + step(1, "hello") + step(4, "answer") + step(1, big)) &&
           write_seed(t, "data-byte-at-a-time-then-close", std::string(1, 0) + step(1, "abc") + step(3, "")) &&
           write_seed(t, "in-place-wine-close", std::string(1, 3) + step(1, big) + step(1, "tail") + step(3, "")) &&
           write_seed(t, "tampered-record", std::string(1, 5 << 2) + step(1, "before") + step(2, std::string("\x07\x01" "after", 7))) &&
           write_seed(t, "handshake-record", std::string(1, 1) + step(1, "x") + step(5, "")) &&
           // In place with reads of 4096 bytes: the three records come in one read.
           write_seed(t, "in-place-records-in-one-read",
                      std::string(1, 1 | 6 << 2) + step(1, "first") + step(1, "second") + step(4, "reply") +
                          step(1, "third")) &&
           write_seed(t, "header-too-long", std::string(1, 7 << 2) + step(0, std::string("\x17\x03\x03\x48\x01", 5))) &&
           write_seed(t, "empty-and-partial-records",
                      std::string(1, 2 << 2) + step(0, std::string("\x17\x03\x03\x00\x00\x17\x03", 7)) + step(1, "y"));
}

// main exits with 2 for a wrong argument count and 1 when any seed cannot be written. Because of
// the && chain, the groups after the failing one are skipped. It returns 0 when every seed is
// written.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "Use: make_fuzz_corpus <corpus folder>\n");
        return 2;
    }
    g_root = argv[1];
    if (!(intake_seeds() && import_session_seeds() && relay_client_seeds() && relay_driver_seeds() &&
          reply_rules_seeds() && secure_channel_seeds() &&
          secure_channel_records_seeds())) {
        std::fprintf(stderr, "make_fuzz_corpus: cannot write under %s\n", argv[1]);
        return 1;
    }
    return 0;
}
