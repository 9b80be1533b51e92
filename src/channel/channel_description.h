// What a secure channel negotiated, as the administrator reads it:
// "TLS 1.2, AES-256-GCM". From SECPKG_ATTR_CIPHER_INFO where the platform
// answers it (the suite's name gives the mode), else from
// SECPKG_ATTR_CONNECTION_INFO (protocol, algorithm and strength only).
#pragma once

#include "platform/win32.h"

#include <string>

struct ChannelDescription {
    std::string protocol;  // "TLS 1.2"; empty when the platform did not say
    std::string cipher;    // "AES-256-GCM", or "AES-256" without the mode
    std::string text() const;  // "TLS 1.2, AES-256-GCM"
};

void describe_cipher_info(const SecPkgContext_CipherInfo& info, ChannelDescription* description);
void describe_connection_info(const SecPkgContext_ConnectionInfo& info, ChannelDescription* description);
// "TLS 1.2" for a wire version (0x0303) or an SP_PROT_* flag; empty when unknown.
std::string protocol_name(DWORD protocol);
// "AES-256-GCM" of "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384"; empty when it is no such name.
std::string cipher_of_suite(const std::string& suite);
