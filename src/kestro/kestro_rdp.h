// The listener the service uses.
#pragma once

#include "kestro/kestro_base.h"

class KestroRDP : public KestroBase {
public:
    explicit KestroRDP(const ConnectionRecord* connection);
    ~KestroRDP() override;
    // Creates the listening socket: 0 when listening, -1 on failure.
    int listen() override;
};

constexpr const char* kListenPort = "9527";
constexpr int kListenBacklog = 6;
