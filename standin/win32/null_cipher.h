// The null cipher a test turns on (standin::use_null_cipher): schannel.cpp
// asks it for each security context it starts.
#pragma once

#include "standin/win32/openssl_engine.h"

#include <memory>

namespace standin {

// An engine under the null cipher for a context started now; null while the
// control is off (the context then gets OpenSSL's).
std::unique_ptr<ossl::TlsClient> null_cipher_client();

}  // namespace standin
