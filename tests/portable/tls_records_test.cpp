// The secure channel's framing of TLS records and its description of what was
// negotiated: plain functions, no platform calls.
#include "channel/channel_description.h"
#include "channel/tls_records.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// check_record judges each header field as soon as its bytes are there: the type first, then the
// version, then the 16-bit length. A record is whole at 5 + length bytes, for example 5 + 2 = 7.
// Types 20 to 23 pass, and so do minor versions 1, 3 and 4 under major 3; a body length above
// 0x4800 is too_long.
TEST(TlsRecordsTest, EachHeaderIsJudgedAsSoonAsItsBytesArrive) {
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        RecordCheck check;
        size_t record;
    } cases[] = {
        {"nothing yet", {}, RecordCheck::need_more, 0},
        {"a handshake type alone", {22}, RecordCheck::need_more, 0},
        {"a header without its body", {22, 3, 3, 0, 2}, RecordCheck::need_more, 0},
        {"a header and part of the body", {23, 3, 3, 0, 2, 9}, RecordCheck::need_more, 0},
        {"a whole record", {23, 3, 3, 0, 2, 9, 9}, RecordCheck::whole, 7},
        {"a whole record and the next begun", {21, 3, 3, 0, 1, 9, 22, 3}, RecordCheck::whole, 6},
        {"an empty record", {23, 3, 1, 0, 0}, RecordCheck::whole, 5},
        {"TLS 1.3's version", {20, 3, 4, 0, 1, 1}, RecordCheck::whole, 6},
        {"the largest body's header", {23, 3, 3, 0x48, 0x00}, RecordCheck::need_more, 0},
        {"one past the largest body", {23, 3, 3, 0x48, 0x01}, RecordCheck::too_long, 0},
        {"the largest length", {23, 3, 3, 0xff, 0xff}, RecordCheck::too_long, 0},
        {"type 19", {19}, RecordCheck::not_tls, 0},
        {"type 24 (heartbeat)", {24, 3, 3, 0, 1, 0}, RecordCheck::not_tls, 0},
        {"an SSL 2 hello's first byte", {0x80, 0x2e}, RecordCheck::not_tls, 0},
        {"major version 2", {22, 2}, RecordCheck::not_tls, 0},
        {"SSL 3.0", {22, 3, 0}, RecordCheck::not_tls, 0},
        {"minor version 5", {22, 3, 5, 0, 0}, RecordCheck::not_tls, 0},
        {"text", {'G', 'E', 'T', ' '}, RecordCheck::not_tls, 0},
    };
    for (const Case& c : cases) {
        // 99 is never a right answer, so the check shows that `record` is written on every
        // outcome, with 0 whenever the record is not whole.
        size_t record = 99;
        EXPECT_EQ(check_record(c.bytes.data(), c.bytes.size(), &record), c.check) << c.what;
        EXPECT_EQ(record, c.record) << c.what;
    }
}

TEST(TlsRecordsTest, WhatWasNegotiatedInTheAdministratorsWords) {
    struct Suite {
        const char* name;
        const char* cipher;
    } suites[] = {
        {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "AES-256-GCM"},
        {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "AES-128-GCM"},
        {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "CHACHA20-POLY1305"},
        {"TLS_RSA_WITH_AES_256_CBC_SHA", "AES-256-CBC"},
        {"TLS_AES_256_GCM_SHA384", "AES-256-GCM"},
        {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_<unknown>", "AES-256-GCM"},  // as Wine 8 names it
        {"TLS_RSA_WITH_AES_128_CCM_8", "AES-128-CCM"},
        {"", ""},
        {"garbage", ""},
    };
    // The cipher part is taken from the suite name even when the hash part is not recognized.
    // CCM_8 names AES-128-CCM, and an empty or unrecognized name gives "".
    for (const Suite& s : suites) EXPECT_EQ(cipher_of_suite(s.name), s.cipher) << s.name;

    struct Protocol {
        DWORD value;
        const char* name;
    } protocols[] = {{0x0303, "TLS 1.2"}, {0x0304, "TLS 1.3"}, {0x0301, "TLS 1.0"}, {0x00000800, "TLS 1.2"},
                     {0x00000400, "TLS 1.2"}, {0x00002000, "TLS 1.3"}, {0, ""}, {0x00000800 | 0x00002000, ""}};
    for (const Protocol& p : protocols) EXPECT_EQ(protocol_name(p.value), p.name) << std::hex << p.value;

    SecPkgContext_CipherInfo info{};
    info.dwProtocol = 0x0303;
    const char* suite = "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384";
    // The ASCII suite is widened one char at a time into szCipherSuite; the zeroed struct supplies
    // the terminator.
    for (size_t i = 0; suite[i] != 0; ++i) info.szCipherSuite[i] = (WCHAR)suite[i];
    ChannelDescription description;
    describe_cipher_info(info, &description);
    EXPECT_EQ(description.text(), "TLS 1.2, AES-256-GCM");

    SecPkgContext_ConnectionInfo connection{};
    connection.dwProtocol = 0x00000800;
    connection.aiCipher = CALG_AES_256;
    connection.dwCipherStrength = 256;
    ChannelDescription from_connection;
    // From connection info, the cipher is named from the algorithm and its strength, with no mode,
    // so the text reads "AES-256".
    describe_connection_info(connection, &from_connection);
    EXPECT_EQ(from_connection.text(), "TLS 1.2, AES-256");
    // A description that was never filled in reads "unknown".
    EXPECT_EQ(ChannelDescription().text(), "unknown");
}

}  // namespace
