// User-mode side of the test driver's control device (see nxr_test_control.h):
// every control code as a call, each bounded in time, and the control device
// as the virtual host's DriverChannel. Windows only.
#pragma once

#include "peers/virtual_host.h"

#include <windows.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include "nxr_test_control.h"
}

namespace wine_driver {

class ControlDevice {
public:
    ControlDevice();  // opens \\.\NxrTestDriverControl
    ~ControlDevice();
    ControlDevice(const ControlDevice&) = delete;
    ControlDevice& operator=(const ControlDevice&) = delete;

    bool ok() const { return handle_ != INVALID_HANDLE_VALUE; }
    // The Win32 error of the last call that failed on this thread's behalf.
    DWORD open_error() const { return open_error_; }

    bool push_pdu(const std::string& pdu);
    bool push_read_failure(LONG ntstatus);
    // The oldest PDU the service wrote: waits up to `timeout_ms` for one.
    // False on time-out (the request is cancelled) or failure.
    bool take_written(std::string* pdu, DWORD timeout_ms);
    // The same without waiting: false when none is there.
    bool poll_written(std::string* pdu);

    bool set_behaviour(const nxt_behaviour& behaviour);
    bool state(nxt_state* state);
    std::vector<nxt_plug_in_entry> plug_ins();
    std::vector<nxt_unplug_entry> unplugs();
    bool reset();

    // Polls the state until `done` holds (true) or `timeout_ms` passes (false);
    // the last state read is left in *last when given.
    bool wait_state(const std::function<bool(const nxt_state&)>& done, DWORD timeout_ms, nxt_state* last = nullptr);

    // One control request, awaited up to `timeout_ms` and cancelled past it.
    // True with *bytes set when it succeeded; false with GetLastError() set.
    bool control(DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size, DWORD* bytes,
                 DWORD timeout_ms = 10000);

private:
    HANDLE handle_ = INVALID_HANDLE_VALUE;
    DWORD open_error_ = 0;
};

// The control device as the virtual host's channel. Written PDUs taken from
// the driver while waiting are kept here until take_written.
class ControlChannel : public peers::DriverChannel {
public:
    explicit ControlChannel(ControlDevice& device) : device_(device) {}
    bool push_pdu(const std::string& pdu) override { return device_.push_pdu(pdu); }
    bool wait_written(DWORD timeout_ms) override;
    std::vector<std::string> take_written() override;

private:
    ControlDevice& device_;
    std::mutex mutex_;
    std::deque<std::string> taken_;
};

// Plain texts for reports.
std::string hex(const void* bytes, size_t size);
std::string describe_state(const nxt_state& state);

}  // namespace wine_driver
