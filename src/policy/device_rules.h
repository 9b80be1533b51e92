// Device rules: which USB devices may be plugged into the desktop, by vendor,
// product and class. One rule per entry of the administrator's list:
//   allow|deny [vid=XXXX] [pid=XXXX] [class=XX] [subclass=XX] [protocol=XX] [# comment]
// Names and hex digits in any case, qualifiers separated by blanks (spaces or
// tabs), each qualifier at most once. Plain functions over plain records: no
// platform calls, no locks.
#pragma once

#include "policy/policy_text.h"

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
// "cc/ss/pp" in hex, as the events and the status name a triple.
std::string class_triple_text(const ClassTriple& t);
// "vvvv:pppp" in hex: a device's vendor and product as the log names them.
std::string usb_identity_text(uint16_t vid, uint16_t pid);

struct DeviceRule {
    bool allow = false;
    bool has_vid = false, has_pid = false;
    bool has_class = false, has_subclass = false, has_protocol = false;
    uint16_t vid = 0, pid = 0;
    ClassTriple triple{0, 0, 0};  // the class qualifiers given
    std::string text;             // the entry as the administrator wrote it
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

// A device whose own triple is one of these has Windows look at its interfaces
// (and interface associations) to choose drivers; any other own triple has
// Windows match the whole device by it.
constexpr ClassTriple kSeeTheInterfaces{0x00, 0x00, 0x00};
constexpr ClassTriple kInterfaceAssociationDevice{0xef, 0x02, 0x01};
bool device_triple_selects_driver(const ClassTriple& device);

// A triple of which a reply cut short showed the first `fields` only (1: the
// class, 2: class and subclass); the others are zero here and may be anything
// on the device.
struct PartialTriple {
    ClassTriple triple;
    unsigned fields;
};
bool operator==(const PartialTriple& a, const PartialTriple& b);

// What a device presents to the rules: its identifiers, its own triple, and
// every triple below it that Windows may choose a driver by: each interface's,
// each interface association's function, and each class that a compatible ID
// of a Microsoft OS descriptor stands for.
struct DeviceView {
    uint16_t vid = 0;
    uint16_t pid = 0;
    ClassTriple device{0, 0, 0};
    const ClassTriple* interfaces = nullptr;
    size_t interface_count = 0;
    // How many fields of `device` were shown: 3, or fewer when a reply was cut
    // inside them (the rest may then be anything).
    unsigned device_fields = 3;
    // Interface triples of which a cut reply showed the first fields only.
    const PartialTriple* partial_interfaces = nullptr;
    size_t partial_interface_count = 0;
};

struct RuleVerdict {
    bool allowed = true;
    size_t rule_number = 0;  // 1-based number of the deciding rule; 0: no rule matched
};

// The first rule that matches decides; a device no rule matches is allowed.
// A rule matches when every qualifier it gives holds. Class qualifiers are held
// against the triples the desktop acts on: the device's own and every one below
// it. A deny rule's hold when any one of them matches them all; an allow rule's
// only when every one does, leaving out an own triple that only says "see the
// interfaces" (and never for a device that then shows no triple at all).
// A field not shown may be anything: a deny rule holds when the fields shown
// match it, an allow rule only when it names no field that was not shown.
RuleVerdict judge_device(const std::vector<DeviceRule>& rules, const DeviceView& device);
