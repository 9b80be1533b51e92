// The PEM files nxr-client's channel loads, looked at before OpenSSL reads
// them, so that the user learns in plain words which file is wrong and how:
// missing, a folder, unreadable, holding something else, an encrypted key.
#pragma once

#include <string>

namespace peers::reference_client {

enum class PemContent {
    certificate,  // a certificate, then any chain
    private_key,  // a private key without a pass phrase
};

// Empty when the file at `path` can be read and holds `content`; otherwise
// what is wrong with it ("no such file", "it is encrypted ...").
std::string pem_file_problem(const std::string& path, PemContent content);

}  // namespace peers::reference_client
