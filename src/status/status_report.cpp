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
    return quoted_client_text(bus_id.data(), std::min(bus_id.size(), kShownClientBytes));
}

const char* state_word(DeviceStatus::State state) {
    switch (state) {
    case DeviceStatus::State::waiting: return "waiting";
    case DeviceStatus::State::importing: return "importing";
    case DeviceStatus::State::live: return "live";
    }
    return "unknown";
}

std::string hex4(uint16_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "%04x", (unsigned)value);
    return text;
}

std::string counted(size_t n, const char* one, const char* many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string policy_words(const PolicyValueStatus& value, const char* one, const char* many) {
    switch (value.state) {
    case PolicyState::absent: return "not set";
    case PolicyState::usable: return counted(value.count, one, many);
    case PolicyState::unusable: return "unusable";
    }
    return "unknown";
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian calendar).
void civil_from_days(int64_t days, int64_t* year, unsigned* month, unsigned* day) {
    days += 719468;
    const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
    const unsigned day_of_era = static_cast<unsigned>(days - era * 146097);
    const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
    const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
    const unsigned mp = (5 * day_of_year + 2) / 153;
    *day = day_of_year - (153 * mp + 2) / 5 + 1;
    *month = mp < 10 ? mp + 3 : mp - 9;
    *year = static_cast<int64_t>(year_of_era) + era * 400 + (*month <= 2 ? 1 : 0);
}

}  // namespace

std::string utc_time_text(int64_t seconds, bool for_json) {
    int64_t days = seconds / 86400;
    int64_t rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    int64_t year;
    unsigned month, day;
    civil_from_days(days, &year, &month, &day);
    char text[48];
    std::snprintf(text, sizeof text, for_json ? "%04" PRId64 "-%02u-%02uT%02u:%02u:%02uZ" : "%04" PRId64 "-%02u-%02u %02u:%02u:%02u UTC",
                  year, month, day, (unsigned)(rest / 3600), (unsigned)(rest / 60 % 60), (unsigned)(rest % 60));
    return text;
}

std::string json_string(const std::string& text) {
    std::string out = "\"";
    for (size_t i = 0; i < text.size() && i < kShownChars; ++i) {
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
    std::string out = d.protocol.empty() ? std::string("TLS") : d.protocol;
    if (!d.cipher.empty()) out += ", " + d.cipher;
    return out + ", client " + quoted_client_text(d.client_subject.data(), std::min(d.client_subject.size(), kShownClientBytes)) +
           ", sha256=" + d.client_sha256;
}

}  // namespace

std::string status_text(const StatusSnapshot& snapshot) {
    size_t live = 0;
    for (const DeviceStatus& d : snapshot.devices)
        if (d.state == DeviceStatus::State::live) ++live;
    std::string out = "NXR USB Redirect: ";
    out += live == 0 ? std::string("no device live") : counted(live, "device live", "devices live");
    if (snapshot.devices.size() > live)
        out += ", " + std::to_string(snapshot.devices.size() - live) + " waiting or being imported";
    out += "\npolicy: DeviceRules " + policy_words(snapshot.device_rules, "rule", "rules") + ", AllowedClients " +
           policy_words(snapshot.allowed_clients, "network", "networks") + "\n";
    if (snapshot.device_rules.state == PolicyState::unusable)
        out += "    DeviceRules cannot be used, every device is refused: " +
               printable_text(snapshot.device_rules.problem, kShownChars) + "\n";
    if (snapshot.allowed_clients.state == PolicyState::unusable)
        out += "    AllowedClients cannot be used, every client is refused: " +
               printable_text(snapshot.allowed_clients.problem, kShownChars) + "\n";
    for (const DeviceStatus& d : snapshot.devices) {
        out += shown_bus_id(d.bus_id) + " from " + printable_text(d.client, kShownChars) + ": ";
        if (d.listed) {
            out += usb_identity_text(d.vid, d.pid) + ", device " + class_triple_text(d.device) + ", ";
            if (d.interfaces.empty()) out += "no interfaces";
            for (size_t i = 0; i < d.interfaces.size(); ++i)
                out += (i == 0 ? "interfaces " : ", ") + class_triple_text(d.interfaces[i]);
        } else {
            out += "not listed yet";
        }
        out += "\n    ";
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

}  // namespace

std::string status_json(const StatusSnapshot& snapshot) {
    std::string out = "{\"devices\":[";
    for (size_t i = 0; i < snapshot.devices.size(); ++i) {
        const DeviceStatus& d = snapshot.devices[i];
        const bool live = d.state == DeviceStatus::State::live;
        if (i > 0) out += ",";
        // The same escaped text as the text form shows, without its quotes:
        // a script can match it with the events, and what it decodes to is
        // never a byte that a terminal acts on.
        out += "{\"client\":" + json_string(d.client) + ",\"bus_id\":" +
               json_string(escaped_client_text(d.bus_id.substr(0, kShownClientBytes)));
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
    out += "],\"policy\":{\"device_rules\":" + json_policy(snapshot.device_rules, "rules") +
           ",\"allowed_clients\":" + json_policy(snapshot.allowed_clients, "networks") + "}}\n";
    return out;
}
