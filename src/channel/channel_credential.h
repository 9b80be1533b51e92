// The desktop's TLS credentials: its certificate, as the client side of
// Schannel presents it, with the peer's certificate left to the service to
// judge. One for every connection: the channels share it.
#pragma once

#include "platform/win32.h"

#include <memory>

class ChannelCredential {
public:
    // Outbound credentials for TLS 1.2 with `certificate`, which the
    // credential takes over (also on failure). 0, or -1 with *status the
    // platform's answer.
    static int acquire(PCCERT_CONTEXT certificate, std::shared_ptr<ChannelCredential>* credential,
                       SECURITY_STATUS* status);
    ~ChannelCredential();
    ChannelCredential(const ChannelCredential&) = delete;
    ChannelCredential& operator=(const ChannelCredential&) = delete;

    // The handle for InitializeSecurityContextA, which takes it unqualified.
    CredHandle* handle() const { return &handle_; }

private:
    ChannelCredential() = default;
    mutable CredHandle handle_{};
    bool held_ = false;  // handle_ is the platform's
    PCCERT_CONTEXT certificate_ = nullptr;
};
