// The relay's driver side: PDUs of any length, one per driver read, as the
// input gives them, then a read of 0 bytes that ends the relay. The client is
// connected and silent, and receives whatever the relay forwards.
#include "fuzz/fuzz_harness.h"
#include "relay/relay.h"
#include "peers/usb_device_emulator.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::begin_run();
    const fuzzing::LeakCheck leaks;
    {
        fuzzing::RunDriver driver("fuzz-relay-driver", true);
        const std::vector<std::string> reads = fuzzing::split_driver_reads(data, size);
        std::string driver_stream;
        for (const std::string& pdu : reads) {
            driver.driver.push_pdu(pdu);
            driver_stream += pdu;
        }
        driver.driver.fail_next_read(0);
        fuzzing::ClientPeer client(fuzzing::ClientPeer::silent());
        if (!client.ok()) std::abort();
        client.start();
        const std::atomic<int32_t> stop_flag{0};
        kestro_redirection_run(client.service_end(), driver.handle, &stop_flag);
        client.finish();
        // What reached the client is the driver's PDUs byte for byte, whole
        // ones only, in order, and each submit request among them exactly as
        // long as its header says.
        const std::string& received = client.received();
        if (driver_stream.compare(0, received.size(), received) != 0) std::abort();
        size_t whole = 0;
        for (const std::string& pdu : reads) {
            if (whole == received.size()) break;
            whole += pdu.size();
            if (pdu.size() < kPduHeaderSize) std::abort();
            const PduHeader header = peers::decode_pdu_header(pdu.data(), peers::ByteOrder::network);
            if (header.command == kCmdSubmit && peers::pdu_size(header) != pdu.size()) std::abort();
        }
        if (whole != received.size()) std::abort();
    }
    leaks.check();
    return 0;
}
