// Internals of the stand-in's certificates, shared by cert_store.cpp and
// schannel.cpp: what stands behind a certificate context.
#pragma once

#include "platform/win32.h"
#include "standin/win32/openssl_engine.h"

#include <vector>

namespace standin {

// The certificate behind a live context, and the private key it came with
// (null when none); false when `context` is no live context.
bool certificate_of(PCCERT_CONTEXT context, ossl::CertificatePtr* certificate, ossl::PrivateKeyPtr* key);

// A context of sent[0] in an in-memory store that holds every certificate of
// `sent`, as SECPKG_ATTR_REMOTE_CERT_CONTEXT gives the peer's certificates.
// Null when `sent` is empty.
PCCERT_CONTEXT new_peer_certificate_context(const std::vector<ossl::CertificatePtr>& sent);

// Contexts, stores and chains not released yet.
size_t certificate_objects_open();
// Credentials and security contexts not released yet.
size_t security_objects_open();

}  // namespace standin
