// The secure channel's record handling, at speed: the stand-in's null cipher
// (standin::use_null_cipher) stands in for TLS, so the handshake is one short
// record each way and records seal and open with a checksum, while Schannel's
// statuses and buffers stay those of the real path. Byte 0 chooses how the
// channel takes ciphertext (bit 0: records opened in place as the relay opens
// them, else fed and processed; bit 1: the close_notify answered as Wine
// answers it; bits 2-4: the piece size it is fed in or, in place, the size of
// the relay's reads of the peer's stream, the rest read at the end; pieces
// under 4096 bytes split a step's first and last 64 bytes, its middle whole).
// Then steps, each a kind
// byte, a 2-byte big-endian length and that many bytes:
//   0  the bytes themselves, as ciphertext from the peer
//   1  the peer's application data: the bytes as records
//   2  the peer's next record of the bytes with one of its bytes changed
//      (the first byte of the step says which, the second how)
//   3  the peer's close_notify
//   4  the channel's plaintext to the peer
//   5  a handshake record from the peer (it asks for a new handshake)
// Whatever comes, the plaintext the channel gives out is a prefix of what the
// peer wrote, its buffers stay within their bounds, every record the channel
// sends opens at the peer and its data is what the channel was given, and a
// run releases every certificate, chain, credential and context it took.
//
// The handshake is made once and its channel kept across inputs for as long
// as a run leaves it open and holding nothing (no ciphertext, plaintext or
// output): such a channel, its records counted from 0 again, reads and writes
// as a fresh one would, so each input still runs as if alone.
#include "channel/secure_channel.h"
#include "channel/service_certificate.h"
#include "peers/test_certificates.h"
#include "standin/fakes/standin_control.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr uint8_t kAlertRecord = 21;
constexpr uint8_t kApplicationDataRecord = 23;
constexpr size_t kMaxRecordData = 16384;
// Pieces cost a pass of the channel each, and what tells is where a record
// starts and ends: pieces smaller than kWholePiece split the first and last
// kSplitEdge bytes of a step, and its middle comes in one piece.
constexpr size_t kWholePiece = 4096;
constexpr size_t kSplitEdge = 64;

// The next piece at `at` of `length` bytes (a step's, or what the relay has
// not read) when pieces are `piece` bytes.
size_t next_piece(size_t piece, size_t at, size_t length) {
    if (piece < kWholePiece && at >= kSplitEdge && length - at > kSplitEdge + piece)
        return length - kSplitEdge - at;  // up to the last edge
    return std::min(piece, length - at);
}

void require(bool condition) {
    if (!condition) std::abort();
}

struct Setup {
    std::shared_ptr<ChannelCredential> credential;
    size_t objects = 0;  // the credential's own, open for the process's life
};

const Setup& setup() {
    static Setup* s = [] {
        auto* made = new Setup;
        const TestPki& pki = test_pki();
        require(standin::add_machine_certificate(pki.desktop.certificate_pem, pki.desktop.key_pem));
        PCCERT_CONTEXT certificate = nullptr;
        require(find_service_certificate(pki.desktop.sha1, &certificate) == ServiceCertificateLookup::found);
        SECURITY_STATUS status = 0;
        require(ChannelCredential::acquire(certificate, &made->credential, &status) == 0);
        require(standin::use_null_cipher(true, {pki.client.certificate_pem}));
        made->objects = standin::open_crypto_objects();
        return made;
    }();
    return *s;
}

// The client program's side under the null cipher.
struct NullPeer {
    uint64_t write_sequence = 0;
    uint64_t read_sequence = 0;
    bool closed = false;                 // it sent its close_notify
    bool alerted = false;                // the channel sent an alert: nothing may follow
    std::vector<uint8_t> from_channel;   // records not whole yet
    std::vector<uint8_t> data;           // what the channel's records held

    std::vector<uint8_t> seal(uint8_t type, const uint8_t* bytes, size_t length) {
        return standin::null_cipher_record(type, bytes, length, write_sequence++);
    }

    // Every record the channel sends opens, in order, and nothing follows an alert.
    void take(const uint8_t* bytes, size_t length) {
        from_channel.insert(from_channel.end(), bytes, bytes + length);
        size_t at = 0;
        while (from_channel.size() - at >= 5) {
            size_t record = 5 + (((size_t)from_channel[at + 3] << 8) | from_channel[at + 4]);
            if (from_channel.size() - at < record) break;
            require(!alerted);
            uint8_t type = 0;
            std::vector<uint8_t> plain;
            require(standin::null_cipher_open(from_channel.data() + at, record, read_sequence++, &type, &plain));
            if (type == kAlertRecord) {
                require(plain.size() == 2);
                alerted = true;
            } else {
                require(type == kApplicationDataRecord && !plain.empty() && plain.size() <= kMaxRecordData);
                data.insert(data.end(), plain.begin(), plain.end());
            }
            at += record;
        }
        from_channel.erase(from_channel.begin(), from_channel.begin() + (long)at);
    }
};

// The channel a run leaves open and empty, for the next one.
struct KeptChannel {
    std::unique_ptr<SecureChannel> channel;
    size_t objects = 0;  // open crypto objects with it alive

    bool reusable() const {
        size_t output = 0;
        channel->pending_output(&output);
        return channel->state() == ChannelState::open && channel->held_ciphertext() == 0 &&
               channel->plaintext_available() == 0 && output == 0;
    }
};

// A channel whose handshake (the hello each way, through the channel's own
// buffer) is done: the kept one when it can serve, else a new one.
SecureChannel& open_channel(const Setup& s, KeptChannel* kept) {
    if (kept->channel && kept->reusable()) {
        standin::null_cipher_restart_sequences();
        return *kept->channel;
    }
    kept->channel.reset();
    require(standin::open_crypto_objects() == s.objects);
    kept->channel.reset(new SecureChannel);
    SecureChannel& channel = *kept->channel;
    require(channel.start(s.credential, {CertificatePin{PinKind::certificate, test_pki().client.sha256, {}}}) == 0);
    const std::vector<uint8_t> hello = standin::null_cipher_hello();
    size_t length = 0;
    const uint8_t* out = channel.pending_output(&length);
    require(length == hello.size() && std::equal(hello.begin(), hello.end(), out));
    channel.sent(length);
    require(channel.feed(hello.data(), hello.size()) == hello.size());
    channel.process();
    require(channel.state() == ChannelState::open && channel.plaintext_available() == 0);
    kept->objects = standin::open_crypto_objects();
    return channel;
}

// Bytes added at the back and taken from the front, without a vector's
// insert and erase for each piece (those cost most of a run in place).
struct ByteQueue {
    std::vector<uint8_t> bytes;
    size_t front = 0;

    uint8_t* data() { return bytes.data() + front; }
    size_t size() const { return bytes.size() - front; }
    void add(const uint8_t* from, size_t length) {
        if (front > 0 && front >= bytes.size() / 2) {
            std::memmove(bytes.data(), data(), size());
            bytes.resize(size());
            front = 0;
        }
        const size_t at = bytes.size();
        bytes.resize(at + length);
        if (length > 0) std::memcpy(bytes.data() + at, from, length);
    }
    void take(size_t count) {
        front += count;
        if (front == bytes.size()) clear();
    }
    void clear() {
        bytes.clear();
        front = 0;
    }
};

struct Run {
    explicit Run(SecureChannel& c) : channel(c) {}
    SecureChannel& channel;
    NullPeer peer;
    bool in_place = false;
    size_t piece = 1;
    std::vector<uint8_t> written_by_peer;  // every byte of data the peer sealed
    std::vector<uint8_t> received;         // every byte the channel gave out
    std::vector<uint8_t> sent_by_channel;  // what the channel was given to seal
    ByteQueue relay_buffer;                // the in-place reader's ciphertext
    ByteQueue unread;                      // the peer's stream the relay has not read yet

    void take_plaintext() {
        size_t n = channel.plaintext_available();
        require(n <= kChannelPlaintextAhead + kMaxRecordData);
        std::vector<uint8_t> plain(n);
        require(channel.read_plaintext(plain.data(), n) == n);
        received.insert(received.end(), plain.begin(), plain.end());
    }

    // Ciphertext from the peer, the channel's way of the run.
    void to_channel(const std::vector<uint8_t>& bytes) { to_channel(bytes.data(), bytes.size()); }

    void to_channel(const uint8_t* bytes, size_t length) {
        if (in_place) {
            // The relay reads the stream in pieces, records or not: one read
            // may hold several records and the start of the next.
            unread.add(bytes, length);
            // A read takes `piece` bytes, or the middle of what came up to the last edge.
            for (size_t read_in_step = 0; unread.size() >= piece;) {
                const size_t read = next_piece(piece, read_in_step, read_in_step + unread.size());
                open_in_place(unread.data(), read);
                unread.take(read);
                read_in_step += read;
            }
            return;
        }
        size_t at = 0;
        while (at < length) {
            size_t taken = channel.feed(bytes + at, next_piece(piece, at, length));
            channel.process();
            require(channel.held_ciphertext() <= kChannelCiphertextCapacity);
            take_plaintext();
            if (taken == 0) break;
            at += taken;
        }
    }

    // The relay's last read: what is left of the stream.
    void read_the_rest() {
        if (unread.size() > 0) open_in_place(unread.data(), unread.size());
        unread.clear();
    }

    // A read of the relay: added to its buffer, and every whole record there
    // opened in place.
    void open_in_place(const uint8_t* bytes, size_t length) {
        relay_buffer.add(bytes, length);
        if (channel.state() != ChannelState::open) return;
        OpenedRecords opened;
        if (channel.open_in_place(relay_buffer.data(), relay_buffer.size(), &opened) != 0) return;
        require(opened.plaintext <= opened.consumed && opened.consumed <= relay_buffer.size());
        received.insert(received.end(), relay_buffer.data(), relay_buffer.data() + opened.plaintext);
        relay_buffer.take(opened.consumed);
        // A reader's buffer is bounded as the channel's is: a record that never completes ends it.
        if (relay_buffer.size() > kChannelCiphertextCapacity) relay_buffer.clear();
    }

    void to_peer() {
        size_t length = 0;
        const uint8_t* out = channel.pending_output(&length);
        peer.take(out, length);
        channel.sent(length);
    }

    // What came out since the last check follows on what did before.
    void check_prefix() {
        require(received.size() <= written_by_peer.size());
        require(std::equal(received.begin() + (long)checked, received.end(), written_by_peer.begin() + (long)checked));
        checked = received.size();
    }
    size_t checked = 0;    // received bytes already compared
    bool stray_fed = false;  // ciphertext other than the peer's records of data, as sealed, went in
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Setup& s = setup();
    if (size < 1) return 0;
    standin::close_notify_as_wine((data[0] & 2) != 0);
    static KeptChannel* kept = new KeptChannel;
    {
        Run run(open_channel(s, kept));
        static const size_t pieces[] = {1, 2, 3, 5, 13, 100, 4096, 1 << 20};
        run.piece = pieces[(data[0] >> 2) & 7];
        run.in_place = (data[0] & 1) != 0;
        const std::vector<uint8_t> hello = standin::null_cipher_hello();

        size_t at = 1;
        while (at + 3 <= size) {
            uint8_t kind = data[at] % 6;
            size_t step = std::min<size_t>(((size_t)data[at + 1] << 8) | data[at + 2], size - at - 3);
            const uint8_t* bytes = data + at + 3;
            at += 3 + step;
            switch (kind) {
            case 0:
                run.stray_fed = run.stray_fed || step > 0;
                run.to_channel(bytes, step);
                break;
            case 1:
            case 2: {
                if (step == 0 || run.peer.closed) break;
                std::vector<uint8_t> records;
                for (size_t from = 0; from < step; from += kMaxRecordData) {
                    std::vector<uint8_t> record = run.peer.seal(kApplicationDataRecord, bytes + from,
                                                                std::min(kMaxRecordData, step - from));
                    records.insert(records.end(), record.begin(), record.end());
                }
                run.written_by_peer.insert(run.written_by_peer.end(), bytes, bytes + step);
                if (kind == 2) records[bytes[0] % records.size()] ^= (uint8_t)(step > 1 ? bytes[1] | 1 : 1);
                const bool was_open = run.channel.state() == ChannelState::open;
                run.to_channel(records);
                // The peer's records as sealed, with no stray bytes before them,
                // keep an open channel open (a kept one too: its count restarted).
                if (kind == 1 && was_open && !run.stray_fed) require(run.channel.state() == ChannelState::open);
                run.stray_fed = run.stray_fed || kind == 2;
                break;
            }
            case 3: {
                if (run.peer.closed) break;
                run.peer.closed = true;
                const uint8_t close_notify[2] = {1, 0};
                run.to_channel(run.peer.seal(kAlertRecord, close_notify, 2));
                break;
            }
            case 4:
                if (run.channel.state() == ChannelState::open && step > 0) {
                    require(run.channel.write_plaintext(bytes, step) == 0);
                    run.sent_by_channel.insert(run.sent_by_channel.end(), bytes, bytes + step);
                }
                break;
            case 5:
                if (run.peer.closed) break;
                run.stray_fed = true;
                run.to_channel(hello);
                break;
            }
            run.check_prefix();
            run.to_peer();
        }
        if (run.in_place) {
            run.read_the_rest();
            run.to_peer();
        }
        // What the channel sealed reached the peer in order, and whole while it is open.
        require(run.peer.data.size() <= run.sent_by_channel.size() &&
                std::equal(run.peer.data.begin(), run.peer.data.end(), run.sent_by_channel.begin()));
        if (run.channel.state() == ChannelState::open) require(run.peer.data == run.sent_by_channel);
        run.check_prefix();
    }
    // A channel left open and empty serves the next input; any other goes,
    // and with it every object it took.
    if (kept->reusable()) {
        require(standin::open_crypto_objects() == kept->objects);
    } else {
        kept->channel.reset();
        require(standin::open_crypto_objects() == s.objects);
    }
    return 0;
}
