// The record a listener holds by value and every imported device copies.
#pragma once

#include "admission/client_address.h"
#include "platform/win32.h"

#include <cstdint>
#include <memory>

class SharedConnection;

struct ConnectionRecord {
    SOCKET socket;  // the connection the devices of one announcement share
    // How the devices of that connection take turns on it; empty in a record
    // that names no accepted connection yet.
    std::shared_ptr<SharedConnection> share;
    ClientAddress client;  // zero in a record that names no accepted connection
    // Whose share its devices count against (MaxDevicesPerClient).
    DeviceShareOwner owner;
    // How many changes of the policy had been seen when the connection was
    // last judged (policy_changes_seen()): its devices are judged again before
    // their turn and their plug-in once a change has been seen after it.
    uint64_t policy_generation = 0;
};
