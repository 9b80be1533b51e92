/*
 * Reads the UsbRedirect policy values from the 64-bit view of HKLM each time it is asked, so no
 * result is cached. Each value is turned into absent, usable or unusable. read_policy_strings
 * fetches a REG_MULTI_SZ with a size query and then a data query, retrying if the value grows in
 * between. read_parsed_value then runs a value-specific parser over those strings. read_raw_value
 * fetches the DWORD and string values of the encryption policy, which policy_values checks. Every
 * outcome passes through note_value, whose map is shared by all callers under a mutex. A global
 * atomic counter stamps device-rule reads so newer and older reads can be told apart.
 */
#include "policy_registry/policy_registry.h"

#include "log/event_log.h"
#include "log/log.h"

#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace {

// Sizes change between the two queries only when the value is rewritten at that
// moment; a few tries get a consistent read.
constexpr int kReadTries = 3;
// How much of an entry the log shows.
constexpr size_t kLoggedEntryChars = 120;

// Every NUL ends a string, so the closing double NUL adds one empty string: the bytes "a\0\0" give
// {"a", ""}. Empty strings are kept here and skipped when lines are read and numbered.
std::vector<std::string> split_multi_sz(const uint8_t* data, DWORD size) {
    std::vector<std::string> strings;
    std::string current;
    for (DWORD i = 0; i < size; ++i) {
        if (data[i] == 0) {
            strings.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    // A string left open at the end of the data is still kept. An empty tail adds nothing, so
    // "a\0" gives {"a"}.
    if (!current.empty()) strings.push_back(current);  // a last string without its NUL
    return strings;
}

std::string entry_problem(const std::vector<std::string>& strings, size_t bad_entry, const ParseError& error) {
    // bad_entry counts the non-empty strings.
    size_t number = 0;
    std::string text;
    for (const std::string& s : strings) {
        // Empty strings are skipped exactly as read_policy_lines skips them: for {"a", "", "b"}
        // and bad_entry 2, "b" is shown. If no string matches, the quoted text stays empty.
        if (!s.empty() && ++number == bad_entry) {
            text = s;
            break;
        }
    }
    char where[160];
    std::snprintf(where, sizeof where, "entry %u stops at position %u (%s): ", (unsigned)bad_entry,
                  (unsigned)error.position, error.reason);
    return std::string(where) + "\"" + printable_text(text, kLoggedEntryChars) + "\"";
}

// Logs an unusable value once for each change of it: the same value seen again
// (at every connection, for every device) stays quiet until it is read as absent
// or usable, or changes. `problem` empty: the value is absent or usable.
void note_value(const char* value_name, const std::string& problem, const std::vector<std::string>& strings) {
    static std::mutex lock;
    // The map is allocated once and never deleted, so it is not destroyed at exit under a late
    // caller.
    static auto* last_seen = new std::map<std::string, std::string>;
    std::string seen = problem;
    // The problem and each string are joined with NUL separators. A reworded list with the same
    // problem text is then a change and is logged again.
    for (const std::string& s : strings) seen += '\0' + s;
    {
        std::lock_guard<std::mutex> guard(lock);
        std::string& last = (*last_seen)[value_name];
        // An absent or usable read empties the record, so the same problem seen afterwards is
        // logged again.
        if (problem.empty() || last == seen) {
            last = problem.empty() ? std::string() : seen;
            return;
        }
        last = seen;
    }
    // Logging and the event happen after the lock is released, so other readers are not held while
    // they run.
    log_report("ERR", "policy_read", __LINE__,
               "policy value %s cannot be used, everything it governs is refused: %s\n", value_name,
               problem.c_str());
    report_event(EventId::policy_value_unusable, {value_name, problem});
}

}  // namespace

PolicyState read_policy_strings(const char* value_name, std::vector<std::string>* strings, std::string* problem) {
    strings->clear();
    HKEY key = nullptr;
    // KEY_WOW64_64KEY reads the 64-bit view even from a 32-bit process, where Group Policy writes
    // the key.
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status == ERROR_FILE_NOT_FOUND) return PolicyState::absent;
    char text[96];
    if (status != ERROR_SUCCESS) {
        std::snprintf(text, sizeof text, "the key cannot be opened (error %ld)", (long)status);
        *problem = text;
        return PolicyState::unusable;
    }
    // The state starts unusable, so running out of tries through ERROR_MORE_DATA alone ends
    // unusable.
    PolicyState state = PolicyState::unusable;
    for (int attempt = 0; attempt < kReadTries; ++attempt) {
        DWORD type = REG_NONE;
        DWORD size = 0;
        // With no buffer, this first query returns only the type and the size needed.
        status = RegQueryValueExA(key, value_name, nullptr, &type, nullptr, &size);
        if (status == ERROR_FILE_NOT_FOUND) {
            state = PolicyState::absent;
            break;
        }
        if (status != ERROR_SUCCESS) {
            std::snprintf(text, sizeof text, "it cannot be read (error %ld)", (long)status);
            *problem = text;
            break;
        }
        if (type != REG_MULTI_SZ) {
            std::snprintf(text, sizeof text, "its type is %lu, not REG_MULTI_SZ (7)", (unsigned long)type);
            *problem = text;
            break;
        }
        // The size is checked before anything is allocated, so an oversized value never costs
        // memory.
        if (size > kPolicyValueMaxBytes) {
            std::snprintf(text, sizeof text, "it holds %lu bytes, more than %lu", (unsigned long)size,
                          (unsigned long)kPolicyValueMaxBytes);
            *problem = text;
            break;
        }
        std::unique_ptr<uint8_t[]> data(new (std::nothrow) uint8_t[size + 1]);
        if (!data) {
            *problem = "no memory to read it";
            break;
        }
        DWORD got = size;
        status = RegQueryValueExA(key, value_name, nullptr, &type, data.get(), &got);
        // ERROR_MORE_DATA means the value grew after the size query, so the loop asks for the size
        // again. Three such answers in a row end in "kept changing".
        if (status == ERROR_MORE_DATA) continue;  // rewritten meanwhile: once more
        if (status == ERROR_FILE_NOT_FOUND) {
            state = PolicyState::absent;
            break;
        }
        // The second answer must still be a REG_MULTI_SZ that fits the buffer. A type changed
        // between the two queries counts as a failed read.
        if (status != ERROR_SUCCESS || type != REG_MULTI_SZ || got > size) {
            std::snprintf(text, sizeof text, "it cannot be read (error %ld, type %lu)", (long)status,
                          (unsigned long)type);
            *problem = text;
            break;
        }
        *strings = split_multi_sz(data.get(), got);
        state = PolicyState::usable;
        break;
    }
    // This text is set only when no other problem was recorded, which is the retry-exhaustion
    // case.
    if (state == PolicyState::unusable && problem->empty()) *problem = "it kept changing while it was read";
    // Reached on every path after a successful open, so the key is always closed.
    RegCloseKey(key);
    return state;
}

namespace {

// Reads one value and parses its strings with `parse(strings, &policy, &bad_entry, &error)`;
// an entry that does not parse makes the value unusable. Either way the value's
// state goes to the log once per change.
template <typename Policy, typename Parse>
Policy read_parsed_value(const char* value_name, Parse parse, std::string* problem_out) {
    Policy policy;
    std::vector<std::string> strings;
    std::string problem;
    policy.state = read_policy_strings(value_name, &strings, &problem);
    if (policy.state == PolicyState::usable) {
        size_t bad = 0;
        ParseError error;
        // The parser runs only on a usable read. A failure turns the value unusable and quotes the
        // failing entry.
        if (!parse(strings, &policy, &bad, &error)) {
            policy.state = PolicyState::unusable;
            problem = entry_problem(strings, bad, error);
        }
    }
    // The problem is cleared for absent and usable values, so note_value forgets any earlier
    // problem and the caller gets an empty text.
    if (policy.state != PolicyState::unusable) problem.clear();
    // The strings are passed so that an edited list with the same problem counts as a change.
    note_value(value_name, problem, strings);
    if (problem_out != nullptr) *problem_out = problem;
    return policy;
}

}  // namespace

namespace {

// One counter is shared by every thread that notes changes or stamps reads.
std::atomic<uint64_t> g_policy_changes{0};

}  // namespace

// The pre-increment returns the new count, so the first change noted returns 1.
uint64_t note_policy_change() { return ++g_policy_changes; }

uint64_t policy_changes_seen() { return g_policy_changes.load(); }

DeviceRulesPolicy read_device_rules() { return read_device_rules(nullptr); }

DeviceRulesPolicy read_device_rules(std::string* problem) {
    // The count is loaded before the registry is read. For example, the load sees 4 and a change
    // during the read makes it 5. The read then keeps generation 4 and no longer matches
    // policy_changes_seen.
    const uint64_t generation = g_policy_changes.load();  // before the read: what it reflects at least
    DeviceRulesPolicy policy = read_parsed_value<DeviceRulesPolicy>(
        kDeviceRulesValue, [](const std::vector<std::string>& strings, DeviceRulesPolicy* policy, size_t* bad,
                              ParseError* error) { return parse_device_rules(strings, &policy->rules, bad, error); },
        problem);
    policy.generation = generation;
    return policy;
}

AllowedClientsPolicy read_allowed_clients() { return read_allowed_clients(nullptr); }

AllowedClientsPolicy read_allowed_clients(std::string* problem) {
    return read_parsed_value<AllowedClientsPolicy>(
        kAllowedClientsValue,
        [](const std::vector<std::string>& strings, AllowedClientsPolicy* policy, size_t* bad, ParseError* error) {
            return parse_allowed_clients(strings, &policy->networks, bad, error);
        },
        problem);
}

DeviceSharePolicy read_max_devices_per_client() { return read_max_devices_per_client(nullptr); }

DeviceSharePolicy read_max_devices_per_client(std::string* problem_out) {
    DeviceSharePolicy policy;
    std::string problem;
    char text[96];
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    // A missing key leaves the default share with state absent; any other open failure is a
    // problem.
    if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
        std::snprintf(text, sizeof text, "the key cannot be opened (error %ld)", (long)status);
        problem = text;
    } else if (status == ERROR_SUCCESS) {
        DWORD type = REG_NONE;
        // A 4-byte value fits here. A value of 5 to 8 bytes reaches parse_max_devices_per_client,
        // which reports its size. A longer one yields ERROR_MORE_DATA, with size set to its full
        // length.
        uint8_t data[8];  // room for more than a REG_DWORD, to tell a longer value
        DWORD size = sizeof data;
        status = RegQueryValueExA(key, kMaxDevicesPerClientValue, nullptr, &type, data, &size);
        // The key is closed before the results are judged, so no branch below has to close it.
        RegCloseKey(key);
        if (status == ERROR_MORE_DATA) {
            std::snprintf(text, sizeof text, "it holds %lu bytes, not 4", (unsigned long)size);
            problem = text;
        } else if (status != ERROR_SUCCESS && status != ERROR_FILE_NOT_FOUND) {
            std::snprintf(text, sizeof text, "it cannot be read (error %ld)", (long)status);
            problem = text;
        } else if (status == ERROR_SUCCESS &&
                   parse_max_devices_per_client(type, data, size, &policy.max_devices, &problem)) {
            policy.state = PolicyState::usable;
        }
    }
    if (!problem.empty()) {
        policy.state = PolicyState::unusable;
        // Every problem, from opening the key to the range check, ends here with no device
        // allowed.
        policy.max_devices = 0;
    }
    // This value has no strings, so only a change of the problem text counts as a change.
    note_value(kMaxDevicesPerClientValue, problem, {});
    if (problem_out != nullptr) *problem_out = problem;
    return policy;
}

// An empty problem forgets the value's last problem, so the next unusable report is logged.
void note_policy_value(const char* value_name, const std::string& problem) { note_value(value_name, problem, {}); }

namespace {

// One value of at most `max_size` bytes as the registry holds it: absent,
// read (*type and *data set), or unusable with *problem saying why.
PolicyState read_raw_value(const char* value_name, DWORD max_size, DWORD* type, std::vector<uint8_t>* data,
                           std::string* problem) {
    char text[96];
    HKEY key = nullptr;
    LSTATUS status = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kPolicyKeyPath, 0, KEY_READ | KEY_WOW64_64KEY, &key);
    if (status == ERROR_FILE_NOT_FOUND) return PolicyState::absent;
    if (status != ERROR_SUCCESS) {
        std::snprintf(text, sizeof text, "the key cannot be opened (error %ld)", (long)status);
        *problem = text;
        return PolicyState::unusable;
    }
    // The buffer is sized to max_size. On ERROR_MORE_DATA, size comes back as the value's real
    // length, which the message reports.
    data->assign(max_size, 0);
    DWORD size = max_size;
    status = RegQueryValueExA(key, value_name, nullptr, type, data->data(), &size);
    RegCloseKey(key);
    if (status == ERROR_FILE_NOT_FOUND) return PolicyState::absent;
    if (status == ERROR_MORE_DATA) {
        std::snprintf(text, sizeof text, "it holds %lu bytes, more than %lu", (unsigned long)size,
                      (unsigned long)max_size);
        *problem = text;
        return PolicyState::unusable;
    }
    if (status != ERROR_SUCCESS || size > max_size) {
        std::snprintf(text, sizeof text, "it cannot be read (error %ld)", (long)status);
        *problem = text;
        return PolicyState::unusable;
    }
    // The buffer is trimmed to the bytes returned, so the parsers see the value's true size.
    data->resize(size);
    return PolicyState::usable;
}

// A thumbprint with blanks is at most 40 digits and a blank between each: room to spare.
constexpr DWORD kServiceCertificateMaxBytes = 512;

}  // namespace

PolicyState read_require_encryption(bool* required, std::string* problem) {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    *required = false;
    problem->clear();
    // An 8-byte limit lets a 5 to 8 byte value reach read_dword's size check; a longer one is
    // refused here by its size.
    PolicyState state = read_raw_value(kRequireEncryptionValue, 8, &type, &data, problem);
    if (state == PolicyState::usable && !parse_require_encryption(type, data.data(), data.size(), required, problem))
        state = PolicyState::unusable;
    // Any unusable state, including a failed open, reports TLS as required so callers fail closed.
    if (state == PolicyState::unusable) *required = true;  // present but unusable: fail closed
    // This value is noted in every state, so a usable or absent read clears its earlier problem.
    note_value(kRequireEncryptionValue, *problem, {});
    return state;
}

PolicyState read_service_certificate(Sha1Thumbprint* thumbprint, std::string* problem) {
    DWORD type = REG_NONE;
    std::vector<uint8_t> data;
    problem->clear();
    PolicyState state = read_raw_value(kServiceCertificateValue, kServiceCertificateMaxBytes, &type, &data, problem);
    // This value is read only when RequireEncryption is 1, so its absence is a problem. The state
    // is still returned as absent.
    if (state == PolicyState::absent)
        *problem = "it is missing while RequireEncryption is 1";
    else if (state == PolicyState::usable &&
             !parse_service_certificate_value(type, data.data(), data.size(), thumbprint, problem))
        state = PolicyState::unusable;
    // A usable thumbprint is noted by the caller, with whether the certificate
    // it names can be used (note_policy_value): noting it here as well would
    // report that problem again at every read.
    if (!problem->empty()) note_value(kServiceCertificateValue, *problem, {});
    return state;
}

PolicyState read_client_certificate_pins(std::vector<CertificatePin>* pins, std::string* problem) {
    // Noted once, whatever made it unusable: a list of no pin accepts nobody.
    pins->clear();
    problem->clear();
    std::vector<std::string> strings;
    PolicyState state = read_policy_strings(kClientCertificatesValue, &strings, problem);
    if (state == PolicyState::absent) {
        *problem = "it is missing while RequireEncryption is 1";
    } else if (state == PolicyState::usable) {
        size_t bad = 0;
        ParseError error;
        // The parser may have filled some pins before it failed; they are cleared below.
        if (!parse_client_certificates(strings, pins, &bad, &error))
            *problem = entry_problem(strings, bad, error);
        else if (pins->empty())
            *problem = "it holds no pin, so it accepts no client";
    }
    // Noted in every case, including usable, which clears the record.
    note_value(kClientCertificatesValue, *problem, strings);
    if (problem->empty()) return PolicyState::usable;
    // No partial list leaves with an unusable or absent state.
    pins->clear();
    // Absent stays absent, and every other failure reports unusable.
    return state == PolicyState::absent ? PolicyState::absent : PolicyState::unusable;
}

EncryptionPolicy read_encryption_policy() {
    EncryptionPolicy policy;
    std::string problem;
    bool required = false;
    // Only an unusable RequireEncryption stops here. An absent one gives required false and falls
    // through to the plain policy.
    if (read_require_encryption(&required, &problem) == PolicyState::unusable) {
        policy.state = PolicyState::unusable;
        policy.unusable_value = kRequireEncryptionValue;
        policy.problem = problem;
        return policy;
    }
    // The certificate values are not read at all, so their problems are neither checked nor logged
    // while TLS is off.
    if (!required) return policy;  // plain, as without the value: the others are not read

    // An absent ServiceCertificate makes the policy unusable too, just as an unreadable one does.
    if (read_service_certificate(&policy.service_certificate, &problem) != PolicyState::usable) {
        policy.state = PolicyState::unusable;
        policy.unusable_value = kServiceCertificateValue;
        policy.problem = problem;
        return policy;
    }
    if (read_client_certificate_pins(&policy.pins, &problem) == PolicyState::usable) {
        policy.state = PolicyState::usable;
        return policy;
    }
    // ClientCertificates was absent, unusable or held no pin.
    policy.state = PolicyState::unusable;
    policy.unusable_value = kClientCertificatesValue;
    policy.problem = problem;
    return policy;
}
