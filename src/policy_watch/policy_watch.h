// The administrator's policy applied to live devices: the policy key is
// watched, and each change judges every live device again (its client's
// address, the device as listed and as presented so far). A device the new
// policy refuses is unplugged as a stopped device is: its relay ends and its
// session unplugs it.
#pragma once

#include "kestro/listener/kestro_base.h"
#include "platform/win32.h"

#include <cstdint>
#include <string>

// While the policy key does not exist its parent (HKLM\SOFTWARE\Policies) is
// watched for it; while neither does, the key is looked for at this interval.
// The values are also read again at this interval and compared with what was
// applied last: a change whose notification never comes (a registry view the
// notification does not cover, as seen with 32-bit processes under Wine)
// still applies within it.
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
    // How long a wait on the event may last before poll().
    DWORD wait_ms() const { return kPolicyKeyPollMs; }
    // The event fired: arms the next watch, then applies the policy to the
    // listener's live devices (none when the listener is null).
    void changed(KestroBase* listener);
    // wait_ms() passed: looks for the key again when it is not watched, and
    // applies the policy when it appeared or its values differ from those
    // applied last.
    void poll(KestroBase* listener);

private:
    // Opens the policy key, else its parent, and asks for one notification.
    // True when the policy key itself is watched.
    bool arm();
    void close_key();

    // Applies the policy and remembers the values it was read from.
    void apply(KestroBase* listener);

    HANDLE event_ = nullptr;
    HKEY key_ = nullptr;
    bool armed_ = false;
    std::string applied_;  // the values as last applied (policy_values_seen)
};

// Reads the policy once and judges every live device of `listener` under it,
// stopping each one it refuses.
void apply_policy_change(KestroBase* listener);
// The policy values as the registry holds them now, as one text to compare.
std::string policy_values_seen();
// How many times apply_policy_change has finished in this process.
uint64_t policy_changes_applied();
