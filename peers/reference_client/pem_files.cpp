#include "peers/reference_client/pem_files.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace peers::reference_client {

namespace {

// Far beyond a key or a chain of certificates.
constexpr size_t kMaxPemBytes = 1024 * 1024;

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

std::string error_text(int error) {
    switch (error) {
        case ENOENT: return "no such file";
        case EACCES: return "this user may not read it (permission denied)";
        case EISDIR: return "it is a folder, not a file";
        default: {
            std::string text = std::strerror(error);
            if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
            return text;
        }
    }
}

bool has(const std::string& text, const char* marker) { return text.find(marker) != std::string::npos; }

bool has_private_key(const std::string& text) {
    return has(text, "-----BEGIN PRIVATE KEY-----") || has(text, "-----BEGIN RSA PRIVATE KEY-----") ||
           has(text, "-----BEGIN EC PRIVATE KEY-----");
}

bool has_encrypted_key(const std::string& text) {
    // PKCS #8 encrypted, or the traditional form with its encryption header.
    return has(text, "-----BEGIN ENCRYPTED PRIVATE KEY-----") || has(text, "Proc-Type: 4,ENCRYPTED");
}

}  // namespace

std::string pem_file_problem(const std::string& path, PemContent content) {
    struct stat facts {};
    if (::stat(path.c_str(), &facts) != 0) return error_text(errno);
    if (S_ISDIR(facts.st_mode)) return error_text(EISDIR);
    if (!S_ISREG(facts.st_mode)) return "it is not a regular file";
    const char* const too_large = "it is larger than 1 MiB: no PEM file of certificates or a key";
    if (facts.st_size > static_cast<off_t>(kMaxPemBytes)) return too_large;
    std::unique_ptr<std::FILE, FileClose> file(std::fopen(path.c_str(), "rb"));
    if (!file) return error_text(errno);
    // The size seen and a byte more; what a file that is still growing holds is for OpenSSL to judge.
    std::string text(static_cast<size_t>(facts.st_size) + 1, '\0');
    const size_t got = std::fread(&text[0], 1, text.size(), file.get());
    if (std::ferror(file.get())) return error_text(errno);
    if (got > kMaxPemBytes) return too_large;
    text.resize(got);
    if (got == 0) return "it is empty";

    const bool certificate = has(text, "-----BEGIN CERTIFICATE-----");
    if (content == PemContent::certificate) {
        if (certificate) return std::string();
        if (has_private_key(text) || has_encrypted_key(text)) return "it holds a private key, not a certificate";
        return "it holds no PEM certificate (\"-----BEGIN CERTIFICATE-----\")";
    }
    if (has_encrypted_key(text))
        return "it is encrypted (it needs a pass phrase); nxr-client takes a key without one, readable by its user "
               "alone";
    if (has_private_key(text)) return std::string();
    if (certificate) return "it holds a certificate, not a private key";
    return "it holds no PEM private key (\"-----BEGIN PRIVATE KEY-----\")";
}

}  // namespace peers::reference_client
