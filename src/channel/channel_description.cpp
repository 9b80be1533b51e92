/*
 * Turns what Schannel reports about a negotiated channel into short text. describe_cipher_info()
 * names the protocol with protocol_name() and the cipher by cutting the suite name with
 * cipher_of_suite(), falling back to the algorithm name and its length. describe_connection_info()
 * has only an algorithm identifier and a strength: it names AES with its bits and gives any other
 * algorithm as a number. protocol_name() accepts either a wire version or flags.
 */
#include "channel/channel_description.h"

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <vector>

namespace {

// The platform's protocol flags (SP_PROT_*), client and server side.
struct ProtocolFlag {
    DWORD flags;
    const char* name;
};
// Each entry joins a version's client flag and server flag, so a value holding either one or both
// matches.
constexpr ProtocolFlag kProtocolFlags[] = {
    {0x00000040u | 0x00000080u, "TLS 1.0"},
    {0x00000100u | 0x00000200u, "TLS 1.1"},
    {0x00000400u | 0x00000800u, "TLS 1.2"},
    {0x00001000u | 0x00002000u, "TLS 1.3"},
};

// Wide text of a fixed field, ASCII only (suite and algorithm names are).
std::string narrow(const WCHAR* text, size_t capacity) {
    std::string out;
    // Reading stops at a zero or at the field's capacity, whichever comes first; any character
    // from 0x7f up becomes '?'.
    for (size_t i = 0; i < capacity && text[i] != 0; ++i) out += (text[i] > 0 && text[i] < 0x7f) ? (char)text[i] : '?';
    return out;
}

}  // namespace

std::string ChannelDescription::text() const {
    // Either half alone stands for the whole; with neither, the text says unknown.
    if (protocol.empty() && cipher.empty()) return "unknown";
    if (cipher.empty()) return protocol;
    if (protocol.empty()) return cipher;
    return protocol + ", " + cipher;
}

std::string protocol_name(DWORD protocol) {
    switch (protocol) {
    // Wire versions are tried first, then flags.
    case 0x0301:
        return "TLS 1.0";
    case 0x0302:
        return "TLS 1.1";
    case 0x0303:
        return "TLS 1.2";
    case 0x0304:
        return "TLS 1.3";
    }
    for (const ProtocolFlag& f : kProtocolFlags)
        if (protocol != 0 && (protocol & ~f.flags) == 0) return f.name;
    return std::string();
}

std::string cipher_of_suite(const std::string& suite) {
    size_t with = suite.find("_WITH_");
    // 6 is the length of "_WITH_".
    std::string rest = with == std::string::npos ? std::string() : suite.substr(with + 6);
    // "TLS_AES_256_GCM_SHA384" has no "_WITH_", so everything after the prefix is cipher and hash.
    if (with == std::string::npos && suite.rfind("TLS_", 0) == 0) rest = suite.substr(4);  // TLS 1.3 names
    std::vector<std::string> parts;
    size_t at = 0;
    // Splits on '_': "AES_256_GCM_SHA384" gives AES, 256, GCM, SHA384. A name with neither form
    // leaves rest empty and the result empty.
    while (!rest.empty() && at <= rest.size()) {
        size_t end = rest.find('_', at);
        if (end == std::string::npos) end = rest.size();
        parts.push_back(rest.substr(at, end - at));
        at = end + 1;
    }
    // The cipher ends with its mode; what follows names the handshake's hash
    // (Wine 8 writes "<unknown>" there for SHA-384).
    static const char* const kModes[] = {"GCM", "CCM", "CBC", "POLY1305"};
    for (size_t i = 0; i < parts.size(); ++i) {
        if (std::find(std::begin(kModes), std::end(kModes), parts[i]) != std::end(kModes)) {
            // Keeps parts up to the mode: "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384" becomes
            // "AES-256-GCM". Without a known mode, every part stays.
            parts.resize(i + 1);
            break;
        }
    }
    std::string out;
    for (const std::string& p : parts) out += (out.empty() ? "" : "-") + p;
    return out;
}

void describe_cipher_info(const SecPkgContext_CipherInfo& info, ChannelDescription* description) {
    description->protocol = protocol_name(info.dwProtocol);
    description->cipher = cipher_of_suite(narrow(info.szCipherSuite, SZ_ALG_MAX_SIZE));
    // No usable suite name: the algorithm name with its length instead, e.g. "AES" and 256 give
    // "AES-256". An empty name leaves the cipher empty.
    if (description->cipher.empty()) {
        std::string cipher = narrow(info.szCipher, SZ_ALG_MAX_SIZE);
        if (!cipher.empty()) description->cipher = cipher + "-" + std::to_string(info.dwCipherLen);
    }
}

void describe_connection_info(const SecPkgContext_ConnectionInfo& info, ChannelDescription* description) {
    description->protocol = protocol_name(info.dwProtocol);
    // The strength gives the number: 256 makes "AES-256".
    if (info.aiCipher == CALG_AES_128 || info.aiCipher == CALG_AES_256) {
        description->cipher = "AES-" + std::to_string(info.dwCipherStrength);
    } else {
        char text[48];
        // Any other algorithm shows as its identifier in hex and its strength, cut to the
        // 48-character buffer.
        std::snprintf(text, sizeof text, "algorithm 0x%04x, %lu bits", (unsigned)info.aiCipher,
                      (unsigned long)info.dwCipherStrength);
        description->cipher = text;
    }
}
