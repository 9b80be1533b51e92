// A client's connection as every reader and writer of it sees it: the socket
// and, when the connection is secured, its one secure channel, through which
// every byte then goes. Without a channel the bytes go on the socket as they
// are. Devices that take turns on one connection share the channel, and with
// it the bytes it holds.
#pragma once

#include "channel/secure_channel.h"
#include "platform/win32.h"

#include <memory>

struct ClientConnection {
    SOCKET socket = INVALID_SOCKET;
    std::shared_ptr<SecureChannel> channel;  // null: plain

    ClientConnection() = default;
    explicit ClientConnection(SOCKET s, std::shared_ptr<SecureChannel> secure = nullptr)
        : socket(s), channel(std::move(secure)) {}
    bool secured() const { return channel != nullptr; }
};
