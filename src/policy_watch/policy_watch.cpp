/*
 * Watches the policy key with one-shot change notifications and judges the live devices again
 * whenever the policy differs from what was last applied. The constructor creates an auto-reset
 * event and arms the first watch. Each signal leads to changed(), which arms again before it
 * applies. poll() covers the gaps: it retries arming while nothing is watched, and compares a
 * snapshot of the values (policy_values_seen) with applied_, the snapshot taken at the last apply.
 * apply_policy_change reads the policy once and stops each live device the new policy refuses.
 */
#include "policy_watch/policy_watch.h"

#include "policy_registry/policy_registry.h"
#include "log/event_log.h"
#include "log/log.h"
#include "relay/device_admission.h"

#include <atomic>
#include <string>

namespace {

// Counts finished applies over all watches in the process; atomic, so it can be bumped and read
// from different threads without a lock.
std::atomic<uint64_t> g_changes_applied{0};

// Value changes and subkey additions or deletions of the policy key itself; the parent watch uses
// the name filter alone, over its whole subtree.
constexpr DWORD kKeyChanges = REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME;

}  // namespace

PolicyWatch::PolicyWatch() {
    event_ = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    if (event_ == nullptr) {
        log_report("ERR", "policy_watch", __LINE__,
                   "the policy cannot be watched (error %lu): a change applies to new connections and devices only\n",
                   (unsigned long)GetLastError());
        return;
    }
    // When arming fails here, poll() tries again each kPolicyKeyPollMs.
    arm();
    applied_ = policy_values_seen();  // what the devices from now on read anyway
}

PolicyWatch::~PolicyWatch() {
    close_key();
    if (event_ != nullptr) CloseHandle(event_);
}

void PolicyWatch::close_key() {
    if (key_ != nullptr) RegCloseKey(key_);  // ends its notification, if one is armed
    key_ = nullptr;
    armed_ = false;
}

bool PolicyWatch::arm() {
    close_key();
    // Without an event nothing can be signalled, so armed_ stays false and every poll() returns
    // without applying.
    if (event_ == nullptr) return false;
    // A fresh handle each time: the old key may have been deleted, and a
    // notification is asked for before the policy is read, so that no change
    // after the read goes unseen.
    HKEY key = nullptr;
    bool policy_key = true;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_NOTIFY | KEY_WOW64_64KEY, &key);
    if (status == ERROR_FILE_NOT_FOUND) {
        policy_key = false;
        status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyParentPath, 0, KEY_NOTIFY | KEY_WOW64_64KEY, &key);
    }
    if (status != ERROR_SUCCESS) return false;  // polled for
    key_ = key;
    // The policy key: its values. Its parent: the policy key appearing anywhere below it.
    status = RegNotifyChangeKeyValue(key_, policy_key ? FALSE : TRUE, policy_key ? kKeyChanges : REG_NOTIFY_CHANGE_NAME,
                                     event_, TRUE);
    // Closing the key leaves armed_ false, so the next poll() tries the whole open-and-notify
    // sequence again.
    if (status != ERROR_SUCCESS) {
        close_key();
        return false;
    }
    armed_ = true;
    // False for the parent watch: poll() then applies nothing for it, and later polls compare
    // values as usual.
    return policy_key;
}

void PolicyWatch::changed(KestroBase* listener) {
    // Arming first means a change made while apply() runs signals the event again instead of going
    // unseen.
    arm();
    apply(listener);
}

void PolicyWatch::poll(KestroBase* listener) {
    if (!armed_) {
        // Only a watch on the policy key itself applies at once, since its values may have been
        // set while nothing watched; a parent watch or a failure applies nothing.
        if (arm()) apply(listener);
        return;
    }
    if (policy_values_seen() != applied_) apply(listener);
}

void PolicyWatch::apply(KestroBase* listener) {
    // The snapshot comes before the apply reads the policy, so a change in between shows as a
    // difference at the next poll() and is applied again rather than lost.
    applied_ = policy_values_seen();
    apply_policy_change(listener);
}

std::string policy_values_seen() {
    std::string seen;
    for (const char* value : {kDeviceRulesValue, kAllowedClientsValue, kClientCertificatesValue}) {
        std::vector<std::string> strings;
        std::string problem;
        const PolicyState state = read_policy_strings(value, &strings, &problem);
        // Each multi-string value becomes its state number, NUL, the problem text, a NUL before
        // each string, then \1; state 1 with strings "a" and "b" and no problem gives
        // "1\0\0a\0b\1".
        seen += std::to_string(static_cast<int>(state)) + '\0' + problem;
        for (const std::string& s : strings) seen += '\0' + s;
        seen += '\1';
    }
    // The two single values, as their bytes (a REG_DWORD and a REG_SZ).
    for (const char* value : {kRequireEncryptionValue, kServiceCertificateValue}) {
        HKEY key = nullptr;
        // Without the policy key neither single value is added, so its appearance alone already
        // changes the snapshot.
        if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS) break;
        char data[520];
        DWORD size = sizeof data;
        DWORD type = REG_NONE;
        const LSTATUS status = RegQueryValueExA(key, value, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
        RegCloseKey(key);
        seen += std::to_string((long)status) + '\0' + std::to_string((unsigned long)type) + '\0';
        // A value over 520 bytes fails with ERROR_MORE_DATA and sets size to what it needs; its
        // status and type still go in, its bytes do not.
        if (status == ERROR_SUCCESS && size <= sizeof data) seen.append(data, size);
        seen += '\1';
    }
    return seen;
}

void apply_policy_change(KestroBase* listener) {
    note_policy_change();
    const DeviceRulesPolicy rules = read_device_rules();
    const AllowedClientsPolicy clients = read_allowed_clients();
    const EncryptionPolicy encryption = read_encryption_policy();
    size_t judged = 0;
    size_t unplugged = 0;
    if (listener != nullptr) {
        for (const LiveDevice& device : listener->live_devices()) {
            ++judged;
            // A device the new policy still admits stays as it is; only refused devices are
            // stopped.
            if (rejudge_admission(&device.control->admission, rules, clients, &encryption)) continue;
            request_stop(device, DeviceEnd::refused);
            ++unplugged;
        }
    }
    // Reported even for a null listener, then with counts 0 and 0.
    report_event(EventId::policy_change_applied, {std::to_string(judged), std::to_string(unplugged)});
    ++g_changes_applied;
}

uint64_t policy_changes_applied() { return g_changes_applied.load(); }
