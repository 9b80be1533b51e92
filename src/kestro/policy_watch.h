// The administrator's policy applied to live devices: the policy key is
// watched, and each change judges every live device again (its client's
// address, the device as listed and as presented so far). A device the new
// policy refuses is unplugged as a stopped device is: its relay ends and its
// session unplugs it.
#pragma once

#include "kestro/kestro_base.h"
#include "platform/win32.h"

#include <cstdint>

// While the policy key does not exist its parent (HKLM\SOFTWARE\Policies) is
// watched for it; while neither does, the key is looked for at this interval.
constexpr DWORD kPolicyKeyPollMs = 1000;
constexpr const char* kPolicyParentPath = "SOFTWARE\\Policies";

class PolicyWatch {
public:
    PolicyWatch();  // creates the event and arms the first watch
    ~PolicyWatch();
    PolicyWatch(const PolicyWatch&) = delete;
    PolicyWatch& operator=(const PolicyWatch&) = delete;

    // Signalled once per change (auto-reset); null when it could not be
    // created, and nothing is watched.
    HANDLE event() const { return event_; }
    // How long a wait on the event may last before poll(): INFINITE while a
    // watch is armed.
    DWORD wait_ms() const { return armed_ ? INFINITE : kPolicyKeyPollMs; }
    // The event fired: arms the next watch, then applies the policy to the
    // listener's live devices (none when the listener is null).
    void changed(KestroBase* listener);
    // wait_ms() passed: looks for the key again; applies the policy when it appeared.
    void poll(KestroBase* listener);

private:
    // Opens the policy key, else its parent, and asks for one notification.
    // True when the policy key itself is watched.
    bool arm();
    void close_key();

    HANDLE event_ = nullptr;
    HKEY key_ = nullptr;
    bool armed_ = false;
};

// Reads the policy once and judges every live device of `listener` under it,
// stopping each one it refuses.
void apply_policy_change(KestroBase* listener);
// How many times apply_policy_change has finished in this process.
uint64_t policy_changes_applied();
