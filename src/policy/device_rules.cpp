/*
 * Parses an administrator's device rule entries into DeviceRule records and judges a DeviceView
 * against them. parse_device_rule scans one entry: the allow or deny word, then NAME=VALUE
 * qualifiers of fixed hex width. parse_device_rules passes each entry through read_policy_lines
 * with comments on, and keeps the rules only if every entry parses. judge_device tries the rules
 * in order, and rule_matches checks vid and pid before the class qualifiers, which an allow rule
 * needs on every triple and a deny rule on any one.
 */
#include "policy/device_rules.h"

#include "policy/policy_text.h"

#include <cstdio>

bool operator==(const ClassTriple& a, const ClassTriple& b) {
    return a.class_code == b.class_code && a.subclass == b.subclass && a.protocol == b.protocol;
}
bool operator!=(const ClassTriple& a, const ClassTriple& b) { return !(a == b); }
bool operator==(const PartialTriple& a, const PartialTriple& b) { return a.triple == b.triple && a.fields == b.fields; }

std::string class_triple_text(const ClassTriple& t) {
    // "ff/ff/ff" is 8 characters plus the NUL, so 16 bytes always hold it.
    char text[16];
    std::snprintf(text, sizeof text, "%02x/%02x/%02x", (unsigned)t.class_code, (unsigned)t.subclass,
                  (unsigned)t.protocol);
    return text;
}

std::string usb_identity_text(uint16_t vid, uint16_t pid) {
    // "ffff:ffff" is 9 characters plus the NUL, so it fits in 16 bytes.
    char text[16];
    std::snprintf(text, sizeof text, "%04x:%04x", (unsigned)vid, (unsigned)pid);
    return text;
}

// For example 08/06/50 selects the driver itself, while 00/00/00 and ef/02/01 leave the choice to
// the interfaces.
bool device_triple_selects_driver(const ClassTriple& device) {
    return device != kSeeTheInterfaces && device != kInterfaceAssociationDevice;
}

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }
// '=' does not end a word here, so the qualifier loop checks for '=' itself.
bool ends_word(const std::string& s, size_t at) { return at == s.size() || is_blank(s[at]) || s[at] == '#'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Whether the word at `at` (up to a blank, '#', '=' or the end) is `word`, in any case.
bool word_is(const std::string& s, size_t at, size_t length, const char* word) {
    // `word` must be lowercase, since only the text is lowered. Both lengths must agree, so
    // "allows" and "allo" both fail "allow".
    size_t i = 0;
    for (; word[i] != '\0'; ++i)
        if (i >= length || lower(s[at + i]) != word[i]) return false;
    return i == length;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    c = lower(c);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Records where and why in *error and always yields invalid, so each caller can return it
// directly.
RuleParse fail(ParseError* error, size_t position, const char* reason) {
    error->position = position;
    error->reason = reason;
    return RuleParse::invalid;
}

// Whether the rule's class qualifiers hold on a triple of which the first
// `fields` were shown. A qualifier on a field not shown holds for a deny rule
// (the field may be the one it names) and fails an allow rule (it may not be).
bool triple_matches(const DeviceRule& rule, const ClassTriple& t, unsigned fields = 3) {
    // `field` is 0, 1 or 2. With fields = 1, subclass=02 fails an allow rule but holds for a deny
    // rule.
    const auto holds = [&](bool named, uint8_t wanted, uint8_t shown, unsigned field) {
        if (!named) return true;
        if (field >= fields) return !rule.allow;
        return wanted == shown;
    };
    return holds(rule.has_class, rule.triple.class_code, t.class_code, 0) &&
           holds(rule.has_subclass, rule.triple.subclass, t.subclass, 1) &&
           holds(rule.has_protocol, rule.triple.protocol, t.protocol, 2);
}

bool rule_matches(const DeviceRule& rule, const DeviceView& device) {
    if (rule.has_vid && rule.vid != device.vid) return false;
    if (rule.has_pid && rule.pid != device.pid) return false;
    // With no class qualifier, vid and pid decide alone, even for a device that shows no triples.
    if (!rule.has_class && !rule.has_subclass && !rule.has_protocol) return true;
    if (rule.allow) {
        // An own triple cut short may be one that selects a driver: it counts.
        const bool own_counts = device.device_fields < 3 || device_triple_selects_driver(device.device);
        // Without this an allow rule would hold vacuously on a device that has nothing to check.
        if (!own_counts && device.interface_count == 0 && device.partial_interface_count == 0) return false;
        if (own_counts && !triple_matches(rule, device.device, device.device_fields)) return false;
        for (size_t i = 0; i < device.interface_count; ++i)
            if (!triple_matches(rule, device.interfaces[i])) return false;
        for (size_t i = 0; i < device.partial_interface_count; ++i) {
            const PartialTriple& p = device.partial_interfaces[i];
            if (!triple_matches(rule, p.triple, p.fields)) return false;
        }
        return true;
    }
    // A deny rule also holds on a "see the interfaces" triple that it names.
    if (triple_matches(rule, device.device, device.device_fields)) return true;
    for (size_t i = 0; i < device.interface_count; ++i)
        if (triple_matches(rule, device.interfaces[i])) return true;
    for (size_t i = 0; i < device.partial_interface_count; ++i) {
        const PartialTriple& p = device.partial_interfaces[i];
        if (triple_matches(rule, p.triple, p.fields)) return true;
    }
    return false;
}

}  // namespace

RuleParse parse_device_rule(const std::string& s, DeviceRule* rule, ParseError* error) {
    *rule = DeviceRule();
    size_t at = 0;
    while (at < s.size() && is_blank(s[at])) ++at;
    // A blank or comment-only entry yields nothing and leaves *error untouched.
    if (at == s.size() || s[at] == '#') return RuleParse::nothing;

    size_t word = at;
    while (!ends_word(s, at)) ++at;
    if (word_is(s, word, at - word, "allow"))
        rule->allow = true;
    else if (!word_is(s, word, at - word, "deny"))
        return fail(error, word, "a rule begins with allow or deny");

    for (;;) {
        while (at < s.size() && is_blank(s[at])) ++at;
        if (at == s.size() || s[at] == '#') break;
        const size_t name = at;
        while (at < s.size() && s[at] != '=' && !ends_word(s, at)) ++at;
        if (at == s.size() || s[at] != '=') return fail(error, name, "a qualifier is NAME=VALUE");
        const size_t name_length = at - name;
        unsigned digits;
        bool* given;
        if (word_is(s, name, name_length, "vid")) {
            digits = 4, given = &rule->has_vid;
        } else if (word_is(s, name, name_length, "pid")) {
            digits = 4, given = &rule->has_pid;
        } else if (word_is(s, name, name_length, "class")) {
            digits = 2, given = &rule->has_class;
        } else if (word_is(s, name, name_length, "subclass")) {
            digits = 2, given = &rule->has_subclass;
        } else if (word_is(s, name, name_length, "protocol")) {
            digits = 2, given = &rule->has_protocol;
        } else {
            return fail(error, name, "unknown qualifier (vid, pid, class, subclass, protocol)");
        }
        // The repeat is caught before its value is read.
        if (*given) return fail(error, name, "qualifier given twice");
        ++at;  // the '='
        const size_t value = at;
        unsigned v = 0;
        // Exactly `digits` hex digits are read; "vid=12" fails at the position just past the '2'.
        for (unsigned i = 0; i < digits; ++i, ++at) {
            const int h = at < s.size() ? hex_value(s[at]) : -1;
            if (h < 0)
                return fail(error, at, digits == 4 ? "vid and pid take 4 hex digits" : "class, subclass and protocol take 2 hex digits");
            v = v * 16 + static_cast<unsigned>(h);
        }
        // With one digit too many, as in "class=0a1", the error points at the value's start; with
        // a stray character, as in "class=0ag", it points at the 'g'.
        if (!ends_word(s, at))
            return fail(error, at < s.size() && hex_value(s[at]) >= 0 ? value : at,
                        digits == 4 ? "vid and pid take 4 hex digits" : "class, subclass and protocol take 2 hex digits");
        *given = true;
        // The `given` pointer, set by the name match above, picks which field receives v.
        if (given == &rule->has_vid) rule->vid = static_cast<uint16_t>(v);
        else if (given == &rule->has_pid) rule->pid = static_cast<uint16_t>(v);
        else if (given == &rule->has_class) rule->triple.class_code = static_cast<uint8_t>(v);
        else if (given == &rule->has_subclass) rule->triple.subclass = static_cast<uint8_t>(v);
        else rule->triple.protocol = static_cast<uint8_t>(v);
    }
    // The text is set only on success, after every qualifier was accepted.
    rule->text = s;
    return RuleParse::rule;
}

bool parse_device_rules(const std::vector<std::string>& entries, std::vector<DeviceRule>* rules,
                        size_t* bad_entry, ParseError* error) {
    rules->clear();
    // One rule per string, a comment after it or alone.
    PolicyTextForm form;
    form.comments = true;
    // The lambda appends only real rules, so comment-only entries add nothing, and returns false
    // only for an invalid entry.
    const PolicyLineParser parse_line = [rules](const std::string& entry, size_t, size_t, ParseError* error) {
        DeviceRule rule;
        const RuleParse parsed = parse_device_rule(entry, &rule, error);
        if (parsed == RuleParse::rule) rules->push_back(rule);
        return parsed != RuleParse::invalid;
    };
    if (read_policy_lines(entries, form, parse_line, bad_entry, error)) return true;
    // The rules parsed before the bad entry are dropped, so a caller never gets a partial list.
    rules->clear();
    return false;
}

// The verdict starts as allowed with rule 0. When the third rule is the first to match, it decides
// and rule_number is 3.
RuleVerdict judge_device(const std::vector<DeviceRule>& rules, const DeviceView& device) {
    RuleVerdict verdict;
    for (size_t i = 0; i < rules.size(); ++i) {
        if (rule_matches(rules[i], device)) {
            verdict.allowed = rules[i].allow;
            verdict.rule_number = i + 1;
            return verdict;
        }
    }
    return verdict;
}
