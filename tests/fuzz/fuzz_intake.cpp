// The announcement intake, fed by a client that sends the input and ends its
// side: header, record count and records, in the pieces the input chooses.
// Every device it announces is created, started and stopped for real; its
// import session reads on from the same connection.
#include "fuzz/fuzz_harness.h"
#include "kestro/listener/kestro_rdp.h"

namespace {

// A listener whose intake runs on the fuzzer's connection instead of accepted ones.
class FuzzedListener : public KestroRDP {
public:
    FuzzedListener() : KestroRDP(&kNoConnection, 0) {}  // never listens
    int intake_on(SOCKET s) {
        accepted_socket_ = s;
        return announcement_intake();
    }

private:
    static const ConnectionRecord kNoConnection;
};
const ConnectionRecord FuzzedListener::kNoConnection = {};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::begin_run();
    const fuzzing::LeakCheck leaks;
    {
        fuzzing::ClientPeer client(fuzzing::split_input(data, size));
        if (!client.ok()) std::abort();
        {
            FuzzedListener listener;
            client.start();
            const int result = listener.intake_on(client.service_end());
            if (result != 0 && result != -1 && result != 65) std::abort();
        }  // every device stopped and deleted
        client.finish();
    }
    leaks.check();
    return 0;
}
