#include "policy/certificate_extensions.h"

#include <cstring>

const char kServerAuthenticationUsage[] = "1.3.6.1.5.5.7.3.1";

namespace {

// One DER element: its tag and the bytes of its contents.
struct Element {
    uint8_t tag = 0;
    const uint8_t* contents = nullptr;
    size_t length = 0;
};

// Reads [at, end) one element at a time; every length is checked against what
// is left, so nothing past `end` is ever read.
class DerReader {
public:
    DerReader(const uint8_t* begin, size_t length) : at_(begin), end_(begin + length) {}
    bool done() const { return at_ == end_; }
    uint8_t next_tag() const { return at_ < end_ ? *at_ : 0; }

    // The next element; false when it is malformed or runs past the end.
    bool take(Element* element) {
        if (end_ - at_ < 2) return false;
        const uint8_t tag = at_[0];
        if ((tag & 0x1f) == 0x1f) return false;  // high tag numbers: none in what is read here
        size_t length = at_[1];
        const uint8_t* contents = at_ + 2;
        if (length & 0x80) {
            const size_t octets = length & 0x7f;
            // Indefinite (0x80) is not DER; more than 4 octets is past any certificate.
            if (octets == 0 || octets > 4 || (size_t)(end_ - contents) < octets) return false;
            if (contents[0] == 0) return false;  // not minimal
            length = 0;
            for (size_t i = 0; i < octets; ++i) length = (length << 8) | contents[i];
            if (length < 0x80) return false;  // short form was due
            contents += octets;
        }
        if ((size_t)(end_ - contents) < length) return false;
        element->tag = tag;
        element->contents = contents;
        element->length = length;
        at_ = contents + length;
        return true;
    }

    // The next element, which must carry `tag`.
    bool take(uint8_t tag, Element* element) { return next_tag() == tag && take(element); }

private:
    const uint8_t* at_;
    const uint8_t* end_;
};

constexpr uint8_t kBoolean = 0x01, kInteger = 0x02, kOctetString = 0x04, kOid = 0x06, kSequence = 0x30,
                  kBitString = 0x03;
constexpr uint8_t kVersion = 0xa0, kIssuerUniqueId = 0x81, kSubjectUniqueId = 0x82, kExtensions = 0xa3;
const uint8_t kBasicConstraintsOid[] = {0x55, 0x1d, 0x13};     // 2.5.29.19
const uint8_t kExtendedKeyUsageOid[] = {0x55, 0x1d, 0x25};     // 2.5.29.37

// The one SEQUENCE that `element`'s contents hold, nothing after it (and, when
// `non_empty`, not empty: the SIZE (1..MAX) lists).
bool only_sequence(const Element& element, bool non_empty, Element* sequence) {
    DerReader outer(element.contents, element.length);
    return outer.take(kSequence, sequence) && outer.done() && (!non_empty || sequence->length != 0);
}

bool is_oid(const Element& e, const uint8_t* oid, size_t length) {
    return e.length == length && std::memcmp(e.contents, oid, length) == 0;
}

bool read_boolean(const Element& e, bool* value) {
    if (e.length != 1 || (e.contents[0] != 0x00 && e.contents[0] != 0xff)) return false;
    *value = e.contents[0] == 0xff;
    return true;
}

// BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER (0..MAX) OPTIONAL }
bool read_basic_constraints(const Element& value, CertificateExtensions* out) {
    Element sequence;
    if (!only_sequence(value, false, &sequence)) return false;
    DerReader fields(sequence.contents, sequence.length);
    Element e;
    if (fields.next_tag() == kBoolean) {
        if (!fields.take(&e) || !read_boolean(e, &out->ca)) return false;
    }
    if (fields.next_tag() == kInteger) {
        if (!fields.take(&e) || e.length == 0) return false;
        if (e.contents[0] & 0x80) return false;  // negative
        if (e.length > 1 && e.contents[0] == 0 && !(e.contents[1] & 0x80)) return false;  // not minimal
        // Any limit past 255 is no limit that a chain of ten could reach.
        unsigned long limit = 0;
        for (size_t i = 0; i < e.length; ++i) {
            limit = (limit << 8) | e.contents[i];
            if (limit > 255) limit = 255;
        }
        out->path_length = (int)limit;
    }
    if (!fields.done()) return false;
    out->has_basic_constraints = true;
    return true;
}

// ExtKeyUsageSyntax ::= SEQUENCE SIZE (1..MAX) OF KeyPurposeId
bool read_key_usages(const Element& value, CertificateExtensions* out) {
    Element sequence;
    if (!only_sequence(value, true, &sequence)) return false;
    DerReader usages(sequence.contents, sequence.length);
    while (!usages.done()) {
        Element oid;
        std::string text;
        if (out->key_usages.size() == kMostKeyUsages || !usages.take(kOid, &oid) ||
            !oid_text(oid.contents, oid.length, &text))
            return false;
        out->key_usages.push_back(text);
    }
    out->has_key_usages = true;
    return true;
}

// Extensions ::= SEQUENCE SIZE (1..MAX) OF Extension
// Extension ::= SEQUENCE { extnID OID, critical BOOLEAN DEFAULT FALSE, extnValue OCTET STRING }
bool read_extensions(const Element& explicit_tag, CertificateExtensions* out) {
    Element list;
    if (!only_sequence(explicit_tag, true, &list)) return false;
    DerReader extensions(list.contents, list.length);
    while (!extensions.done()) {
        Element extension, id, value, critical;
        if (!extensions.take(kSequence, &extension)) return false;
        DerReader fields(extension.contents, extension.length);
        if (!fields.take(kOid, &id)) return false;
        bool is_critical = false;
        if (fields.next_tag() == kBoolean && (!fields.take(&critical) || !read_boolean(critical, &is_critical)))
            return false;
        if (!fields.take(kOctetString, &value) || !fields.done()) return false;
        // The same extension twice is malformed: which one counts would be a guess.
        if (is_oid(id, kBasicConstraintsOid, sizeof kBasicConstraintsOid)) {
            if (out->has_basic_constraints || !read_basic_constraints(value, out)) return false;
        } else if (is_oid(id, kExtendedKeyUsageOid, sizeof kExtendedKeyUsageOid)) {
            if (out->has_key_usages || !read_key_usages(value, out)) return false;
        }
    }
    return true;
}

}  // namespace

bool oid_text(const uint8_t* bytes, size_t length, std::string* text) {
    text->clear();
    if (length == 0) return false;
    bool first = true;
    size_t i = 0;
    while (i < length) {
        if (bytes[i] == 0x80) return false;  // a leading zero septet: not minimal
        uint64_t arc = 0;
        for (;;) {
            if (i == length) return false;  // cut in the middle of an arc
            if (arc >> 57) return false;    // the next septet would overflow 64 bits
            const uint8_t b = bytes[i++];
            arc = (arc << 7) | (b & 0x7f);
            if (!(b & 0x80)) break;
        }
        if (first) {
            // The first two arcs share the first subidentifier.
            const uint64_t top = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            *text = std::to_string(top) + "." + std::to_string(arc - 40 * top);
            first = false;
        } else {
            *text += "." + std::to_string(arc);
        }
    }
    return true;
}

bool read_certificate_extensions(const uint8_t* der, size_t length, CertificateExtensions* out) {
    *out = CertificateExtensions();
    CertificateExtensions facts;
    DerReader whole(der, length);
    Element certificate, tbs;
    if (der == nullptr || !whole.take(kSequence, &certificate) || !whole.done()) return false;
    DerReader parts(certificate.contents, certificate.length);
    Element algorithm, signature;
    if (!parts.take(kSequence, &tbs) || !parts.take(kSequence, &algorithm) || !parts.take(kBitString, &signature) ||
        !parts.done())
        return false;
    DerReader fields(tbs.contents, tbs.length);
    Element e, issuer, subject;
    if (fields.next_tag() == kVersion && !fields.take(&e)) return false;
    if (!fields.take(kInteger, &e) || !fields.take(kSequence, &e) || !fields.take(kSequence, &issuer) ||
        !fields.take(kSequence, &e) || !fields.take(kSequence, &subject) || !fields.take(kSequence, &e))
        return false;
    if (fields.next_tag() == kIssuerUniqueId && !fields.take(&e)) return false;
    if (fields.next_tag() == kSubjectUniqueId && !fields.take(&e)) return false;
    if (fields.next_tag() == kExtensions) {
        if (!fields.take(&e) || !read_extensions(e, &facts)) return false;
    }
    if (!fields.done()) return false;
    facts.self_issued = issuer.length == subject.length &&
                        std::memcmp(issuer.contents, subject.contents, issuer.length) == 0;
    facts.read = true;
    *out = facts;
    return true;
}
