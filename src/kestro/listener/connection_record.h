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
};
