/*
 * Parses the service's certificate settings and judges a client's presented chain against pins.
 * read_hex and read_oid are the token readers under parse_service_thumbprint and parse_pin_line,
 * and read_pins applies parse_pin_line to each line of each entry through read_policy_lines.
 * judge_client_certificate tries pins in order. A certificate pin compares the leaf's SHA-256; an
 * issuer pin looks for a matching CA above the leaf, whose links below it are signature-verified,
 * then applies issuer_rules and the validity dates. The two text helpers render verdicts and
 * thumbprints.
 */
#include "policy/certificate_policy.h"

#include "policy/policy_text.h"

#include <cstdint>
#include <cstring>

namespace {

// Carriage return counts as blank, so a line ending in \r\n leaves no stray character for the end
// checks.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// -1 marks a non-hex character, where read_hex stops.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool fail(ParseError* error, size_t position, const char* reason) {
    error->position = position;
    error->reason = reason;
    return false;
}

// Exactly `length` bytes as 2*length hex digits from `*at` up to `end`,
// blanks allowed between digits when `blanks` is set.
bool read_hex(const std::string& s, size_t* at, size_t end, bool blanks, uint8_t* bytes, size_t length,
              ParseError* error, const char* reason) {
    const size_t start = *at;
    size_t digits = 0;
    // The loop stops at the first non-hex character or at a digit beyond the wanted count, and
    // leaves *at on it; blanks are skipped only when allowed.
    for (; *at < end; ++*at) {
        if (blanks && is_blank(s[*at])) continue;
        const int v = hex_value(s[*at]);
        if (v < 0 || digits == 2 * length) break;
        // An even digit count writes a byte's high nibble and an odd one fills its low nibble, so
        // "ab" gives 0xab.
        if (digits % 2 == 0)
            bytes[digits / 2] = static_cast<uint8_t>(v << 4);
        else
            bytes[digits / 2] = static_cast<uint8_t>(bytes[digits / 2] | v);
        ++digits;
    }
    // With too few digits, the error points at the start when none were read, else at where
    // reading stopped. Too many digits are caught by the caller, which finds a digit where the
    // end, a blank or a comment should be.
    if (digits != 2 * length) return fail(error, digits == 0 ? start : *at, reason);
    return true;
}

bool starts_with(const std::string& s, size_t at, size_t end, const char* prefix) {
    const size_t n = std::strlen(prefix);
    // The remaining length is checked first, so a prefix cannot match across `end` into the next
    // line.
    return end - at >= n && s.compare(at, n, prefix) == 0;
}

// A dotted decimal OID from `*at`: two arcs at least, the first 0 to 2, the
// second below 40 under 0 and 1, no leading zeros, each arc within 64 bits;
// kept in that one canonical form so that it compares as text.
bool read_oid(const std::string& s, size_t* at, size_t end, std::string* oid, ParseError* error) {
    const char* reason = "a usage is a dotted decimal OID such as 1.3.6.1.5.5.7.3.1";
    std::vector<uint64_t> arcs;
    for (;;) {
        const size_t start = *at;
        uint64_t arc = 0;
        while (*at < end && s[*at] >= '0' && s[*at] <= '9') {
            const uint64_t digit = (uint64_t)(s[*at] - '0');
            // Checked before multiplying, so an arc past UINT64_MAX fails at the digit that would
            // overflow it.
            if (arc > (UINT64_MAX - digit) / 10) return fail(error, *at, reason);
            arc = arc * 10 + digit;
            ++*at;
        }
        // An empty arc ("1..2" or a trailing dot) or one with a leading zero fails at its start.
        if (*at == start || (s[start] == '0' && *at - start > 1)) return fail(error, start, reason);
        arcs.push_back(arc);
        if (*at < end && s[*at] == '.') {
            ++*at;
            continue;
        }
        break;
    }
    // For example, 1.40 fails while 2.999 passes.
    if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40)) return fail(error, *at, reason);
    // The first two arcs travel as one: 40 * first + second must fit as well.
    if (arcs[0] == 2 && arcs[1] > UINT64_MAX - 80) return fail(error, *at, reason);
    oid->clear();
    // The text is rebuilt from the numbers, so matching a leaf's usage, produced by oid_text in
    // the same form, is plain string equality.
    for (size_t i = 0; i < arcs.size(); ++i) *oid += (i ? "." : "") + std::to_string(arcs[i]);
    return true;
}

// One line [at, end) that holds a pin (with a comment after it).
bool parse_pin_line(const std::string& s, size_t at, size_t end, std::vector<CertificatePin>* pins, ParseError* error) {
    while (at < end && is_blank(s[at])) ++at;
    CertificatePin pin;
    if (starts_with(s, at, end, "sha256=")) {
        pin.kind = PinKind::certificate;
        // 7 and 14 are the lengths of the two prefixes.
        at += 7;
    } else if (starts_with(s, at, end, "issuer-sha256=")) {
        pin.kind = PinKind::issuer;
        at += 14;
    } else {
        return fail(error, at, "a pin is sha256=<64 hex digits> or issuer-sha256=<64 hex digits> [eku=<OID>]");
    }
    // No blanks are allowed inside a pin's digits, unlike a service thumbprint.
    if (!read_hex(s, &at, end, false, pin.sha256.data(), pin.sha256.size(), error,
                  "a SHA-256 thumbprint is 64 hex digits"))
        return false;
    while (at < end && is_blank(s[at])) ++at;
    if (starts_with(s, at, end, "eku=")) {
        if (pin.kind != PinKind::issuer) return fail(error, at, "eku= goes with an issuer-sha256= pin only");
        at += 4;
        if (!read_oid(s, &at, end, &pin.key_usage, error)) return false;
        while (at < end && is_blank(s[at])) ++at;
    }
    // A pin is appended only once the whole line has checked out.
    if (at != end && s[at] != '#') return fail(error, at, "nothing but a comment may follow a pin");
    pins->push_back(pin);
    return true;
}

// Both bounds are inclusive, so a certificate is valid at exactly its not_before and not_after.
bool valid_at(const CertificateFacts& facts, uint64_t now) { return facts.not_before <= now && now <= facts.not_after; }

}  // namespace

bool parse_service_thumbprint(const std::string& s, Sha1Thumbprint* thumbprint, ParseError* error) {
    size_t at = 0;
    // Parsed into a local, so *thumbprint is untouched on failure; blanks may sit between the
    // digits.
    Sha1Thumbprint bytes{};
    if (!read_hex(s, &at, s.size(), true, bytes.data(), bytes.size(), error,
                  "a certificate thumbprint is 40 hex digits (SHA-1)"))
        return false;
    while (at < s.size() && is_blank(s[at])) ++at;
    if (at != s.size()) return fail(error, at, "a certificate thumbprint is 40 hex digits (SHA-1)");
    *thumbprint = bytes;
    return true;
}

namespace {

// Several pins per string, one a line, with comments; appended to *pins.
bool read_pins(const std::vector<std::string>& entries, std::vector<CertificatePin>* pins, size_t* bad_entry,
               ParseError* error) {
    // Each entry may hold several lines and # comments; the parser gets each line's [begin, end)
    // within its entry.
    PolicyTextForm form;
    form.several_lines = true;
    form.comments = true;
    const PolicyLineParser parse_line = [pins](const std::string& entry, size_t begin, size_t end, ParseError* error) {
        return parse_pin_line(entry, begin, end, pins, error);
    };
    return read_policy_lines(entries, form, parse_line, bad_entry, error);
}

}  // namespace

bool parse_certificate_pins(const std::string& entry, std::vector<CertificatePin>* pins, ParseError* error) {
    size_t bad_entry = 0;
    // One string is read as a one-entry list, and the entry index is discarded. Pins are appended,
    // so those already in *pins stay.
    return read_pins({entry}, pins, &bad_entry, error);
}

bool parse_client_certificates(const std::vector<std::string>& entries, std::vector<CertificatePin>* pins,
                               size_t* bad_entry, ParseError* error) {
    // On failure the vector is emptied, so no partial pin list survives.
    pins->clear();
    if (read_pins(entries, pins, bad_entry, error)) return true;
    pins->clear();
    return false;
}

namespace {

bool carries_usage(const CertificateExtensions& e, const std::string& usage) {
    for (const std::string& u : e.key_usages)
        if (u == usage) return true;
    return false;
}

// The rules of what an issuer pin admits, over chain[0..ca] whose links are
// verified and whose chain[ca] is the pinned CA: accepted, or the rule that failed.
CertificateVerdict issuer_rules(const CertificatePin& pin, const PresentedChain& chain, size_t ca) {
    // Every certificate from the leaf to the pinned CA must have parsed, since an unread one holds
    // only default fields.
    for (size_t i = 0; i <= ca; ++i)
        if (!chain[i].extensions.read) return CertificateVerdict::unreadable;
    const CertificateExtensions& leaf = chain[0].extensions;
    // The order of checks decides which verdict a chain with several faults gets: a leaf that is a
    // CA, then usage, then intermediates, anchor and path length.
    if (leaf.has_basic_constraints && leaf.ca) return CertificateVerdict::ca_as_client;
    // Without eku= the leaf must carry Server Authentication; with it, exactly the pinned OID.
    const std::string& usage = pin.key_usage.empty() ? std::string(kServerAuthenticationUsage) : pin.key_usage;
    if (!carries_usage(leaf, usage))
        return pin.key_usage.empty() ? CertificateVerdict::no_server_usage : CertificateVerdict::not_the_pinned_usage;
    // The intermediates chain[1..ca-1] need explicit CA constraints; the anchor gets the looser
    // rule below.
    for (size_t i = 1; i < ca; ++i) {
        const CertificateExtensions& e = chain[i].extensions;
        if (!e.has_basic_constraints || !e.ca) return CertificateVerdict::intermediate_not_ca;
    }
    // The anchor is the administrator's: one without basic constraints (an old
    // version 1 root) is taken as a CA, one that says it is none is not.
    const CertificateExtensions& anchor = chain[ca].extensions;
    if (anchor.has_basic_constraints && !anchor.ca) return CertificateVerdict::pinned_not_ca;
    // Each CA's limit counts the non-self-issued intermediates below it, not the client's own.
    for (size_t i = 1; i <= ca; ++i) {
        const int limit = chain[i].extensions.path_length;
        if (limit < 0) continue;
        int below = 0;
        for (size_t j = 1; j < i; ++j)
            if (!chain[j].extensions.self_issued) ++below;
        if (below > limit) return CertificateVerdict::path_too_long;
    }
    return CertificateVerdict::accepted;
}

}  // namespace

CertificateDecision judge_client_certificate(const std::vector<CertificatePin>& pins, const PresentedChain& chain,
                                             uint64_t now) {
    CertificateDecision decision;
    // An empty chain returns the decision as default-constructed.
    if (chain.empty()) return decision;
    // From here not_pinned stands unless some pin matches.
    decision.verdict = CertificateVerdict::not_pinned;
    for (size_t p = 0; p < pins.size(); ++p) {
        const CertificatePin& pin = pins[p];
        bool matched = false;
        CertificateVerdict verdict = CertificateVerdict::not_pinned;
        if (pin.kind == PinKind::certificate) {
            // A certificate pin matches on the leaf's hash alone; links and extensions are not
            // consulted.
            matched = chain[0].sha256 == pin.sha256;
            verdict = valid_at(chain[0], now) ? CertificateVerdict::accepted : CertificateVerdict::not_valid_now;
        } else {
            // The pinned CA stands above the client's certificate, never as it:
            // a client that showed the CA itself proves nothing of a client.
            for (size_t ca = 1; ca < chain.size() && !matched; ++ca) {
                if (chain[ca].sha256 != pin.sha256) continue;
                // Every certificate below this candidate must have a verified signature; if not,
                // this occurrence is skipped and a later one in the chain may still match.
                bool linked = true;
                for (size_t i = 0; i < ca; ++i) linked = linked && chain[i].signature_verified;
                if (!linked) continue;
                matched = true;
                verdict = issuer_rules(pin, chain, ca);
                // Validity dates are checked only once the rules accept, over the leaf through the
                // pinned CA.
                for (size_t i = 0; i <= ca && verdict == CertificateVerdict::accepted; ++i)
                    if (!valid_at(chain[i], now)) verdict = CertificateVerdict::not_valid_now;
            }
        }
        // The first accepting pin wins, and its index is reported.
        if (matched && verdict == CertificateVerdict::accepted) {
            decision.verdict = CertificateVerdict::accepted;
            decision.pin = static_cast<int>(p);
            return decision;
        }
        // Otherwise the earliest pin that matched but refused supplies the verdict, and later
        // refusals do not replace it.
        if (matched && decision.pin < 0) {
            decision.verdict = verdict;
            decision.pin = static_cast<int>(p);
        }
    }
    return decision;
}

const char* certificate_verdict_text(CertificateVerdict verdict) {
    switch (verdict) {
    case CertificateVerdict::accepted: return "accepted";
    case CertificateVerdict::no_certificate: return "no certificate";
    case CertificateVerdict::not_valid_now: return "not valid now";
    case CertificateVerdict::not_pinned: return "not pinned";
    case CertificateVerdict::unreadable: return "a certificate the service cannot read";
    case CertificateVerdict::no_server_usage: return "not for this service: no Server Authentication usage";
    case CertificateVerdict::not_the_pinned_usage: return "not for this service: not the usage its pin names";
    case CertificateVerdict::ca_as_client: return "a CA certificate as the client's own";
    case CertificateVerdict::intermediate_not_ca: return "an intermediate that is not a CA";
    case CertificateVerdict::pinned_not_ca: return "the pinned certificate is not a CA";
    case CertificateVerdict::path_too_long: return "more intermediates than a CA's path length allows";
    }
    // Reached only for a value outside the listed enumerators, such as one cast from an integer.
    return "not pinned";
}

std::string thumbprint_hex(const uint8_t* bytes, size_t length) {
    // Lowercase, two digits per byte, high nibble first: {0xAB, 0x01} gives "ab01".
    static const char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * length);
    for (size_t i = 0; i < length; ++i) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 0x0f];
    }
    return text;
}
