// The record a listener holds by value and every imported device copies.
#pragma once

#include "platform/win32.h"

#include <cstdint>
#include <memory>

class SharedConnection;

// Where a connection came from, as accept gave it (host order). A client acts
// only on the devices it announced itself, told apart by the address; the port
// only names the connection in the log.
struct ClientAddress {
    uint32_t address = 0;
    uint16_t port = 0;
};

struct ConnectionRecord {
    SOCKET socket;  // the connection the devices of one announcement share
    // How the devices of that connection take turns on it; empty in a record
    // that names no accepted connection yet.
    std::shared_ptr<SharedConnection> share;
    ClientAddress client;  // zero in a record that names no accepted connection
};
