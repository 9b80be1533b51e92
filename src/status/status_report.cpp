/*
 * Turns a StatusSnapshot into the two answers of the status command. status_text writes lines for
 * people in the order headline, policy, secure channel, driver, devices; status_json writes one
 * JSON document in the order devices, policy, driver. Both read only the snapshot and keep no
 * state between calls. Bytes that come from a client, such as bus identifiers and certificate
 * subjects, are cut to kShownClientBytes before escaping, and other snapshot strings to
 * kShownChars, so every line has a bound. json_string escapes the strings taken from the snapshot;
 * the helpers in the unnamed namespaces each render one piece.
 */
#include "status/status_report.h"

#include "log/client_text.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>

namespace {

// A bus identifier is at most 32 bytes and a problem text a line: this only
// keeps a corrupt snapshot from making an endless line.
constexpr size_t kShownChars = 512;
// Of a client's text, escaped: each byte may take four characters.
constexpr size_t kShownClientBytes = kShownChars / 4;

// A bus identifier as the log and the events show it: the client's text, quoted.
std::string shown_bus_id(const std::string& bus_id) {
    // Cuts to the first 128 bytes before quoting, so four escape characters per byte still fit in
    // kShownChars. Example: a 300-byte identifier shows only its first 128 bytes.
    return quoted_client_text(bus_id.data(), std::min(bus_id.size(), kShownClientBytes));
}

// Gives the JSON "state" word. The fallback after the switch is reached only for a value outside
// the three enumerators.
const char* state_word(DeviceStatus::State state) {
    switch (state) {
    case DeviceStatus::State::waiting: return "waiting";
    case DeviceStatus::State::importing: return "importing";
    case DeviceStatus::State::live: return "live";
    }
    return "unknown";
}

// Zero-padded lower-case hex that is always four digits, because a uint16_t never exceeds ffff:
// 0x46d gives "046d".
std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", (unsigned)value);
    return text;
}

// Only a count of exactly one takes the singular: (1, "rule", "rules") gives "1 rule", while 0 and
// 2 give "0 rules" and "2 rules".
std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// The count appears only while the value is usable. The reason an unusable value gets is written
// by the caller on a line of its own.
std::string policy_words(const PolicyValueStatus& value, const char* one, const char* many) {
    switch (value.state) {
    case PolicyState::absent: return "not set";
    case PolicyState::usable: return counted(value.count, one, many);
    case PolicyState::unusable: return "unusable";
    }
    return "unknown";
}

}  // namespace

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kShownChars; ++i) {
        // Taken as unsigned so that bytes from 0x80 up compare above 0x7f instead of as negative
        // chars.
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x", (unsigned)c);
            out += escape;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

namespace {

// "TLS 1.2, AES-256-GCM, client "CN=...", sha256=..." or "plain".
std::string channel_words(const DeviceStatus& d) {
    if (!d.secured) return "plain";
    // With no protocol name the line still starts with "TLS". The cipher is added only when known;
    // the subject and fingerprint are always appended.
    std::string out = d.protocol.empty() ? std::string("TLS") : d.protocol;
    if (!d.cipher.empty()) out += ", " + d.cipher;
    // The subject is client text: it is cut and quoted the same way as a bus identifier.
    return out + ", client " + quoted_client_text(d.client_subject.data(), std::min(d.client_subject.size(), kShownClientBytes)) +
           ", sha256=" + d.client_sha256;
}

// MaxDevicesPerClient, RequireEncryption and, while TLS is required, the
// desktop's certificate and the client pins, each problem on a line of its own.
std::string channel_text(const StatusSnapshot& snapshot) {
    const PolicyValueStatus& share = snapshot.max_devices_per_client;
    std::string out = "policy: MaxDevicesPerClient ";
    switch (share.state) {
    // An absent value still shows the share in force, which is the default count.
    case PolicyState::absent: out += "not set (" + std::to_string(kDefaultMaxDevicesPerClient) + ", the default)\n"; break;
    case PolicyState::usable: out += std::to_string(share.count) + "\n"; break;
    case PolicyState::unusable:
        out += "unusable\n    MaxDevicesPerClient cannot be used, no device is taken: " +
               printable_text(share.problem, kShownChars) + "\n";
        break;
    }
    const ChannelStanding& channel = snapshot.channel;
    out += "policy: RequireEncryption " + require_encryption_words(channel) + "\n";
    // Certificate and pin lines follow only when RequireEncryption was read and asks for TLS. An
    // absent, unusable or off value ends the channel part here.
    if (channel.require_encryption != PolicyState::usable || !channel.required) return out;
    out += "    ServiceCertificate " + service_certificate_words(channel) + "\n";
    const std::string condition = certificate_condition_words(channel);
    // This line is left out when certificate_condition_words has nothing to add.
    if (!condition.empty()) out += "    the desktop's certificate " + condition + "\n";
    return out + "    ClientCertificates " + client_pins_words(channel) + "\n";
}

}  // namespace

std::string status_text(const StatusSnapshot& snapshot) {
    // Every device that is not live counts toward the "waiting or being imported" part. Example:
    // three devices with one live give "1 device live, 2 waiting or being imported".
    size_t live = 0;
    for (const DeviceStatus& d : snapshot.devices)
        if (d.state == DeviceStatus::State::live) ++live;
    std::string out = "NXR USB Redirect: ";
    out += live == 0 ? std::string("no device live") : counted(live, "device live", "devices live");
    if (snapshot.devices.size() > live)
        out += ", " + std::to_string(snapshot.devices.size() - live) + " waiting or being imported";
    out += "\npolicy: DeviceRules " + policy_words(snapshot.device_rules, "rule", "rules") + ", AllowedClients " +
           policy_words(snapshot.allowed_clients, "network", "networks") + "\n";
    // Each unusable value gets its own indented problem line under the summary line. The reason is
    // shown printable and cut to kShownChars.
    if (snapshot.device_rules.state == PolicyState::unusable)
        out += "    DeviceRules cannot be used, every device is refused: " +
               printable_text(snapshot.device_rules.problem, kShownChars) + "\n";
    if (snapshot.allowed_clients.state == PolicyState::unusable)
        out += "    AllowedClients cannot be used, every client is refused: " +
               printable_text(snapshot.allowed_clients.problem, kShownChars) + "\n";
    out += channel_text(snapshot);
    // This line appears only while the driver is missing. Its error number is followed by the
    // meaning looked up for the failed step.
    if (snapshot.driver.missing)
        out += "no virtual host-controller driver: " + std::string(driver_open_step_text(snapshot.driver.step)) +
               " (error " + std::to_string(snapshot.driver.error) + ": " +
               driver_error_meaning(snapshot.driver.step, snapshot.driver.error) + ") since " +
               utc_time_text(snapshot.driver.since, false) + "; every device is refused\n";
    for (const DeviceStatus& d : snapshot.devices) {
        out += shown_bus_id(d.bus_id) + " from " + printable_text(d.client, kShownChars) + ": ";
        // The identity is known only once the device is listed. An empty interface list shows "no
        // interfaces" instead of an empty "interfaces" run.
        if (d.listed) {
            out += usb_identity_text(d.vid, d.pid) + ", device " + class_triple_text(d.device) + ", ";
            if (d.interfaces.empty()) out += "no interfaces";
            for (size_t i = 0; i < d.interfaces.size(); ++i)
                out += (i == 0 ? "interfaces " : ", ") + class_triple_text(d.interfaces[i]);
        } else {
            out += "not listed yet";
        }
        out += "\n    ";
        // The state line comes second. Only a live device shows its port, time and byte counts,
        // and every device then gets its channel line.
        switch (d.state) {
        case DeviceStatus::State::waiting: out += "waiting for its turn on the client's connection\n"; break;
        case DeviceStatus::State::importing: out += "being imported, not plugged in yet\n"; break;
        case DeviceStatus::State::live:
            out += "driver port " + std::to_string(d.port) + ", live since " + utc_time_text(d.since, false) + ", " +
                   std::to_string(d.bytes_to_client) + " bytes to the client, " +
                   std::to_string(d.bytes_from_client) + " from it\n";
            break;
        }
        out += "    " + channel_words(d) + "\n";
    }
    return out;
}

namespace {

// Every key is always present: the count (named by the caller) is null unless usable, and the
// problem is null unless unusable.
std::string json_policy(const PolicyValueStatus& value, const char* count_name) {
    std::string out = "{\"state\":";
    switch (value.state) {
    case PolicyState::absent: out += "\"not set\""; break;
    case PolicyState::usable: out += "\"set\""; break;
    case PolicyState::unusable: out += "\"unusable\""; break;
    }
    out += ",\"";
    out += count_name;
    out += "\":";
    out += value.state == PolicyState::usable ? std::to_string(value.count) : "null";
    out += ",\"problem\":";
    out += value.state == PolicyState::unusable ? json_string(value.problem) : "null";
    return out + "}";
}

// Uses the same three words as json_policy, for the channel values.
std::string json_state(PolicyState state) {
    switch (state) {
    case PolicyState::absent: return "\"not set\"";
    case PolicyState::usable: return "\"set\"";
    case PolicyState::unusable: return "\"unusable\"";
    }
    return "null";
}

// Both arguments are built before the choice is made, so the caller's text is formatted even when
// null is written.
std::string json_or_null(bool present, const std::string& json) { return present ? json : std::string("null"); }

std::string json_channel(const StatusSnapshot& snapshot) {
    const PolicyValueStatus& share = snapshot.max_devices_per_client;
    // devices is null only when the value is unusable. An absent value shows the count the
    // snapshot holds, which starts as the default.
    std::string out = ",\"max_devices_per_client\":{\"state\":" + json_state(share.state) + ",\"devices\":" +
                      json_or_null(share.state != PolicyState::unusable, std::to_string(share.count)) +
                      ",\"problem\":" + json_or_null(share.state == PolicyState::unusable, json_string(share.problem)) +
                      "}";
    const ChannelStanding& c = snapshot.channel;
    // value is 1 or 0 only when RequireEncryption is usable, and the problem is given only when it
    // is unusable.
    out += ",\"require_encryption\":{\"state\":" + json_state(c.require_encryption) + ",\"value\":" +
           json_or_null(c.require_encryption == PolicyState::usable, c.required ? "1" : "0") + ",\"problem\":" +
           json_or_null(c.require_encryption == PolicyState::unusable, json_string(c.require_problem)) + "}";
    const bool required = c.require_encryption == PolicyState::usable && c.required;
    // The two certificate keys stay present as null when TLS is not required, so scripts find a
    // fixed set of keys.
    if (!required) return out + ",\"service_certificate\":null,\"client_certificates\":null";
    const bool named = c.service_certificate == PolicyState::usable;
    const ServiceCertificateFacts& f = c.certificate;
    // The store facts (subject, sha256, validity) are shown only for a named certificate that the
    // lookup found in the store.
    const bool in_store = named && f.in_store;
    // days_left truncates toward zero, so 172799 seconds left gives 1. It is null when the
    // certificate is not in the store or seconds_left is negative.
    out += ",\"service_certificate\":{\"state\":" + json_state(c.service_certificate) + ",\"problem\":" +
           json_or_null(!named, json_string(c.service_certificate_problem)) + ",\"sha1\":" +
           json_or_null(named, json_string(thumbprint_hex(c.thumbprint.data(), c.thumbprint.size()))) +
           ",\"lookup\":" + json_or_null(named, json_string(service_certificate_lookup_text(f.lookup))) +
           ",\"subject\":" + json_or_null(in_store, json_string(f.subject)) + ",\"sha256\":" +
           json_or_null(in_store, json_string(thumbprint_hex(f.sha256.data(), f.sha256.size()))) +
           ",\"valid_from\":" + json_or_null(in_store, json_string(utc_time_text(f.not_before, true))) +
           ",\"valid_until\":" + json_or_null(in_store, json_string(utc_time_text(f.not_after, true))) +
           ",\"condition\":" + json_or_null(named, json_string(certificate_condition_name(c.condition))) +
           ",\"days_left\":" +
           json_or_null(in_store && c.seconds_left >= 0, std::to_string(c.seconds_left / 86400)) + "}";
    // The pin counts are shown only when ClientCertificates is usable; otherwise its problem is
    // given.
    const bool pins = c.client_certificates == PolicyState::usable;
    return out + ",\"client_certificates\":{\"state\":" + json_state(c.client_certificates) +
           ",\"certificate_pins\":" + json_or_null(pins, std::to_string(c.certificate_pins)) +
           ",\"issuer_pins\":" + json_or_null(pins, std::to_string(c.issuer_pins)) + ",\"problem\":" +
           json_or_null(!pins, json_string(c.client_certificates_problem)) + "}";
}

// Keeps the same four keys whether or not the driver is missing.
std::string json_driver(const DriverAbsence& driver) {
    if (!driver.missing) return ",\"driver\":{\"missing\":false,\"step\":null,\"error\":null,\"since\":null}";
    // Any step other than lookup is written as "open".
    return std::string(",\"driver\":{\"missing\":true,\"step\":") +
           (driver.step == DriverOpenStep::lookup ? "\"lookup\"" : "\"open\"") +
           ",\"error\":" + std::to_string(driver.error) + ",\"since\":\"" + utc_time_text(driver.since, true) + "\"}";
}

}  // namespace

// Fields that do not apply to a device are written as null instead of left out, so each device
// object has the same keys.
std::string status_json(const StatusSnapshot& snapshot) {
    std::string out = "{\"devices\":[";
    for (size_t i = 0; i < snapshot.devices.size(); ++i) {
        const DeviceStatus& d = snapshot.devices[i];
        // driver_port and since depend on the device being live, while the byte counts are written
        // in every state.
        const bool live = d.state == DeviceStatus::State::live;
        // A comma goes before every element except the first.
        if (i > 0) out += ",";
        // The same escaped text as the text form shows, without its quotes:
        // a script can match it with the events, and what it decodes to is
        // never a byte that a terminal acts on.
        out += "{\"client\":" + json_string(d.client) + ",\"bus_id\":" +
               json_string(escaped_client_text(d.bus_id.substr(0, kShownClientBytes)));
        // An unlisted device has all four identity fields as null.
        if (d.listed) {
            out += ",\"vendor_id\":\"" + hex4(d.vid) + "\",\"product_id\":\"" + hex4(d.pid) +
                   "\",\"device_class\":\"" + class_triple_text(d.device) + "\",\"interfaces\":[";
            for (size_t k = 0; k < d.interfaces.size(); ++k)
                out += (k == 0 ? "\"" : ",\"") + class_triple_text(d.interfaces[k]) + "\"";
            out += "]";
        } else {
            out += ",\"vendor_id\":null,\"product_id\":null,\"device_class\":null,\"interfaces\":null";
        }
        out += ",\"driver_port\":" + (live ? std::to_string(d.port) : std::string("null"));
        out += ",\"state\":\"" + std::string(state_word(d.state)) + "\"";
        out += ",\"since\":" + (live ? "\"" + utc_time_text(d.since, true) + "\"" : std::string("null"));
        out += ",\"bytes_to_client\":" + std::to_string(d.bytes_to_client);
        out += ",\"bytes_from_client\":" + std::to_string(d.bytes_from_client);
        // The subject as the text form shows it, escaped, without its quotes.
        out += ",\"channel\":" +
               (d.secured ? "{\"protocol\":" + json_string(d.protocol) + ",\"cipher\":" + json_string(d.cipher) +
                                ",\"client_subject\":" +
                                json_string(escaped_client_text(d.client_subject.substr(0, kShownClientBytes))) +
                                ",\"client_sha256\":" + json_string(d.client_sha256) + "}"
                          : std::string("\"plain\"")) +
               "}";
    }
    // json_channel's text starts with a comma and goes inside the policy object before its closing
    // brace. json_driver's text also starts with a comma and follows that brace as a sibling key.
    // The document ends with a newline.
    out += "],\"policy\":{\"device_rules\":" + json_policy(snapshot.device_rules, "rules") +
           ",\"allowed_clients\":" + json_policy(snapshot.allowed_clients, "networks") + json_channel(snapshot) + "}" +
           json_driver(snapshot.driver) + "}\n";
    return out;
}
