// The listener the service uses.
#pragma once

#include "kestro/listener/kestro_base.h"

// The service's port: fixed, and the one its clients are told to use.
constexpr unsigned short kListenPort = 9527;
constexpr int kListenBacklog = 128;

class KestroRDP : public KestroBase {
public:
    // Listens on `port` of every IPv4 interface: the service gives kListenPort;
    // 0 lets the system choose a free port, which listening_port() then tells.
    KestroRDP(const ConnectionRecord* connection, unsigned short port);
    ~KestroRDP() override;
    int listen() override;

private:
    const unsigned short port_;
};
