/*
 * Tests the certificate policy's three entry points: parsing a service's SHA-1 thumbprint as text,
 * parsing client pin lines into CertificatePin values, and judging a presented client chain
 * against those pins at a given time. The helpers certificate() and authority() build
 * CertificateFacts for end entities and CAs. The small with_* helpers then alter one extension at
 * a time, and the tests stack the results into PresentedChain vectors, client certificate first.
 * Each table row gives an input and the verdict, pin index or failure position that the code must
 * report.
 */
#include "policy/certificate_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

const std::string kHexA = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
const std::string kHexB = "ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100";

// Builds thumbprints through the public pin parser rather than by hand, so a test's bytes are
// exactly what a parsed pin holds; a parse failure is flagged and a value-initialized thumbprint
// keeps the test running.
Sha256Thumbprint thumbprint_of(const std::string& hex) {
    std::vector<CertificatePin> pins;
    ParseError error;
    EXPECT_TRUE(parse_certificate_pins("sha256=" + hex, &pins, &error)) << hex;
    return pins.empty() ? Sha256Thumbprint{} : pins[0].sha256;
}

// Service thumbprints are 40 hex digits in either case, optionally separated into byte pairs by
// spaces, with surrounding whitespace ignored; no "sha1=" tag is accepted.
TEST(CertificatePolicyTest, ServiceThumbprintAsWindowsToolsShowIt) {
    struct Case {
        const char* text;
        bool ok;
        size_t position;  // of the failure
    } cases[] = {
        {"0123456789abcdef0123456789ABCDEF01234567", true, 0},
        {"01 23 45 67 89 ab cd ef 01 23 45 67 89 ab cd ef 01 23 45 67", true, 0},
        {"  0123456789abcdef0123456789abcdef01234567  ", true, 0},
        {"0123456789abcdef0123456789abcdef0123456", false, 39},    // 39 digits
        {"0123456789abcdef0123456789abcdef012345678", false, 40},  // 41 digits
        {"0123456789abcdef0123456789abcdef0123456g", false, 39},
        {"", false, 0},
        {"sha1=0123456789abcdef0123456789abcdef01234567", false, 0},
    };
    // The failure position points where parsing stopped: 39 digits fail at 39, the end of the text
    // where a digit was still due; 41 digits fail at 40, the surplus digit; a non-hex 'g' fails at
    // its own index.
    for (const Case& c : cases) {
        Sha1Thumbprint thumbprint{};
        ParseError error;
        EXPECT_EQ(parse_service_thumbprint(c.text, &thumbprint, &error), c.ok) << c.text;
        if (c.ok) {
            // Every accepted row begins with byte 01 and ends with byte 67, so checking the first
            // and twentieth bytes confirms both the order and the full length.
            EXPECT_EQ(thumbprint[0], 0x01) << c.text;
            EXPECT_EQ(thumbprint[19], 0x67) << c.text;
        } else {
            EXPECT_EQ(error.position, c.position) << c.text;
        }
    }
}

// Each entry may hold several lines split by \n or \r\n; blank lines and # comments are skipped,
// and a comment may follow a pin after whitespace. Tags are case-sensitive and must be followed
// directly by '='.
TEST(CertificatePolicyTest, ClientPinsOneALineWithComments) {
    struct Case {
        std::vector<std::string> entries;
        bool ok;
        size_t pins;
        // Numbered from 1, as the rows show: a failure in the second entry reports 2.
        size_t bad_entry;
        size_t position;
    } cases[] = {
        {{"sha256=" + kHexA}, true, 1, 0, 0},
        {{"issuer-sha256=" + kHexB + "  # the desktops' CA"}, true, 1, 0, 0},
        {{"# rotation: old and new side by side\nsha256=" + kHexA + "\r\nsha256=" + kHexB + "\n\n"}, true, 2, 0, 0},
        {{"sha256=" + kHexA, "", "issuer-sha256=" + kHexB}, true, 2, 0, 0},
        {{"# nothing but a comment"}, true, 0, 0, 0},
        {{"sha256=" + kHexA, "sha1=" + kHexA}, false, 0, 2, 0},
        {{"SHA256=" + kHexA}, false, 0, 1, 0},
        {{"sha256=" + kHexA.substr(1)}, false, 0, 1, 70},
        {{"sha256=" + kHexA + "0"}, false, 0, 1, 71},
        {{"sha256=" + kHexA + " trailing"}, false, 0, 1, 72},
        {{"sha256 = " + kHexA}, false, 0, 1, 0},
        {{"sha256=" + kHexA + "\nissuer=" + kHexB}, false, 0, 1, 72},
    };
    // Positions count from the start of the entry, not of the line: in the two-line row, 7 tag
    // characters, 64 digits and the newline put "issuer=" at 72.
    for (const Case& c : cases) {
        std::vector<CertificatePin> pins;
        size_t bad_entry = 0;
        ParseError error;
        const bool ok = parse_client_certificates(c.entries, &pins, &bad_entry, &error);
        EXPECT_EQ(ok, c.ok) << c.entries[0];
        // Failing rows expect no pins at all, even when an earlier entry parsed, so a failure
        // leaves the output empty.
        EXPECT_EQ(pins.size(), c.pins) << c.entries[0];
        if (!c.ok) {
            EXPECT_EQ(bad_entry, c.bad_entry) << c.entries[0];
            // With "sha256=" taking 7 characters, 63 digits fail at 70 (the end), a 65th digit
            // fails at 71, and a word after the space fails at its first letter, 72.
            EXPECT_EQ(error.position, c.position) << c.entries[0] << ": " << error.reason;
        }
    }
    std::vector<CertificatePin> pins;
    size_t bad_entry = 0;
    ParseError error;
    // An issuer pin keeps its kind, and thumbprint_hex turns its bytes back into the same
    // lowercase hex that was parsed.
    ASSERT_TRUE(parse_client_certificates({"issuer-sha256=" + kHexB}, &pins, &bad_entry, &error));
    EXPECT_EQ(pins[0].kind, PinKind::issuer);
    EXPECT_EQ(thumbprint_hex(pins[0].sha256.data(), pins[0].sha256.size()), kHexB);
}

// A client's certificate as an issuer pin wants it: an end entity (no basic
// constraints) for Server Authentication.
CertificateFacts certificate(const std::string& hex, uint64_t not_before, uint64_t not_after, bool verified = true) {
    // An end entity whose window runs from not_before to not_after inclusive, with the signature
    // flag that the chain tests turn off to break a link.
    CertificateFacts facts;
    facts.sha256 = thumbprint_of(hex);
    facts.not_before = not_before;
    facts.not_after = not_after;
    facts.signature_verified = verified;
    // Marks the extensions as read; unreadable() below swaps in a default-constructed set, which
    // the judge reports as unreadable.
    facts.extensions.read = true;
    facts.extensions.has_key_usages = true;
    facts.extensions.key_usages = {kServerAuthenticationUsage};
    return facts;
}

// A CA's certificate: basic constraints with cA true, no usages.
CertificateFacts authority(const std::string& hex, uint64_t not_before, uint64_t not_after, bool verified = true,
                           int path_length = -1) {
    // Starts from an end entity so validity and verification behave alike, then trades the usages
    // for cA true; the default path_length of -1 is what the unrestricted chain rows use.
    CertificateFacts facts = certificate(hex, not_before, not_after, verified);
    facts.extensions.has_key_usages = false;
    facts.extensions.key_usages.clear();
    facts.extensions.has_basic_constraints = true;
    facts.extensions.ca = true;
    facts.extensions.path_length = path_length;
    return facts;
}

// The chain runs from the client's certificate up through its issuers. decision.pin is the index
// of the matching pin, or -1 when none matches. A matched pin is still reported when validity then
// fails.
TEST(CertificatePolicyTest, TheDecisionRestsOnPinsLinksAndValidity) {
    const std::string leaf = kHexA, ca = kHexB;
    // Differs from kHexA only in its first byte.
    const std::string other = "aa" + kHexA.substr(2);
    const uint64_t now = 1000;
    // The empty third member is the pin's key usage: none named.
    const std::vector<CertificatePin> leaf_pin = {{PinKind::certificate, thumbprint_of(leaf), {}}};
    const std::vector<CertificatePin> ca_pin = {{PinKind::issuer, thumbprint_of(ca), {}}};
    // The first pin names a certificate that is not presented, so only the issuer pin at index 1
    // can match.
    std::vector<CertificatePin> both = {{PinKind::certificate, thumbprint_of(other), {}}, ca_pin[0]};
    struct Case {
        const char* what;
        std::vector<CertificatePin> pins;
        PresentedChain chain;
        CertificateVerdict verdict;
        int pin;
    } cases[] = {
        {"no certificate", leaf_pin, {}, CertificateVerdict::no_certificate, -1},
        {"pinned leaf", leaf_pin, {certificate(leaf, 0, 2000)}, CertificateVerdict::accepted, 0},
        {"pinned leaf, expired", leaf_pin, {certificate(leaf, 0, 999)}, CertificateVerdict::not_valid_now, 0},
        {"pinned leaf, not yet valid", leaf_pin, {certificate(leaf, 1001, 2000)}, CertificateVerdict::not_valid_now, 0},
        {"validity bounds are inclusive", leaf_pin, {certificate(leaf, 1000, 1000)}, CertificateVerdict::accepted, 0},
        {"another leaf", leaf_pin, {certificate(other, 0, 2000)}, CertificateVerdict::not_pinned, -1},
        {"leaf pin does not accept its issuer's pin", leaf_pin, {certificate(other, 0, 2000), authority(leaf, 0, 2000)},
         CertificateVerdict::not_pinned, -1},
        {"issued by the pinned CA", ca_pin, {certificate(leaf, 0, 2000), authority(ca, 0, 2000)},
         CertificateVerdict::accepted, 0},
        {"through an intermediate", ca_pin,
         {certificate(leaf, 0, 2000), authority(other, 0, 2000), authority(ca, 0, 2000)},
         CertificateVerdict::accepted, 0},
        {"a link not verified", ca_pin, {certificate(leaf, 0, 2000, false), authority(ca, 0, 2000)},
         CertificateVerdict::not_pinned, -1},
        {"an intermediate's link not verified", ca_pin,
         {certificate(leaf, 0, 2000), authority(other, 0, 2000, false), authority(ca, 0, 2000)},
         CertificateVerdict::not_pinned, -1},
        {"the CA expired", ca_pin, {certificate(leaf, 0, 2000), authority(ca, 0, 999)},
         CertificateVerdict::not_valid_now, 0},
        {"the intermediate expired", ca_pin,
         {certificate(leaf, 0, 2000), authority(other, 0, 999), authority(ca, 0, 2000)},
         CertificateVerdict::not_valid_now, 0},
        {"the CA itself as the client's certificate", ca_pin, {certificate(ca, 0, 2000)},
         CertificateVerdict::not_pinned, -1},
        {"unknown issuer", ca_pin, {certificate(leaf, 0, 2000), authority(other, 0, 2000)},
         CertificateVerdict::not_pinned, -1},
        {"no pins at all", {}, {certificate(leaf, 0, 2000)}, CertificateVerdict::not_pinned, -1},
        {"the second pin decides", both, {certificate(leaf, 0, 2000), authority(ca, 0, 2000)},
         CertificateVerdict::accepted, 1},
    };
    // The rows show that an unverified certificate anywhere below the pinned CA yields not_pinned,
    // not a validity verdict. An issuer pin needs a certificate above the client's own, so the CA
    // presented alone is not_pinned.
    for (const Case& c : cases) {
        const CertificateDecision decision = judge_client_certificate(c.pins, c.chain, now);
        EXPECT_EQ(decision.verdict, c.verdict) << c.what << ": " << certificate_verdict_text(decision.verdict);
        EXPECT_EQ(decision.pin, c.pin) << c.what;
    }
}

// Both pins match this chain, and the leaf's expiry still decides; the same chain with a valid
// leaf is accepted.
TEST(CertificatePolicyTest, AnExpiredCertificateIsRefusedWhicheverPinMatches) {
    const std::vector<CertificatePin> pins = {{PinKind::certificate, thumbprint_of(kHexA), {}},
                                              {PinKind::issuer, thumbprint_of(kHexB), {}}};
    // Its own pin matches but it expired; its chain also reaches the pinned CA.
    const PresentedChain chain = {certificate(kHexA, 0, 10), authority(kHexB, 0, 2000)};
    const CertificateDecision decision = judge_client_certificate(pins, chain, 1000);
    EXPECT_EQ(decision.verdict, CertificateVerdict::not_valid_now);  // the leaf itself is expired either way
    const PresentedChain valid = {certificate(kHexA, 0, 2000), authority(kHexB, 0, 2000)};
    EXPECT_EQ(judge_client_certificate(pins, valid, 1000).verdict, CertificateVerdict::accepted);
}

// A pin is the whole SHA-256: a certificate whose thumbprint differs from the
// pinned one in a single byte, first, middle or last, is not the one pinned,
// as the client's own certificate or as the CA its chain reaches.
TEST(CertificatePolicyTest, APinHoldsOnEveryByteOfTheThumbprint) {
    const uint64_t now = 1000;
    const std::string leaf = kHexA, ca = kHexB;
    // First, the two middle and last bytes; since kHexA repeats after 16 bytes, 15 and 16 sit on
    // either side of that seam.
    for (const size_t byte : {size_t{0}, size_t{15}, size_t{16}, size_t{31}}) {
        SCOPED_TRACE(byte);
        // The pinned thumbprint with one byte's low bit turned.
        const auto one_byte_off = [&](const std::string& hex) {
            std::string other = hex;
            // 2 * byte + 1 is the low hex digit of that byte; it becomes '1' if it was '0' and '0'
            // otherwise, so the byte always changes.
            char& digit = other[2 * byte + 1];
            digit = digit == '0' ? '1' : '0';
            return other;
        };
        const std::vector<CertificatePin> leaf_pin = {{PinKind::certificate, thumbprint_of(leaf), {}}};
        const std::vector<CertificatePin> ca_pin = {{PinKind::issuer, thumbprint_of(ca), {}}};
        EXPECT_EQ(judge_client_certificate(leaf_pin, {certificate(one_byte_off(leaf), 0, 2000)}, now).verdict,
                  CertificateVerdict::not_pinned);
        // The CA here is built with certificate(), without basic constraints, which the accepted
        // check below shows a pinned CA may lack.
        EXPECT_EQ(judge_client_certificate(
                      ca_pin, {certificate(leaf, 0, 2000), certificate(one_byte_off(ca), 0, 2000)}, now)
                      .verdict,
                  CertificateVerdict::not_pinned);
        // The same chains with the pinned thumbprints themselves are accepted.
        EXPECT_EQ(judge_client_certificate(leaf_pin, {certificate(leaf, 0, 2000)}, now).verdict,
                  CertificateVerdict::accepted);
        EXPECT_EQ(judge_client_certificate(ca_pin, {certificate(leaf, 0, 2000), certificate(ca, 0, 2000)}, now)
                      .verdict,
                  CertificateVerdict::accepted);
    }
}

}  // namespace

namespace {

// An empty list also clears has_key_usages, so {} models a certificate with no extended key usage
// extension at all.
CertificateFacts with_usages(CertificateFacts facts, std::vector<std::string> usages) {
    facts.extensions.has_key_usages = !usages.empty();
    facts.extensions.key_usages = std::move(usages);
    return facts;
}

// present false drops the extension entirely; present true with ca false models an explicit cA
// false.
CertificateFacts with_constraints(CertificateFacts facts, bool present, bool ca, int path_length = -1) {
    facts.extensions.has_basic_constraints = present;
    facts.extensions.ca = ca;
    facts.extensions.path_length = path_length;
    return facts;
}

// A self-issued intermediate is not counted against path lengths, as a row below checks.
CertificateFacts self_issued(CertificateFacts facts) {
    facts.extensions.self_issued = true;
    return facts;
}

// Keeps everything but the extensions, which fall back to their default-constructed state.
CertificateFacts unreadable(CertificateFacts facts) {
    facts.extensions = CertificateExtensions();
    return facts;
}

}  // namespace

// What an issuer pin admits: this service's clients, through CAs only, within
// every CA's path length. Each row is one certificate the platform would let
// through as a chain to the pinned CA.
TEST(CertificatePolicyTest, AnIssuerPinAdmitsThisServicesClientsOnly) {
    // Every row holds a single pin, so decision.pin is 0 whether the chain is accepted or refused.
    const std::string leaf = kHexA, ca = kHexB;
    // Intermediates distinguished from kHexA by their first byte only.
    const std::string mid1 = "01" + kHexA.substr(2), mid2 = "02" + kHexA.substr(2);
    const char* client_auth = "1.3.6.1.5.5.7.3.2";
    const char* template_usage = "1.3.6.1.4.1.311.99.1";
    const CertificatePin ca_pin{PinKind::issuer, thumbprint_of(ca), {}};
    // With eku= on the pin, the named usage takes the place of Server Authentication: a client
    // carrying it but not Server Authentication is accepted, and one with only Server
    // Authentication gets not_the_pinned_usage.
    const CertificatePin template_pin{PinKind::issuer, thumbprint_of(ca), template_usage};
    const CertificatePin leaf_pin{PinKind::certificate, thumbprint_of(leaf), {}};
    const CertificateFacts client = certificate(leaf, 0, 2000);
    const CertificateFacts root = authority(ca, 0, 2000);
    struct Case {
        const char* what;
        CertificatePin pin;
        PresentedChain chain;
        CertificateVerdict verdict;
    } cases[] = {
        {"an end entity for Server Authentication", ca_pin, {client, root}, CertificateVerdict::accepted},
        {"an end entity saying cA false", ca_pin, {with_constraints(client, true, false), root},
         CertificateVerdict::accepted},
        {"Client Authentication only", ca_pin, {with_usages(client, {client_auth}), root},
         CertificateVerdict::no_server_usage},
        {"no extended key usage at all", ca_pin, {with_usages(client, {}), root}, CertificateVerdict::no_server_usage},
        {"any usage is not this usage", ca_pin, {with_usages(client, {"2.5.29.37.0"}), root},
         CertificateVerdict::no_server_usage},
        {"a CA as the client's certificate", ca_pin, {with_constraints(client, true, true), root},
         CertificateVerdict::ca_as_client},
        {"eku= on the pin, carried", template_pin, {with_usages(client, {client_auth, template_usage}), root},
         CertificateVerdict::accepted},
        {"eku= on the pin, only Server Authentication carried", template_pin, {client, root},
         CertificateVerdict::not_the_pinned_usage},
        {"through a CA", ca_pin, {client, authority(mid1, 0, 2000), root}, CertificateVerdict::accepted},
        {"an intermediate without basic constraints", ca_pin,
         {client, with_constraints(authority(mid1, 0, 2000), false, false), root},
         CertificateVerdict::intermediate_not_ca},
        {"an intermediate saying cA false", ca_pin, {client, with_constraints(authority(mid1, 0, 2000), true, false), root},
         CertificateVerdict::intermediate_not_ca},
        {"an end entity for this service as an intermediate", ca_pin,
         {client, certificate(mid1, 0, 2000), root}, CertificateVerdict::intermediate_not_ca},
        {"the pinned CA's path length 0, no intermediate", ca_pin, {client, authority(ca, 0, 2000, true, 0)},
         CertificateVerdict::accepted},
        {"the pinned CA's path length 0, one intermediate", ca_pin,
         {client, authority(mid1, 0, 2000), authority(ca, 0, 2000, true, 0)}, CertificateVerdict::path_too_long},
        {"the pinned CA's path length 1, two intermediates", ca_pin,
         {client, authority(mid1, 0, 2000), authority(mid2, 0, 2000), authority(ca, 0, 2000, true, 1)},
         CertificateVerdict::path_too_long},
        {"an intermediate's path length 0 above another", ca_pin,
         {client, authority(mid1, 0, 2000), authority(mid2, 0, 2000, true, 0), root}, CertificateVerdict::path_too_long},
        {"an intermediate's path length 0 right above the client", ca_pin,
         {client, authority(mid1, 0, 2000, true, 0), root}, CertificateVerdict::accepted},
        {"a self-issued intermediate is not counted", ca_pin,
         {client, self_issued(authority(mid1, 0, 2000)), authority(ca, 0, 2000, true, 0)},
         CertificateVerdict::accepted},
        {"the pinned certificate says it is no CA", ca_pin, {client, with_constraints(root, true, false)},
         CertificateVerdict::pinned_not_ca},
        {"a pinned CA without basic constraints (version 1)", ca_pin, {client, with_constraints(root, false, false)},
         CertificateVerdict::accepted},
        {"the client's certificate unreadable", ca_pin, {unreadable(client), root}, CertificateVerdict::unreadable},
        {"an intermediate unreadable", ca_pin, {client, unreadable(authority(mid1, 0, 2000)), root},
         CertificateVerdict::unreadable},
        {"the rules come before validity", ca_pin, {with_usages(certificate(leaf, 0, 10), {client_auth}), root},
         CertificateVerdict::no_server_usage},
        {"a certificate pin asks no usage", leaf_pin, {with_constraints(with_usages(client, {}), true, true)},
         CertificateVerdict::accepted},
    };
    // Path length counts intermediates below a CA: 0 on the pinned CA admits none, and 1 admits
    // one but not two. An intermediate's own 0 fails only when another intermediate sits under it.
    // The usage and CA rules are checked before validity, and a certificate pin asks for neither.
    for (const Case& c : cases) {
        const CertificateDecision decision = judge_client_certificate({c.pin}, c.chain, 1000);
        EXPECT_EQ(decision.verdict, c.verdict) << c.what << ": " << certificate_verdict_text(decision.verdict);
        EXPECT_EQ(decision.pin, 0) << c.what << ": the pin that matched is the one named";
    }
    // The event names the rule that failed.
    EXPECT_STREQ(certificate_verdict_text(CertificateVerdict::no_server_usage),
                 "not for this service: no Server Authentication usage");
    EXPECT_STREQ(certificate_verdict_text(CertificateVerdict::intermediate_not_ca), "an intermediate that is not a CA");
}

// An eku= value is a dotted OID of at least two arcs; "issuer-sha256=" and 64 digits fill 78
// characters, so " eku=" puts the value at 83.
TEST(CertificatePolicyTest, AnIssuerPinMayNameItsUsage) {
    const std::string pin = "issuer-sha256=" + kHexB;
    struct Case {
        std::string line;
        bool ok;
        const char* usage;  // as kept
        size_t position;    // of the failure
    } cases[] = {
        {pin + " eku=1.3.6.1.4.1.311.21.8.1", true, "1.3.6.1.4.1.311.21.8.1", 0},
        {pin + "\teku=2.999.18446744073709551615  # a template", true, "2.999.18446744073709551615", 0},
        {pin, true, "", 0},
        {"sha256=" + kHexA + " eku=1.3.6.1.5.5.7.3.1", false, "", 72},
        {pin + " eku=", false, "", 83},
        {pin + " eku=1", false, "", 84},
        {pin + " eku=1.", false, "", 85},
        {pin + " eku=1..2", false, "", 85},
        {pin + " eku=1.03.4", false, "", 85},
        {pin + " eku=3.1", false, "", 86},
        {pin + " eku=1.40", false, "", 87},
        {pin + " eku=1.2.18446744073709551616", false, "", 106},
        {pin + " eku=1.2.x", false, "", 87},
        {pin + " eku=1.2.3 eku=1.2.4", false, "", 89},
        {pin + " EKU=1.2.3", false, "", 79},
    };
    // The positions follow the value: "1" fails at 84, its end, and "1." fails at 85, the empty
    // arc. "1..2" and "1.03.4" fail at 85, the empty or zero-led arc. "3.1" and "1.40" fail at the
    // end of their second arc, 86 and 87. 2^64 fails at its last digit, 106, while 2^64-1 is
    // accepted. A second eku= fails at its start, 89, and an uppercase tag at 79.
    for (const Case& c : cases) {
        std::vector<CertificatePin> pins;
        ParseError error;
        EXPECT_EQ(parse_certificate_pins(c.line, &pins, &error), c.ok) << c.line;
        if (c.ok) {
            ASSERT_EQ(pins.size(), 1u) << c.line;
            // The usage is kept as written, or empty when the pin names none.
            EXPECT_EQ(pins[0].key_usage, c.usage) << c.line;
        } else {
            EXPECT_EQ(error.position, c.position) << c.line << ": " << error.reason;
        }
    }
}
