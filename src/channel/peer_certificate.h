// What the secure channel learns of the peer's certificate: the facts of the
// chain the platform builds from the certificates the peer sent, for the
// policy's decision, and its subject for the record.
#pragma once

#include "platform/win32.h"
#include "policy/certificate_policy.h"

#include <string>
#include <vector>

// A chain longer than this is read up to here: a pin beyond it matches nothing.
constexpr size_t kLongestPresentedChain = 10;
// Subjects are cut here (they are the peer's text, shown as data).
constexpr size_t kLongestSubject = 256;

// The chain from `peer` (the context SECPKG_ATTR_REMOTE_CERT_CONTEXT gives),
// built with the certificates it came with: the pinned CA need not be in any
// store of the machine, so an untrusted root is what is expected. Per
// certificate: its SHA-256 thumbprint, validity, subject, the extensions read
// from its DER, and whether the link to the next one verified (signature good
// and the issuer allowed to issue) or, for the last, whether it is a
// self-signed root. When no certificate of the chain above the client's is one
// that an issuer pin of `pins` names, that CA is looked for by its SHA-256 in
// the machine's Root and CA stores (where Group Policy puts an enterprise CA):
// found, and the chain's top certificate below any root the client sent signed
// by it, the chain ends there with it. No other certificate of those stores
// is taken. 0, or -1 when the platform builds no chain (*chain empty).
int gather_presented_chain(PCCERT_CONTEXT peer, const std::vector<CertificatePin>& pins, PresentedChain* chain);

// Lower-case hex of the SHA-256 thumbprint of a certificate; empty on failure.
std::string certificate_sha256_hex(PCCERT_CONTEXT certificate);

// The platform's clock as the certificates' validity is judged against it:
// FILETIME ticks (100 ns since 1601-01-01, UTC).
uint64_t certificate_time_now();
