// The relay's client side: PDU headers, data stages and descriptors from a
// client that sends the input and ends its side, in the pieces the input
// chooses (a header may come in several reads, or with empty reads between).
// The scripted driver takes every PDU the relay writes.
#include "fuzz/fuzz_harness.h"
#include "protocol/wire/wire_codec.h"
#include "relay/relay.h"

#include <cstring>

namespace {

// A PDU the relay wrote to the driver, back in the client's byte order: header
// words 0 to 9 and the words of the descriptors that end it.
std::string in_client_order(std::string pdu) {
    const uint32_t packets = read_word(&pdu[kPduPacketCountAt], ByteOrder::host);
    if (uint64_t{packets} * kIsoDescriptorSize > pdu.size() - kPduHeaderSize) std::abort();
    convert_words(kToNetwork, &pdu[0], kPduHeaderWords);
    convert_words(kToNetwork, &pdu[pdu.size() - size_t{packets} * kIsoDescriptorSize],
                  size_t{packets} * (kIsoDescriptorSize / 4));
    return pdu;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::begin_run();
    const fuzzing::LeakCheck leaks;
    {
        fuzzing::RunDriver driver("fuzz-relay-client", true);
        fuzzing::Delivery delivery = fuzzing::split_input(data, size);
        const std::string stream = delivery.stream;
        fuzzing::ClientPeer client(std::move(delivery));
        if (!client.ok()) std::abort();
        client.start();
        const std::atomic<int32_t> stop_flag{0};
        kestro_redirection_run(client.service_end(), driver.handle, &stop_flag);  // returns once the client ended its side
        client.finish();
        // The driver got the client's PDUs in order, each whole in one write
        // that fits the relay's buffer, converted and otherwise unchanged; only
        // a RET_UNLINK that answers nothing (nothing was forwarded) is dropped.
        size_t at = 0;
        for (const std::string& pdu : driver.driver.written()) {
            if (pdu.size() < kPduHeaderSize || pdu.size() > kRelayBufferSize) std::abort();
            const std::string sent = in_client_order(pdu);
            while (stream.compare(at, sent.size(), sent) != 0 && stream.size() - at >= kPduHeaderSize &&
                   stream.compare(at, 4, std::string("\0\0\0\4", 4)) == 0)
                at += kPduHeaderSize;
            if (stream.compare(at, sent.size(), sent) != 0) std::abort();
            at += sent.size();
        }
    }
    leaks.check();
    return 0;
}
