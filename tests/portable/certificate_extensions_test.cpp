/*
 * Tests read_certificate_extensions and oid_text on DER built by hand. Small helpers compose
 * tag-length-value elements into names, extensions and a minimal certificate whose fields come in
 * order. Well-formed certificates show what is read: basic constraints, the extended key usages
 * and whether issuer equals subject. Every malformed input in a table, and every truncation of a
 * good certificate, must be refused with read and ca left false. Object identifiers are checked as
 * dotted decimal up to a 64-bit arc.
 */
#include "policy/certificate_extensions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// One DER element with its length in the shortest form.
Bytes tlv(uint8_t tag, const Bytes& contents) {
    // Short form below 128 bytes. Otherwise it writes 0x81 plus one byte or 0x82 plus two: 200
    // bytes give 0x81 0xc8, and 300 give 0x82 0x01 0x2c. Callers keep contents under 65536 bytes.
    Bytes out{tag};
    const size_t n = contents.size();
    if (n < 0x80) {
        out.push_back((uint8_t)n);
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, (uint8_t)n});
    } else {
        out.insert(out.end(), {0x82, (uint8_t)(n >> 8), (uint8_t)n});
    }
    out.insert(out.end(), contents.begin(), contents.end());
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// One relative name holding one attribute, with the text as a UTF8String.
Bytes name(const char* cn) {
    const Bytes value(cn, cn + std::char_traits<char>::length(cn));
    return tlv(0x30, tlv(0x31, tlv(0x30, cat({tlv(0x06, {0x55, 0x04, 0x03}), tlv(0x0c, value)}))));
}

const Bytes kBasicConstraints{0x55, 0x1d, 0x13}, kKeyUsages{0x55, 0x1d, 0x25};
const Bytes kServerAuth{0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x01};
const Bytes kClientAuth{0x2b, 0x06, 0x01, 0x05, 0x05, 0x07, 0x03, 0x02};
const Bytes kTrue = tlv(0x01, {0xff});

// The critical flag is written only when true, since DER leaves a default FALSE out.
Bytes extension(const Bytes& oid, const Bytes& value, bool critical = false) {
    return tlv(0x30, cat({tlv(0x06, oid), critical ? kTrue : Bytes{}, tlv(0x04, value)}));
}

// A path_length below 0 leaves the field out, which the reader reports as -1. Values from 0 to 127
// encode as one positive byte.
Bytes basic_constraints(bool ca, int path_length = -1) {
    return extension(kBasicConstraints,
                     tlv(0x30, cat({ca ? kTrue : Bytes{}, path_length >= 0 ? tlv(0x02, {(uint8_t)path_length}) : Bytes{}})),
                     true);
}

Bytes key_usages(std::initializer_list<Bytes> oids) {
    Bytes list;
    for (const Bytes& oid : oids) list = cat({list, tlv(0x06, oid)});
    return extension(kKeyUsages, tlv(0x30, list));
}

// A certificate as far as the reader looks: the fields of a TBSCertificate in
// order, `extensions` (empty: none) inside [3], an algorithm and a signature.
Bytes certificate(const Bytes& extensions, const char* issuer = "CA", const char* subject = "client",
                  const Bytes& after_extensions = {}) {
    const Bytes algorithm = tlv(0x30, tlv(0x06, {0x2a, 0x86, 0x48, 0xce, 0x3d, 0x04, 0x03, 0x02}));
    const Bytes validity = tlv(0x30, cat({tlv(0x17, Bytes(13, '0')), tlv(0x17, Bytes(13, '9'))}));
    const Bytes key = tlv(0x30, cat({algorithm, tlv(0x03, {0x00, 0x04, 0x01})}));
    // Extensions go in [3] only when some are given, so certificate({}) has none. after_extensions
    // lets a case add its own trailing field or its own [3] block.
    const Bytes tbs = tlv(0x30, cat({tlv(0xa0, tlv(0x02, {0x02})), tlv(0x02, {0x01, 0x23}), algorithm, name(issuer),
                                     validity, name(subject), key,
                                     extensions.empty() ? Bytes{} : tlv(0xa3, tlv(0x30, extensions)),
                                     after_extensions}));
    return tlv(0x30, cat({tbs, algorithm, tlv(0x03, {0x00, 0x30, 0x00})}));
}

TEST(CertificateExtensionsTest, WhatIsReadOfWellFormedCertificates) {
    CertificateExtensions e;
    // Both calls build the same bytes, so the data pointer and the size agree; the temporary lives
    // until the call returns.
    ASSERT_TRUE(read_certificate_extensions(certificate({}).data(), certificate({}).size(), &e));
    EXPECT_TRUE(e.read);
    EXPECT_FALSE(e.has_basic_constraints);
    EXPECT_FALSE(e.has_key_usages);
    EXPECT_FALSE(e.self_issued);

    const Bytes client = certificate(cat({basic_constraints(false), key_usages({kServerAuth, kClientAuth})}));
    ASSERT_TRUE(read_certificate_extensions(client.data(), client.size(), &e));
    EXPECT_TRUE(e.has_basic_constraints);
    EXPECT_FALSE(e.ca);
    EXPECT_EQ(e.path_length, -1);
    // The client usage has no named constant here, so it is compared as its dotted text.
    EXPECT_EQ(e.key_usages, (std::vector<std::string>{kServerAuthenticationUsage, "1.3.6.1.5.5.7.3.2"}));

    const Bytes ca = certificate(basic_constraints(true, 2), "root", "root");
    ASSERT_TRUE(read_certificate_extensions(ca.data(), ca.size(), &e));
    EXPECT_TRUE(e.has_basic_constraints);
    EXPECT_TRUE(e.ca);
    EXPECT_EQ(e.path_length, 2);
    // Issuer and subject are both "root", so the certificate counts as self-issued.
    EXPECT_TRUE(e.self_issued);
    EXPECT_FALSE(e.has_key_usages);

    // Extensions the service does not judge are stepped over.
    const Bytes other = certificate(cat({extension({0x55, 0x1d, 0x0e}, tlv(0x04, {1, 2, 3})), basic_constraints(true)}));
    ASSERT_TRUE(read_certificate_extensions(other.data(), other.size(), &e));
    EXPECT_TRUE(e.ca);
}

// Whatever is malformed is not read: no fact of it can admit a client.
TEST(CertificateExtensionsTest, MalformedIsNotRead) {
    const Bytes good = certificate(cat({basic_constraints(true, 1), key_usages({kServerAuth})}));
    struct Case {
        const char* what;
        Bytes der;
    } cases[] = {
        {"a byte after the certificate", cat({good, {0x00}})},
        {"basic constraints twice", certificate(cat({basic_constraints(false), basic_constraints(true)}))},
        {"extended key usage twice", certificate(cat({key_usages({kServerAuth}), key_usages({kServerAuth})}))},
        {"no usage in the list", certificate(key_usages({}))},
        {"a usage cut in the middle of an arc", certificate(key_usages({{0x2b, 0x86}}))},
        {"a usage with a non-minimal arc", certificate(key_usages({{0x2b, 0x80, 0x01}}))},
        {"a usage that is empty", certificate(key_usages({{}}))},
        {"cA neither 0x00 nor 0xff", certificate(extension(kBasicConstraints, tlv(0x30, tlv(0x01, {0x01}))))},
        {"a negative path length", certificate(extension(kBasicConstraints, tlv(0x30, cat({kTrue, tlv(0x02, {0xff})}))))},
        {"a path length without bytes", certificate(extension(kBasicConstraints, tlv(0x30, cat({kTrue, tlv(0x02, {})}))))},
        {"a byte after the basic constraints",
         certificate(extension(kBasicConstraints, cat({tlv(0x30, kTrue), {0x00}})))},
        {"a field after cA and path length",
         certificate(extension(kBasicConstraints, tlv(0x30, cat({kTrue, tlv(0x02, {1}), tlv(0x02, {1})}))))},
        {"an empty extension list", certificate({}, "CA", "client", tlv(0xa3, tlv(0x30, {})))},
        {"a field after the extensions", certificate(basic_constraints(false), "CA", "client", tlv(0x05, {}))},
        {"an extension without its value", certificate(tlv(0x30, tlv(0x06, kBasicConstraints)))},
        {"no signature", Bytes(good.begin(), good.end())},
        {"indefinite length", {0x30, 0x80, 0x00, 0x00}},
        {"a long length where the short one was due", {0x30, 0x81, 0x01, 0x00}},
        {"a length of five octets", {0x30, 0x85, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00}},
        {"a high tag number", {0x1f, 0x01, 0x00}},
        {"nothing", {}},
    };
    // "no signature": the certificate's last element taken away.
    const size_t header = good[1] == 0x82 ? 4 : good[1] == 0x81 ? 3 : 2;
    // The outer header is 2, 3 or 4 bytes according to its first length byte. The last 5 bytes are
    // the signature element (tag, length and 3 contents). Re-wrapping the rest gives a sequence of
    // only the TBS part and the algorithm.
    cases[15].der = tlv(0x30, Bytes(good.begin() + header, good.end() - 5));
    for (const Case& c : cases) {
        CertificateExtensions e;
        // Set first so the check below proves that the reader clears read on failure.
        e.read = true;
        EXPECT_FALSE(read_certificate_extensions(c.der.data(), c.der.size(), &e)) << c.what;
        EXPECT_FALSE(e.read) << c.what;
        EXPECT_FALSE(e.ca) << c.what;
    }
    // Every cut of a good certificate: the outer length no longer fits.
    for (size_t n = 0; n < good.size(); ++n) {
        // For every shorter prefix, the outer length claims more bytes than are given.
        CertificateExtensions e;
        EXPECT_FALSE(read_certificate_extensions(good.data(), n, &e)) << n;
    }
    CertificateExtensions e;
    EXPECT_TRUE(read_certificate_extensions(good.data(), good.size(), &e));
}

TEST(CertificateExtensionsTest, ObjectIdentifiersAsDottedDecimal) {
    struct Case {
        Bytes bytes;
        bool ok;
        const char* text;
    } cases[] = {
        {kServerAuth, true, "1.3.6.1.5.5.7.3.1"},
        {{0x00}, true, "0.0"},
        {{0x4f}, true, "1.39"},
        {{0x88, 0x37, 0x03}, true, "2.999.3"},
        {{0x2a, 0x81, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}, true, "1.2.18446744073709551615"},
        {{0x2a, 0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}, false, ""},  // 2^64
        {{0x2a, 0x80, 0x01}, false, ""},
        {{0x2a, 0x81}, false, ""},
        {{}, false, ""},
    };
    // Worked case: 0x88 0x37 is (8 << 7) + 0x37 = 1079, which is 80 + 999, so it reads as arc 2
    // then 999. A single 0x4f is 79, which is 40 + 39, giving 1.39. A leading 0x80 inside an arc
    // is non-minimal and is refused, and so is 2^64, which no longer fits.
    for (const Case& c : cases) {
        std::string text;
        EXPECT_EQ(oid_text(c.bytes.data(), c.bytes.size(), &text), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(text, c.text);
        }
    }
}

}  // namespace
