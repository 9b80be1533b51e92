// Device rules: which USB devices may be plugged into the desktop, by vendor,
// product and class. One rule per entry of the administrator's list:
//   allow|deny [vid=XXXX] [pid=XXXX] [class=XX] [subclass=XX] [protocol=XX] [# comment]
// Names and hex digits in any case, qualifiers separated by blanks (spaces or
// tabs), each qualifier at most once. Plain functions over plain records: no
// platform calls, no locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Class, subclass and protocol of a device or of one of its interfaces.
struct ClassTriple {
    uint8_t class_code;
    uint8_t subclass;
    uint8_t protocol;
};
bool operator==(const ClassTriple& a, const ClassTriple& b);
bool operator!=(const ClassTriple& a, const ClassTriple& b);

struct DeviceRule {
    bool allow = false;
    bool has_vid = false, has_pid = false;
    bool has_class = false, has_subclass = false, has_protocol = false;
    uint16_t vid = 0, pid = 0;
    ClassTriple triple{0, 0, 0};  // the class qualifiers given
    std::string text;             // the entry as the administrator wrote it
};

// Where and why parsing stopped: `position` counts characters from the start
// of the entry (0 = its first character).
struct ParseError {
    size_t position = 0;
    const char* reason = "";
};

enum class RuleParse {
    rule,     // *rule holds the rule
    nothing,  // blanks and a comment only: no rule
    invalid,  // *error says where and why
};
RuleParse parse_device_rule(const std::string& entry, DeviceRule* rule, ParseError* error);

// A whole list, one entry per string, empty strings skipped. On success
// `rules` holds the rules in order and the result is true. On failure
// `bad_entry` is the entry (1 = first non-empty string) that did not parse.
bool parse_device_rules(const std::vector<std::string>& entries, std::vector<DeviceRule>* rules,
                        size_t* bad_entry, ParseError* error);

// What a device presents to the rules: its identifiers, its own triple and the
// triples of its interfaces.
struct DeviceView {
    uint16_t vid = 0;
    uint16_t pid = 0;
    ClassTriple device{0, 0, 0};
    const ClassTriple* interfaces = nullptr;
    size_t interface_count = 0;
};

struct RuleVerdict {
    bool allowed = true;
    size_t rule_number = 0;  // 1-based number of the deciding rule; 0: no rule matched
};

// The first rule that matches decides; a device no rule matches is allowed.
// A rule matches when every qualifier it gives holds. Class qualifiers are held
// against triples so that a composite device cannot slip through: a deny rule's
// hold when the device's own triple or any one interface's triple matches them
// all; an allow rule's hold only when every interface's triple matches them all
// (and never for a device with no interfaces).
RuleVerdict judge_device(const std::vector<DeviceRule>& rules, const DeviceView& device);
