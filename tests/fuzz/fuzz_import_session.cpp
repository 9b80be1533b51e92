// The import session of one announced device, fed by a client that sends the
// input and ends its side: the device-list reply, the import reply and then
// the PDUs for the relay, in the pieces the input chooses. A scripted driver
// accepts the plug-in, so a session that gets that far relays and unplugs.
#include "driver/driver_interface.h"
#include "fuzz/fuzz_harness.h"
#include "protocol/session/import_session.h"

#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzzing::begin_run();
    const fuzzing::LeakCheck leaks;
    {
        fuzzing::RunDriver driver("fuzz-import-session", false);  // open_driver finds and opens it
        standin::set_setup_devices({standin::SetupDevice{{kDriverHardwareId}, false, driver.path}});
        fuzzing::ClientPeer client(fuzzing::split_input(data, size));
        if (!client.ok()) std::abort();
        client.start();
        const std::atomic<int32_t> stop_flag{0};
        // The worker hands the session the whole field of its announcement record.
        char bus_id[kBusIdLength] = {};
        std::strncpy(bus_id, fuzzing::kSessionBusId, sizeof bus_id - 1);
        const int result = import_session(client.service_end(), bus_id, &stop_flag);
        if (result != 0 && result != 1) std::abort();
        if (result == 1 && driver.driver.unplug_records().size() != 1) std::abort();  // relayed, then unplugged
        if (driver.driver.open_handles() != 0) std::abort();                         // and the driver closed
        client.finish();
        standin::set_setup_devices({});
    }
    leaks.check();
    return 0;
}
