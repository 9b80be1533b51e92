// The answer of `nxrservice status`: what the running service holds now, from a
// plain snapshot, as text for people and as one JSON document for scripts.
// Formatting only: the snapshot is taken elsewhere (status_pipe.h).
#pragma once

#include "admission/channel_standing.h"
#include "driver/driver_presence.h"
#include "log/utc_time.h"
#include "policy/device_rules.h"
#include "policy/policy_values.h"

#include <cstdint>
#include <string>
#include <vector>

// One device the service holds, as it was when the snapshot was taken.
struct DeviceStatus {
    enum class State {
        waiting,    // announced, waiting for its turn on its client's connection
        importing,  // its session runs: device list, import, plug-in
        live,       // plugged in: the relay runs
    };
    State state = State::waiting;
    std::string client;  // "address:port"
    std::string bus_id;  // as the client sent it: any bytes
    bool listed = false;  // the identity below is known
    uint16_t vid = 0;
    uint16_t pid = 0;
    ClassTriple device{0, 0, 0};
    std::vector<ClassTriple> interfaces;
    int port = -1;               // the driver's, once live
    int64_t since = 0;           // plugged in, seconds since 1970 (UTC); 0 until live
    uint64_t bytes_to_client = 0;
    uint64_t bytes_from_client = 0;
    // How its connection is secured: plain, or TLS with what was negotiated
    // and the client's certificate (its subject is the client's text).
    bool secured = false;
    std::string protocol;        // "TLS 1.2"
    std::string cipher;          // "AES-256-GCM"
    std::string client_subject;  // "CN=..."
    std::string client_sha256;   // 64 lower-case hex digits
};

// One value of the administrator's policy as the service reads it now.
struct PolicyValueStatus {
    PolicyState state = PolicyState::absent;
    size_t count = 0;     // rules or networks, when usable
    std::string problem;  // why it cannot be used, when unusable
};

struct StatusSnapshot {
    std::vector<DeviceStatus> devices;
    PolicyValueStatus device_rules;
    PolicyValueStatus allowed_clients;
    // count: the share in force (MaxDevicesPerClient's, or the default while absent).
    PolicyValueStatus max_devices_per_client{PolicyState::absent, kDefaultMaxDevicesPerClient, ""};
    ChannelStanding channel;
    DriverAbsence driver;
};

// For people: a headline, the policy (with the secure channel and the
// desktop's certificate), the driver when it cannot be opened, then two lines
// per device. A bus
// identifier, the client's text, is shown quoted and escaped as the log and
// the events show it (log/client_text.h); what the registry holds is shown
// printable ('?' for the other bytes).
std::string status_text(const StatusSnapshot& snapshot);
// For scripts: one JSON document, ASCII only; strings are escaped (a byte
// beyond ASCII as \u00XX, its value as a code point). A bus identifier's
// string holds its escaped text without the quotes ("1-1", "1-\\x222").
std::string status_json(const StatusSnapshot& snapshot);

// A JSON string literal, quotes included, as status_json writes each string.
std::string json_string(const std::string& text);
