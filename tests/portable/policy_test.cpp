// The administrator's policy as plain functions: the rule and address parsers,
// the judging of a device by the rules, and the check of descriptor replies.
#include "policy/allowed_clients.h"
#include "policy/descriptor_check.h"
#include "policy/device_rules.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

// Parses the entries with the list parser and fails the current case with the bad entry's index
// and reason, so a table cannot quietly run under fewer rules than it lists.
std::vector<DeviceRule> rules_of(const std::vector<std::string>& entries) {
    std::vector<DeviceRule> rules;
    size_t bad = 0;
    ParseError error;
    EXPECT_TRUE(parse_device_rules(entries, &rules, &bad, &error)) << "entry " << bad << ": " << error.reason;
    return rules;
}

}  // namespace

TEST(PolicyRuleParser, ValidRulesGiveTheirQualifiers) {
    struct Case {
        const char* text;
        bool allow;
        // -1 marks a qualifier the rule does not give; it is checked against the rule's has_ flag,
        // not against its value.
        int vid, pid, cls, sub, proto;  // -1: not given
    };
    // Keywords and qualifier names are read in any case, and hex values in either case. Blanks may
    // be spaces or tabs, qualifiers may come in any order, and a '#' ends the rule even with no
    // blank before it.
    const Case cases[] = {
        {"allow", true, -1, -1, -1, -1, -1},
        {"deny", false, -1, -1, -1, -1, -1},
        {"  DENY\t# everything else", false, -1, -1, -1, -1, -1},
        {"deny class=03 subclass=01 # boot keyboards and mice", false, -1, -1, 3, 1, -1},
        {"Allow VID=1234 pid=abCD", true, 0x1234, 0xabcd, -1, -1, -1},
        {"deny protocol=ff class=E0", false, -1, -1, 0xe0, -1, 0xff},
        {"allow\tvid=0001\t\tclass=08#storage", true, 1, -1, 8, -1, -1},
        {"deny#no blank before the comment", false, -1, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceRule rule;
        ParseError error;
        ASSERT_EQ(parse_device_rule(c.text, &rule, &error), RuleParse::rule) << error.reason;
        EXPECT_EQ(rule.allow, c.allow);
        EXPECT_EQ(rule.has_vid ? (int)rule.vid : -1, c.vid);
        EXPECT_EQ(rule.has_pid ? (int)rule.pid : -1, c.pid);
        EXPECT_EQ(rule.has_class ? (int)rule.triple.class_code : -1, c.cls);
        EXPECT_EQ(rule.has_subclass ? (int)rule.triple.subclass : -1, c.sub);
        EXPECT_EQ(rule.has_protocol ? (int)rule.triple.protocol : -1, c.proto);
        // The rule keeps its entry exactly as written, leading blanks and comment included.
        EXPECT_EQ(rule.text, c.text);
    }
}

TEST(PolicyRuleParser, InvalidRulesSayWhereParsingStopped) {
    struct Case {
        const char* text;
        size_t position;
    };
    // position is the zero-based offset where parsing stopped. "  deny clas=03" stops at 7, the
    // unknown name. "deny class=3" stops at 12, the end, still wanting a second digit. "deny
    // class=033" stops at 11, the start of a value with too many digits. "deny class=03 class=04"
    // stops at 14, the repeated name. "allow vid=1234pid=5678" stops at 14, right after a full
    // value with no blank.
    const Case cases[] = {
        {"permit", 0},
        {"allowed", 0},
        {"  deny clas=03", 7},
        {"deny class=3", 12},
        {"deny class=033", 11},
        {"deny vid=12345", 9},
        {"deny vid=12g4", 11},
        {"deny vid=", 9},
        {"deny vid =1234", 5},
        {"deny vid= 1234", 9},
        {"deny class=03 class=04", 14},
        {"deny class=03,subclass=01", 13},
        {"deny class", 5},
        {"deny =03", 5},
        {"allow vid=1234pid=5678", 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        DeviceRule rule;
        ParseError error;
        ASSERT_EQ(parse_device_rule(c.text, &rule, &error), RuleParse::invalid);
        EXPECT_EQ(error.position, c.position) << error.reason;
        // Every refusal carries a reason as well as a position.
        EXPECT_STRNE(error.reason, "");
    }
}

TEST(PolicyRuleParser, AListSkipsEmptyStringsAndCommentsAndNamesItsBadEntry) {
    std::vector<DeviceRule> rules;
    size_t bad = 0;
    ParseError error;
    // Empty strings and comment-only entries yield no rule. The remaining rules keep their order,
    // so the deny comes first.
    ASSERT_TRUE(parse_device_rules({"", "# only a comment", "deny class=09", "", "allow"}, &rules, &bad, &error));
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_FALSE(rules[0].allow);
    EXPECT_TRUE(rules[1].allow);

    EXPECT_FALSE(parse_device_rules({"", "deny class=09", "deny vid=12"}, &rules, &bad, &error));
    // bad counts every entry, skipped ones included, so "deny vid=12" is entry 2. It stops at 11,
    // its end, short of four digits.
    EXPECT_EQ(bad, 2u);
    EXPECT_EQ(error.position, 11u);
    EXPECT_TRUE(rules.empty());  // nothing of a list that cannot be used
}

TEST(PolicyAllowedClients, EntriesTable) {
    struct Case {
        const char* text;
        bool valid;
        uint32_t address, mask;  // when valid
        size_t position;         // when not
    };
    const Case cases[] = {
        {"192.0.2.7", true, 0xC0000207, 0xFFFFFFFF, 0},
        {"192.0.2.7/32", true, 0xC0000207, 0xFFFFFFFF, 0},
        {"0.0.0.0/0", true, 0, 0, 0},
        {"10.0.0.0/8", true, 0x0A000000, 0xFF000000, 0},
        {" 192.0.2.0/24\t", true, 0xC0000200, 0xFFFFFF00, 0},
        {"255.255.255.255", true, 0xFFFFFFFF, 0xFFFFFFFF, 0},
        {"192.0.2.7/24", false, 0, 0, 10},  // a host address with a prefix
        {"10.1.0.0/8", false, 0, 0, 9},
        {"192.0.2.256", false, 0, 0, 8},
        {"192.0.2.1000", false, 0, 0, 8},
        {"192.0.02.7", false, 0, 0, 6},
        {"192.0.2", false, 0, 0, 7},
        {"192.0.2.7.1", false, 0, 0, 9},
        {"192.0.2.0/33", false, 0, 0, 10},
        {"192.0.2.0/", false, 0, 0, 10},
        {"192.0.2.0/024", false, 0, 0, 10},
        {"::1", false, 0, 0, 0},
        {"2001:db8::1", false, 0, 0, 0},
        {"::ffff:192.0.2.7", false, 0, 0, 0},
        {"fe80::1/64", false, 0, 0, 0},
        {"localhost", false, 0, 0, 0},
        {"192.0.2.7 # office", false, 0, 0, 10},
        {"-1.0.0.0", false, 0, 0, 0},
        {"1.2.3.4x", false, 0, 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        ClientNetwork network;
        ParseError error;
        ASSERT_EQ(parse_client_network(c.text, &network, &error), c.valid) << error.reason;
        if (c.valid) {
            EXPECT_EQ(network.address, c.address);
            EXPECT_EQ(network.mask, c.mask);
        } else {
            EXPECT_EQ(error.position, c.position) << error.reason;
        }
    }
}

TEST(PolicyAllowedClients, AddressesInsideAndOutsideTheList) {
    std::vector<ClientNetwork> networks;
    size_t bad = 0;
    ParseError error;
    ASSERT_TRUE(parse_allowed_clients({"192.0.2.0/24", "", "198.51.100.7"}, &networks, &bad, &error));
    EXPECT_TRUE(client_allowed(networks, 0xC0000201));
    EXPECT_TRUE(client_allowed(networks, 0xC00002FF));
    EXPECT_FALSE(client_allowed(networks, 0xC0000301));
    EXPECT_TRUE(client_allowed(networks, 0xC6336407));
    EXPECT_FALSE(client_allowed(networks, 0xC6336408));
    EXPECT_FALSE(client_allowed(networks, 0x7F000001));
    EXPECT_FALSE(client_allowed({}, 0x7F000001));  // an empty list lets nobody in

    // A second parse replaces the earlier list. /0 has an all-zero mask, so every address matches
    // it.
    ASSERT_TRUE(parse_allowed_clients({"0.0.0.0/0"}, &networks, &bad, &error));
    EXPECT_TRUE(client_allowed(networks, 0x7F000001));

    // The bad entry's index counts the empty string before it, so the IPv6 entry is entry 2.
    EXPECT_FALSE(parse_allowed_clients({"10.0.0.0/8", "", "fe80::1"}, &networks, &bad, &error));
    EXPECT_EQ(bad, 2u);
}

TEST(PolicyMatching, MatchingTable) {
    // none (00/00/00) and association (ef/02/01) are the own triples the matcher takes as pointing
    // to the interfaces. odd_none, class 00 with a nonzero subclass, is judged as a triple like
    // any other.
    const ClassTriple vendor{0xff, 0, 0}, storage{8, 6, 0x50}, keyboard{3, 1, 1}, hid_button{3, 0, 0},
        audio{1, 1, 0}, audio_stream{1, 2, 0}, hub{9, 0, 0}, none{0, 0, 0}, bluetooth{0xe0, 1, 1},
        association{0xef, 2, 1}, odd_none{0, 1, 0};
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        uint16_t vid, pid;
        ClassTriple device;
        std::vector<ClassTriple> interfaces;
        bool allowed;
        size_t rule;
    };
    // rule_number is one-based; allowed with 0 means no rule held. A deny rule holds when any one
    // triple matches it. An allow rule holds only when the own triple (unless it points to the
    // interfaces) and every interface match, and never when there is no triple at all. So under
    // "allow class=08", "deny", a storage interface beside a keyboard fails rule 1 and is refused
    // by rule 2. A device with own triple 00/00/00 and only a storage interface passes by rule 1.
    const Case cases[] = {
        {"an empty list allows", {}, 0x1234, 0x5678, none, {keyboard}, true, 0},
        {"unmatched is allowed", {"deny class=09"}, 0x1234, 0x5678, none, {vendor}, true, 0},
        {"a final deny makes an allow-list", {"allow class=08", "deny"}, 1, 2, none, {vendor}, false, 2},
        {"storage passes the allow-list", {"allow class=08", "deny"}, 1, 2, none, {storage}, true, 1},
        {"allow: every interface must match", {"allow class=08", "deny"}, 1, 2, none, {storage, keyboard}, false, 2},
        {"deny: any one interface is enough", {"deny class=03"}, 1, 2, none, {audio, audio_stream, hid_button}, false, 1},
        {"deny: the device's own triple", {"deny class=09"}, 1, 2, hub, {vendor}, false, 1},
        // Windows matches a device by its own triple unless it says "see the interfaces".
        {"allow: the device's own triple must match too", {"allow class=ff", "deny"}, 1, 2, hub, {vendor}, false, 2},
        {"allow: a radio with a storage interface", {"allow class=08", "deny"}, 1, 2, bluetooth, {storage}, false, 2},
        {"allow: own triple and interfaces all match", {"allow class=e0", "deny"}, 1, 2, bluetooth, {bluetooth}, true, 1},
        {"allow: 00/00/00 says see the interfaces", {"allow class=08", "deny"}, 1, 2, none, {storage}, true, 1},
        {"allow: ef/02/01 says see the interfaces", {"allow class=08", "deny"}, 1, 2, association, {storage}, true, 1},
        {"allow: class 00 with a subclass is judged as it is", {"allow class=08", "deny"}, 1, 2, odd_none, {storage},
         false, 2},
        {"deny: a see-the-interfaces triple it names", {"deny class=ef"}, 1, 2, association, {storage}, false, 1},
        {"qualifiers on one triple: subclass elsewhere does not count", {"deny class=03 subclass=01"}, 1, 2, none,
         {hid_button, {0xff, 1, 0}}, true, 0},
        {"boot keyboard", {"deny class=03 subclass=01 # boot"}, 1, 2, none, {vendor, keyboard}, false, 1},
        {"protocol alone", {"deny protocol=50"}, 1, 2, none, {storage}, false, 1},
        {"first match decides", {"allow vid=1234 pid=5678", "deny class=03"}, 0x1234, 0x5678, none, {keyboard}, true, 1},
        {"first match decides, other order", {"deny class=03", "allow vid=1234 pid=5678"}, 0x1234, 0x5678, none,
         {keyboard}, false, 1},
        {"vid alone", {"deny vid=1234"}, 0x1234, 0x9999, none, {vendor}, false, 1},
        {"vid and pid both needed", {"deny vid=1234 pid=5678"}, 0x1234, 0x9999, none, {vendor}, true, 0},
        {"vid one below", {"deny vid=1234"}, 0x1233, 0x5678, none, {vendor}, true, 0},
        {"vid one above", {"deny vid=1234"}, 0x1235, 0x5678, none, {vendor}, true, 0},
        {"pid one below", {"deny vid=1234 pid=5678"}, 0x1234, 0x5677, none, {vendor}, true, 0},
        {"pid one above", {"deny vid=1234 pid=5678"}, 0x1234, 0x5679, none, {vendor}, true, 0},
        {"pid alone", {"deny pid=5678"}, 0x9999, 0x5678, none, {vendor}, false, 1},
        {"identifiers and class together", {"allow vid=1234 class=08", "deny"}, 0x1234, 1, none, {keyboard}, false, 2},
        {"a rule without qualifiers matches all", {"allow", "deny"}, 1, 2, none, {keyboard}, true, 1},
        {"allow with class never holds on no triple at all", {"allow class=08", "deny"}, 1, 2, none, {}, false, 2},
        {"allow: a device matched by its own triple alone", {"allow class=08", "deny"}, 1, 2, storage, {}, true, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<DeviceRule> rules = rules_of(c.rules);
        DeviceView view;
        view.vid = c.vid;
        view.pid = c.pid;
        view.device = c.device;
        // The view points into the case's own vector, which outlives the judging below.
        view.interfaces = c.interfaces.data();
        view.interface_count = c.interfaces.size();
        const RuleVerdict verdict = judge_device(rules, view);
        EXPECT_EQ(verdict.allowed, c.allowed);
        EXPECT_EQ(verdict.rule_number, c.rule);
    }
}

// A triple a cut reply showed in part: a field not shown may be anything, so
// a deny rule holds when the fields shown match it, and an allow rule only
// when it names none of the fields not shown.
TEST(PolicyMatching, APartlyShownTripleIsJudgedOnTheFieldsShown) {
    // A PartialTriple pairs the bytes read with how many fields were shown: keyboard_class shows
    // its class alone, and boot_keyboard_so_far shows class and subclass. The zeros past that
    // count stand for bytes never seen.
    const PartialTriple keyboard_class{{3, 0, 0}, 1}, boot_keyboard_so_far{{3, 1, 0}, 2};
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        PartialTriple interface;  // besides none
        unsigned own_fields;      // of the own triple 09/00/00 (a hub); 3: whole, a vendor device's
        bool allowed;
        size_t rule;
    };
    // "deny class=03 subclass=02" holds against 03 shown alone, since the unseen subclass could be
    // 02. It cannot hold against 03/01 shown. "allow class=03 subclass=01" does not hold against
    // 03 alone, since the unseen subclass could differ, so the final "deny" refuses it as rule 2.
    const Case cases[] = {
        {"deny by the class shown", {"deny class=03"}, keyboard_class, 3, false, 1},
        {"deny naming a subclass not shown", {"deny class=03 subclass=02"}, keyboard_class, 3, false, 1},
        {"deny naming a subclass shown otherwise", {"deny class=03 subclass=02"}, boot_keyboard_so_far, 3, true, 0},
        {"deny naming a protocol not shown", {"deny class=03 subclass=01 protocol=02"}, boot_keyboard_so_far, 3,
         false, 1},
        {"deny naming another class", {"deny class=08"}, keyboard_class, 3, true, 0},
        {"allow by the class shown", {"allow class=03", "deny"}, keyboard_class, 3, true, 1},
        {"allow naming a subclass not shown", {"allow class=03 subclass=01", "deny"}, keyboard_class, 3, false, 2},
        {"allow naming the subclass shown", {"allow class=03 subclass=01", "deny"}, boot_keyboard_so_far, 3, true,
         1},
        {"a hub's class shown alone", {"deny class=09 protocol=02"}, keyboard_class, 1, false, 1},
        {"an own triple cut short counts for allow", {"allow class=03", "deny"}, keyboard_class, 1, false, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<DeviceRule> rules = rules_of(c.rules);
        DeviceView view;
        view.vid = 0x1234;
        view.pid = 0x5678;
        // A whole own triple is 00/00/00, which points to the interfaces. Otherwise the own triple
        // is the hub's 09/00/00, with only own_fields of its fields shown.
        view.device = c.own_fields == 3 ? ClassTriple{0, 0, 0} : ClassTriple{9, 0, 0};
        view.device_fields = c.own_fields;
        view.partial_interfaces = &c.interface;
        view.partial_interface_count = 1;
        const RuleVerdict verdict = judge_device(rules, view);
        EXPECT_EQ(verdict.allowed, c.allowed);
        EXPECT_EQ(verdict.rule_number, c.rule);
    }
}

// ---- descriptor replies ------------------------------------------------------

namespace {

// Eight setup bytes in standard order: bmRequestType (0x80 by default, a standard request from the
// device to the host) and bRequest 6, GET_DESCRIPTOR. Then come wValue with the descriptor type in
// its high byte and index 0, wIndex 0, and wLength low byte first.
std::vector<uint8_t> setup_for(uint8_t type, uint16_t length, uint8_t request_type = 0x80) {
    return {request_type, 6, 0, type, 0, 0, static_cast<uint8_t>(length & 0xff), static_cast<uint8_t>(length >> 8)};
}

// An 18-byte device descriptor in standard layout. The own triple sits at offsets 4 to 6, the
// vendor at 8 and 9 and the product at 10 and 11, each low byte first; the cut tests rely on these
// offsets.
std::vector<uint8_t> device_descriptor(uint16_t vid, uint16_t pid, ClassTriple t) {
    return {18,   1, 0x00, 0x02, t.class_code, t.subclass, t.protocol, 64, static_cast<uint8_t>(vid & 0xff),
            static_cast<uint8_t>(vid >> 8), static_cast<uint8_t>(pid & 0xff), static_cast<uint8_t>(pid >> 8),
            0,    1, 1,    2,    3,            1};
}

// A 9-byte header, then, for each triple, a 9-byte interface descriptor followed by a 7-byte
// endpoint. wTotalLength at offsets 2 and 3 is filled in last from the real size, so two
// interfaces give 9 + 2 * 16 = 41.
std::vector<uint8_t> configuration(uint8_t type, const std::vector<ClassTriple>& interfaces) {
    std::vector<uint8_t> d = {9, type, 0, 0, static_cast<uint8_t>(interfaces.size()), 1, 0, 0x80, 50};
    uint8_t number = 0;
    for (const ClassTriple& t : interfaces) {
        const uint8_t interface[] = {9, 4, number++, 0, 1, t.class_code, t.subclass, t.protocol, 0};
        d.insert(d.end(), interface, interface + 9);
        const uint8_t endpoint[] = {7, 5, 0x81, 2, 0, 2, 0};
        d.insert(d.end(), endpoint, endpoint + 7);
    }
    d[2] = static_cast<uint8_t>(d.size() & 0xff);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// A configuration whose interfaces are grouped by one interface association
// (8 bytes, or `association_length`) naming `function`.
std::vector<uint8_t> associated_configuration(ClassTriple function, const std::vector<ClassTriple>& interfaces,
                                              uint8_t association_length = 8) {
    // The association goes right after the 9-byte header, ahead of the interfaces it groups, and
    // the total length is written again to cover the added bytes.
    std::vector<uint8_t> d = configuration(2, interfaces);
    std::vector<uint8_t> association = {association_length, 0x0B, 0, static_cast<uint8_t>(interfaces.size()),
                                        function.class_code, function.subclass, function.protocol, 0};
    // Lengths over 8 are padded with zeros; a length under 2 still keeps its length and type
    // bytes.
    association.resize(association_length < 2 ? 2 : association_length, 0);
    d.insert(d.begin() + 9, association.begin(), association.end());
    d[2] = static_cast<uint8_t>(d.size() & 0xff);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

// The device as imported: identity 1234/5678, own triple 00/00/00 and one vendor interface. The
// tests count that listed interface, so a device that has shown nothing new holds exactly one
// interface triple.
PresentedDevice imported_vendor_device() {
    PresentedDevice device;
    device.vid = 0x1234;
    device.pid = 0x5678;
    device.imported = ClassTriple{0, 0, 0};
    device.interfaces.push_back(ClassTriple{0xff, 0, 0});
    return device;
}

DescriptorVerdict judge(const std::vector<DeviceRule>& rules, const std::vector<uint8_t>& setup,
                        const std::vector<uint8_t>& reply, PresentedDevice* device, size_t length = SIZE_MAX) {
    // length defaults to the whole reply and is clamped to it, so a case can say how many bytes
    // arrived without reading past the vector.
    return judge_descriptor_reply(rules, setup.data(), reply.data(), std::min(length, reply.size()), device);
}

}  // namespace

// Only a standard GET_DESCRIPTOR coming in from the device, for a device (1), configuration (2) or
// other speed configuration (7) descriptor, yields its type. Anything else yields 0 and is left
// unjudged.
TEST(PolicyDescriptors, OnlyStandardGetDescriptorForDeviceAndConfigurationIsJudged) {
    EXPECT_EQ(requested_descriptor_type(setup_for(1, 18).data()), 1);
    EXPECT_EQ(requested_descriptor_type(setup_for(2, 9).data()), 2);
    EXPECT_EQ(requested_descriptor_type(setup_for(7, 9).data()), 7);
    EXPECT_EQ(requested_descriptor_type(setup_for(3, 255).data()), 0);           // string
    EXPECT_EQ(requested_descriptor_type(setup_for(0x22, 64, 0x81).data()), 0);  // HID report, to an interface
    EXPECT_EQ(requested_descriptor_type(setup_for(1, 18, 0x00).data()), 0);     // OUT
    const std::vector<uint8_t> set_configuration = {0, 9, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(requested_descriptor_type(set_configuration.data()), 0);
}

TEST(PolicyDescriptors, WhatTheDevicePresentsIsJudgedReplyByReply) {
    const auto deny_keyboards = rules_of({"deny class=03"});
    const auto storage_only = rules_of({"allow class=08", "deny"});
    const auto deny_hubs = rules_of({"deny class=09"});
    const auto deny_network = rules_of({"deny class=03", "deny class=e0"});
    const ClassTriple keyboard{3, 1, 1}, vendor{0xff, 0, 0}, hub{9, 0, 0}, storage{8, 6, 0x50}, rndis{0xe0, 1, 3};
    struct Case {
        const char* what;
        const std::vector<DeviceRule>* rules;
        std::vector<uint8_t> setup;
        std::vector<uint8_t> reply;
        size_t length;  // of the reply given
        DescriptorVerdict::Why why;
    };
    // Offsets in lying: header 0 to 8, vendor interface 9 to 17, its endpoint 18 to 24, keyboard
    // interface from 25. So the keyboard's class is byte 30 and its protocol byte 32: a cut of 33
    // bytes shows its whole triple, a cut of 30 none of it.
    const auto lying = configuration(2, {vendor, keyboard});
    // A reply cut to the asked wLength is judged on what it shows. The first 8 bytes of a device
    // descriptor end before the identifiers at 8 to 11, so a foreign identity there passes, while
    // a hub's own class at 4 is already seen. A reply longer than wLength, of a type other than
    // the one asked, or with disagreeing lengths is malformed. An empty reply shows nothing and
    // passes.
    const Case cases[] = {
        {"the device as imported", &deny_keyboards, setup_for(1, 18), device_descriptor(0x1234, 0x5678, {0, 0, 0}),
         SIZE_MAX, DescriptorVerdict::Why::allowed},
        {"another vendor", &deny_keyboards, setup_for(1, 18), device_descriptor(0x1235, 0x5678, {0, 0, 0}), SIZE_MAX,
         DescriptorVerdict::Why::identity_changed},
        {"another vendor, below", &deny_keyboards, setup_for(1, 18), device_descriptor(0x1233, 0x5678, {0, 0, 0}),
         SIZE_MAX, DescriptorVerdict::Why::identity_changed},
        {"another product", &deny_keyboards, setup_for(1, 18), device_descriptor(0x1234, 0x5679, {0, 0, 0}),
         SIZE_MAX, DescriptorVerdict::Why::identity_changed},
        {"another product, below", &deny_keyboards, setup_for(1, 18), device_descriptor(0x1234, 0x5677, {0, 0, 0}),
         SIZE_MAX, DescriptorVerdict::Why::identity_changed},
        {"a first 8 bytes show no identifiers", &deny_keyboards, setup_for(1, 8),
         device_descriptor(0x9999, 0x9999, {0, 0, 0}), 8, DescriptorVerdict::Why::allowed},
        {"a hub's own triple", &deny_hubs, setup_for(1, 8),
         device_descriptor(0x1234, 0x5678, hub), 8, DescriptorVerdict::Why::rule},
        {"a keyboard interface the list did not declare", &deny_keyboards, setup_for(2, 255), lying, SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"its first 9 bytes hold no interface", &deny_keyboards, setup_for(2, 9), lying, 9,
         DescriptorVerdict::Why::allowed},
        {"cut after the keyboard's protocol byte", &deny_keyboards, setup_for(2, 16 + 9 + 8), lying, 16 + 9 + 8,
         DescriptorVerdict::Why::rule},
        {"cut before its class byte", &deny_keyboards, setup_for(2, 16 + 9 + 5), lying, 16 + 9 + 5,
         DescriptorVerdict::Why::allowed},
        {"other speed configuration", &deny_keyboards, setup_for(7, 255), configuration(7, {keyboard}), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"storage only: a storage interface", &storage_only, setup_for(2, 255), configuration(2, {storage}),
         SIZE_MAX, DescriptorVerdict::Why::rule},  // the listed vendor interface is no storage
        {"a string descriptor is not judged", &deny_keyboards, setup_for(3, 255), {4, 3, 9, 4}, SIZE_MAX,
         DescriptorVerdict::Why::allowed},
        {"longer than asked", &deny_keyboards, setup_for(1, 8), device_descriptor(0x1234, 0x5678, {0, 0, 0}),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"longer than a device descriptor", &deny_keyboards, setup_for(1, 64),
         [] { auto d = device_descriptor(0x1234, 0x5678, {0, 0, 0}); d.push_back(0); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        {"a device descriptor of 17 bytes", &deny_keyboards, setup_for(1, 64),
         [] { auto d = device_descriptor(0x1234, 0x5678, {0, 0, 0}); d[0] = 17; return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        {"a configuration where the device was asked", &deny_keyboards, setup_for(1, 64), configuration(2, {}),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"bLength 0 inside a configuration", &deny_keyboards, setup_for(2, 255),
         [] { std::vector<uint8_t> d = {9, 2, 20, 0, 1, 1, 0, 0x80, 50, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0}; return d; }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"a descriptor past the total length", &deny_keyboards, setup_for(2, 255),
         [&] { auto d = configuration(2, {vendor}); d[2] = 20; return std::vector<uint8_t>(d.begin(), d.begin() + 20); }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"more than the total length", &deny_keyboards, setup_for(2, 255),
         [&] { auto d = configuration(2, {vendor}); d.push_back(0); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        {"a short interface descriptor", &deny_keyboards, setup_for(2, 255),
         [] { std::vector<uint8_t> d = {9, 2, 17, 0, 1, 1, 0, 0x80, 50, 8, 4, 0, 0, 0, 3, 1, 1}; return d; }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"an empty reply", &deny_keyboards, setup_for(2, 255), {}, SIZE_MAX, DescriptorVerdict::Why::allowed},
        // An interface association makes its interfaces one function, which
        // Windows matches by the association's own triple.
        {"a network function over vendor interfaces", &deny_network, setup_for(2, 255),
         associated_configuration(rndis, {vendor, vendor}), SIZE_MAX, DescriptorVerdict::Why::rule},
        {"the association cut after its protocol byte", &deny_network, setup_for(2, 9 + 7),
         associated_configuration(rndis, {vendor, vendor}), 9 + 7, DescriptorVerdict::Why::rule},
        {"a vendor function over vendor interfaces", &deny_network, setup_for(2, 255),
         associated_configuration(vendor, {vendor, vendor}), SIZE_MAX, DescriptorVerdict::Why::allowed},
        {"a short interface association", &deny_network, setup_for(2, 255),
         associated_configuration(vendor, {vendor}, 7), SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"a long interface association is no association", &deny_network, setup_for(2, 255),
         associated_configuration(vendor, {vendor}, 12), SIZE_MAX, DescriptorVerdict::Why::malformed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh device per case, so nothing one reply shows carries into the next.
        PresentedDevice device = imported_vendor_device();
        const DescriptorVerdict verdict = judge(*c.rules, c.setup, c.reply, &device, c.length);
        EXPECT_EQ(verdict.why, c.why) << verdict.detail;
    }
}

TEST(PolicyDescriptors, InterfacesShownAddUpAcrossReplies) {
    const auto deny_keyboards = rules_of({"allow class=ff", "deny class=03"});
    PresentedDevice device = imported_vendor_device();
    const auto config = configuration(2, {{0xff, 0, 0}, {0xff, 0, 0}, {3, 1, 1}});
    // The desktop asks for the header first, then for the whole.
    EXPECT_TRUE(judge(deny_keyboards, setup_for(2, 9), config, &device, 9).allowed());
    // The whole reply adds the keyboard's triple. Rule 1 allows only when every triple is class
    // ff, so the keyboard falls through to rule 2.
    const DescriptorVerdict whole = judge(deny_keyboards, setup_for(2, 255), config, &device);
    EXPECT_EQ(whole.why, DescriptorVerdict::Why::rule);
    EXPECT_EQ(whole.rule_number, 2u);
    EXPECT_EQ(device.interfaces.size(), 2u);  // each triple once

    // What one reply has shown stays: a later, harmless one does not clear it.
    EXPECT_FALSE(judge(deny_keyboards, setup_for(2, 255), configuration(2, {{0xff, 0, 0}}), &device).allowed());
}

TEST(PolicyDescriptors, AFlowOfDistinctInterfacesIsBounded) {
    const std::vector<DeviceRule> none;
    PresentedDevice device = imported_vendor_device();
    size_t refused_after = 0;
    // Round i shows a triple not seen before (class i, subclass i >> 8, protocol 1), which is
    // allowed while there is room. The store starts with the listed triple, so rounds 0 to
    // kMaxPresentedInterfaces - 2 fill it and the next round is refused; the loop stops at that
    // first refusal.
    for (unsigned i = 0; i < 2 * kMaxPresentedInterfaces && refused_after == 0; ++i) {
        const auto config = configuration(2, {{static_cast<uint8_t>(i), static_cast<uint8_t>(i >> 8), 1}});
        if (!judge(none, setup_for(2, 255), config, &device).allowed()) refused_after = i;
    }
    EXPECT_EQ(refused_after, kMaxPresentedInterfaces - 1);  // the listed one and 255 shown
    // The refused round's triple is not kept: the store stays at its bound.
    EXPECT_EQ(device.interfaces.size(), kMaxPresentedInterfaces);
}

namespace {

// Descriptors of a configuration, each of the length given (zero-padded past
// its fields, or cut short of them).
std::vector<uint8_t> sized(std::vector<uint8_t> d, uint8_t length) {
    // Zero-pads or truncates the fields to length and writes that length into bLength, so the byte
    // count and the declared size always agree.
    d.resize(length, 0);
    d[0] = length;
    return d;
}
// The default lengths are each type's own size: 9 for an interface, 7 for an endpoint and 8 for an
// association.
std::vector<uint8_t> interface_of(ClassTriple t, uint8_t length = 9) {
    return sized({9, 4, 0, 0, 1, t.class_code, t.subclass, t.protocol, 0}, length);
}
std::vector<uint8_t> endpoint_of(uint8_t length = 7) { return sized({7, 5, 0x81, 1, 0, 1, 1}, length); }
std::vector<uint8_t> association_of(ClassTriple t, uint8_t length = 8) {
    return sized({8, 0x0B, 0, 1, t.class_code, t.subclass, t.protocol, 0}, length);
}

// A configuration of these descriptors, after a header whose bLength counts
// `in_header` more bytes than its 9 (which hold them).
std::vector<uint8_t> configuration_of(const std::vector<std::vector<uint8_t>>& descriptors,
                                      const std::vector<uint8_t>& in_header = {}) {
    // bLength grows by the extra bytes, and they follow the first nine. A walk by bLength
    // therefore steps over them, while a reader that takes a 9-byte header reaches them next.
    // wTotalLength at 2 and 3 is patched last.
    std::vector<uint8_t> d = {static_cast<uint8_t>(9 + in_header.size()), 2, 0, 0, 1, 1, 0, 0x80, 50};
    for (uint8_t byte : in_header) d.push_back(byte);  // (an insert here trips GCC 12's -Warray-bounds at -O3)
    for (const std::vector<uint8_t>& one : descriptors) d.insert(d.end(), one.begin(), one.end());
    d[2] = static_cast<uint8_t>(d.size() & 0xff);
    d[3] = static_cast<uint8_t>(d.size() >> 8);
    return d;
}

}  // namespace

// Windows finds each descriptor by the bLength of the one before, and a
// driver may take one by its type's own size: where the two disagree, what
// one of them reads the walk never judged (a keyboard's interface inside a
// configuration header of 18 bytes). The endpoint's 2 bytes past its 7 are
// audio 1.0's own (bRefresh, bSynchAddress), so 9 is its size only in an
// audio interface.
TEST(PolicyDescriptors, ALengthOtherThanItsTypesSizeIsMalformed) {
    const auto rules = rules_of({"deny class=03", "deny class=e0"});
    const ClassTriple vendor{0xff, 0, 0}, keyboard{3, 1, 1}, audio_stream{1, 2, 0}, audio_control{1, 1, 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> reply;
        DescriptorVerdict::Why why;
        size_t offset;  // where, when malformed
    };
    // offset is where the faulty descriptor starts. The header is 9 bytes, so a first descriptor's
    // fault is at 9, and an endpoint after one interface is at 18. In the audio-then-vendor case,
    // the audio interface and its 9-byte endpoint fill 9 to 26 and the vendor interface 27 to 35.
    // Its 9-byte endpoint at 36 is refused, because the allowance ends where a non-audio interface
    // starts. Class descriptors (type 0x24) may have any length.
    const Case cases[] = {
        {"a configuration header of 18 bytes hiding a keyboard",
         configuration_of({interface_of(vendor), endpoint_of()}, interface_of(keyboard)),
         DescriptorVerdict::Why::malformed, 0},
        {"a configuration header of 10 bytes", configuration_of({interface_of(vendor), endpoint_of()}, {0}),
         DescriptorVerdict::Why::malformed, 0},
        {"an interface of 10 bytes", configuration_of({interface_of(vendor, 10), endpoint_of()}),
         DescriptorVerdict::Why::malformed, 9},
        {"an interface of 18 bytes hiding a keyboard",
         [&] {
             // The keyboard's 9 bytes are appended inside the vendor interface and its bLength set
             // to 18, so a walk by bLength never meets them as an interface.
             std::vector<uint8_t> hiding = interface_of(vendor);
             const std::vector<uint8_t> inner = interface_of(keyboard);
             hiding.insert(hiding.end(), inner.begin(), inner.end());
             hiding[0] = 18;
             return configuration_of({hiding, endpoint_of()});
         }(),
         DescriptorVerdict::Why::malformed, 9},
        {"an interface association of 9 bytes",
         configuration_of({association_of(vendor, 9), interface_of(vendor), endpoint_of()}),
         DescriptorVerdict::Why::malformed, 9},
        {"an endpoint of 6 bytes", configuration_of({interface_of(vendor), endpoint_of(6)}),
         DescriptorVerdict::Why::malformed, 18},
        {"an endpoint of 8 bytes", configuration_of({interface_of(vendor), endpoint_of(8)}),
         DescriptorVerdict::Why::malformed, 18},
        {"an endpoint of 9 bytes in a vendor interface", configuration_of({interface_of(vendor), endpoint_of(9)}),
         DescriptorVerdict::Why::malformed, 18},
        {"an endpoint of 9 bytes before any interface", configuration_of({endpoint_of(9), interface_of(vendor)}),
         DescriptorVerdict::Why::malformed, 9},
        {"an endpoint of 9 bytes in the vendor interface after an audio one",
         configuration_of({interface_of(audio_stream), endpoint_of(9), interface_of(vendor), endpoint_of(9)}),
         DescriptorVerdict::Why::malformed, 36},
        {"an endpoint of 10 bytes in an audio interface", configuration_of({interface_of(audio_stream), endpoint_of(10)}),
         DescriptorVerdict::Why::malformed, 18},
        {"a device descriptor of 17 bytes inside", configuration_of({interface_of(vendor), sized({18, 1}, 17)}),
         DescriptorVerdict::Why::malformed, 18},
        {"a configuration descriptor of 12 bytes inside", configuration_of({interface_of(vendor), sized({9, 2}, 12)}),
         DescriptorVerdict::Why::malformed, 18},
        // What a real device gives.
        {"an endpoint of 9 bytes in an audio streaming interface",
         configuration_of({interface_of(audio_stream), endpoint_of(9)}), DescriptorVerdict::Why::allowed, 0},
        {"an endpoint of 9 bytes in an audio control interface, after class descriptors",
         configuration_of({interface_of(audio_control), {9, 0x24, 1, 0, 1, 9, 0, 1, 1}, endpoint_of(9)}),
         DescriptorVerdict::Why::allowed, 0},
        {"an endpoint of 7 bytes in an audio interface", configuration_of({interface_of(audio_stream), endpoint_of()}),
         DescriptorVerdict::Why::allowed, 0},
        {"a class descriptor of its own length", configuration_of({interface_of(vendor), {5, 0x24, 0, 0x10, 1}}),
         DescriptorVerdict::Why::allowed, 0},
    };
    // Each reply is asked for with a wLength of 255, above every size here, so only the
    // descriptors' own lengths decide.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PresentedDevice device = imported_vendor_device();
        const DescriptorVerdict verdict = judge(rules, setup_for(2, 255), c.reply, &device);
        EXPECT_EQ(verdict.why, c.why) << verdict.detail;
        if (c.why == DescriptorVerdict::Why::malformed) {
            // A malformed verdict must also say where, so its offset is checked against the
            // descriptor at fault.
            EXPECT_EQ(verdict.offset, c.offset) << verdict.detail;
        }
    }
}

// A device can show one class in its device descriptor and another in the
// next: the desktop may have matched a driver by either, so a rule set later
// judges every one it showed.
TEST(PolicyDescriptors, EveryOwnClassTheDeviceShowedIsJudged) {
    const std::vector<DeviceRule> none;
    const ClassTriple keyboard{3, 1, 1}, see_the_interfaces{0, 0, 0};
    PresentedDevice device = imported_vendor_device();
    // With no rules each device descriptor passes, but its own triple is recorded: first 03/01/01,
    // then 00/00/00.
    EXPECT_TRUE(judge(none, setup_for(1, 18), device_descriptor(0x1234, 0x5678, keyboard), &device).allowed());
    EXPECT_TRUE(
        judge(none, setup_for(1, 18), device_descriptor(0x1234, 0x5678, see_the_interfaces), &device).allowed());
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        DescriptorVerdict::Why why;
        size_t rule;
    };
    const Case cases[] = {
        {"a deny rule on the class it showed first", {"deny class=03"}, DescriptorVerdict::Why::rule, 1},
        {"an allow-list its first class is not on", {"allow class=ff", "deny"}, DescriptorVerdict::Why::rule, 2},
        {"rules that hold on none of them", {"deny class=09"}, DescriptorVerdict::Why::allowed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // judge_presented judges everything recorded so far, own triples and interfaces, against
        // new rules without any reply. "deny class=03" holds on the first class. "allow class=ff"
        // fails on 03/01/01, so the final deny refuses as rule 2.
        const DescriptorVerdict verdict = judge_presented(rules_of(c.rules), device);
        EXPECT_EQ(verdict.why, c.why) << verdict.detail;
        EXPECT_EQ(verdict.rule_number, c.rule);
    }
    // Under a policy all along, the reply that shows the class is refused.
    PresentedDevice judged = imported_vendor_device();
    const auto deny_keyboards = rules_of({"deny class=03"});
    EXPECT_EQ(judge(deny_keyboards, setup_for(1, 18), device_descriptor(0x1234, 0x5678, keyboard), &judged).why,
              DescriptorVerdict::Why::rule);
    // The second reply shows only 00/00/00, yet the same rule refuses it, because the keyboard
    // class the first reply showed stays recorded.
    EXPECT_EQ(
        judge(deny_keyboards, setup_for(1, 18), device_descriptor(0x1234, 0x5678, see_the_interfaces), &judged).why,
        DescriptorVerdict::Why::rule);
}

// A device that shows another own class in each device descriptor is refused
// once it has shown more than any device has; one shown again is the latest.
TEST(PolicyDescriptors, TheOwnClassesShownAreBoundedAndTheLatestIsLast) {
    const std::vector<DeviceRule> none;
    PresentedDevice device = imported_vendor_device();
    // Each call sends a full device descriptor with the imported identity, so only the own class
    // differs between calls.
    const auto show = [&](uint8_t class_code) {
        return judge(none, setup_for(1, 18), device_descriptor(0x1234, 0x5678, {class_code, 0, 0}), &device);
    };
    EXPECT_TRUE(show(0xff).allowed());
    EXPECT_TRUE(show(0x00).allowed());
    // Showing ff again adds nothing new but moves it to the end, so the two recorded classes read
    // 00, then ff.
    EXPECT_TRUE(show(0xff).allowed());
    ASSERT_EQ(device.device_classes.size(), 2u);
    EXPECT_EQ(device.device_classes.back(), (ClassTriple{0xff, 0, 0}));
    size_t refused_at = 0;
    // Classes from 01 upward are each new. With 00 and ff already held, the round that would go
    // one past kMaxPresentedDeviceClasses is refused with the too_many_interfaces reason, and the
    // store keeps its bound.
    for (unsigned i = 1; i <= 2 * kMaxPresentedDeviceClasses && refused_at == 0; ++i)
        if (show(static_cast<uint8_t>(i)).why == DescriptorVerdict::Why::too_many_interfaces) refused_at = i;
    EXPECT_EQ(refused_at, kMaxPresentedDeviceClasses - 1);  // 00 and ff, then 01 to 0e
    EXPECT_EQ(device.device_classes.size(), kMaxPresentedDeviceClasses);
}

// ---- Microsoft OS descriptors --------------------------------------------------

namespace {

// Defaults to bmRequestType 0xC0, a vendor request coming in and sent to the device, and bRequest
// is the vendor code, 0x20 unless a case gives another. wValue stays 0, and wIndex carries the
// descriptor index the tests name: 4 for compat IDs, 5 for properties, 7 for a descriptor set.
std::vector<uint8_t> vendor_setup(uint16_t index, uint16_t length, uint8_t request_type = 0xC0, uint8_t request = 0x20) {
    return {request_type,
            request,
            0,
            0,
            static_cast<uint8_t>(index & 0xff),
            static_cast<uint8_t>(index >> 8),
            static_cast<uint8_t>(length & 0xff),
            static_cast<uint8_t>(length >> 8)};
}

// Pads with NULs to 8 bytes; an ID of 8 characters fills the field with no NUL at all.
std::vector<uint8_t> padded_id(const std::string& id) {
    std::vector<uint8_t> bytes(id.begin(), id.end());
    bytes.resize(8, 0);
    return bytes;
}

// A version 1.0 extended compat ID descriptor naming one compatible ID per function.
std::vector<uint8_t> compat_id_descriptor(const std::vector<std::string>& ids) {
    // A 16-byte header, then 24 bytes per function. The header holds the total length at 0 to 3,
    // version 1.00 at 4 and 5, index 4 at 6 and the function count at 8. Each function holds an
    // interface number, a 1, the 8-byte compatible ID, then 14 zero bytes. One ID gives 40 bytes,
    // with the ID at 18 to 25.
    const uint32_t total = static_cast<uint32_t>(16 + 24 * ids.size());
    std::vector<uint8_t> d = {static_cast<uint8_t>(total), static_cast<uint8_t>(total >> 8), 0, 0, 0x00, 0x01, 4, 0,
                              static_cast<uint8_t>(ids.size()), 0, 0, 0, 0, 0, 0, 0};
    uint8_t interface = 0;
    for (const std::string& id : ids) {
        d.push_back(interface++);
        d.push_back(1);
        const std::vector<uint8_t> compatible = padded_id(id);
        d.insert(d.end(), compatible.begin(), compatible.end());
        d.insert(d.end(), 8 + 6, 0);  // no sub-compatible ID, reserved
    }
    return d;
}

// A version 2.0 descriptor set with one function subset holding a compatible ID
// feature of `feature_length` bytes.
std::vector<uint8_t> descriptor_set(const std::string& id, uint16_t feature_length = 20) {
    // The header (Windows 8.1), then a function subset header for interface 0.
    std::vector<uint8_t> d = {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 0, 0, 8, 0, 2, 0, 0, 0, 0, 0};
    // The 10-byte set header and the 8-byte subset header for interface 0 are followed by the
    // feature: its length, type 3, the 8-byte ID at offset 22, and zeros up to feature_length.
    // With the default 20 the set is 38 bytes and the subset 28; both totals are patched last, at
    // 8 and 16.
    d.push_back(static_cast<uint8_t>(feature_length));
    d.push_back(0);
    d.push_back(3);
    d.push_back(0);
    const std::vector<uint8_t> compatible = padded_id(id);
    d.insert(d.end(), compatible.begin(), compatible.end());
    // Below 12 no padding is added, so the feature always keeps its 4 header bytes and its full
    // ID, whatever length it states.
    d.resize(d.size() + (feature_length > 12 ? feature_length - 12 : 0), 0);
    d[8] = static_cast<uint8_t>(d.size() & 0xff);
    d[9] = static_cast<uint8_t>(d.size() >> 8);
    d[16] = static_cast<uint8_t>((d.size() - 10) & 0xff);  // the subset: its header and the feature
    d[17] = static_cast<uint8_t>((d.size() - 10) >> 8);
    return d;
}

}  // namespace

TEST(PolicyOsDescriptors, CompatibleIdsAreJudgedAsTheClassTheirDriverServes) {
    const auto deny_network = rules_of({"deny class=e0"});
    const auto vendor_only = rules_of({"allow class=ff", "deny"});
    const auto compat = [](std::vector<std::string> ids) { return compat_id_descriptor(ids); };
    struct Case {
        const char* what;
        const std::vector<DeviceRule>* rules;
        std::vector<uint8_t> setup;
        std::vector<uint8_t> reply;
        size_t length;
        DescriptorVerdict::Why why;
    };
    // IDs match in any case and on any function, whatever the recipient or vendor code of the
    // request. Outgoing requests and index 6 are not judged. A cut of 25 bytes ends past the NUL
    // at 23 that closes "RNDIS", so the ID is already known. An ID with no known class is refused
    // with its own reason.
    const Case cases[] = {
        {"RNDIS is a network adapter", &deny_network, vendor_setup(4, 255), compat({"RNDIS"}), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"in any case", &deny_network, vendor_setup(4, 255), compat({"rndis"}), SIZE_MAX, DescriptorVerdict::Why::rule},
        {"on the second function", &deny_network, vendor_setup(4, 255), compat({"WINUSB", "BLUTUTH"}), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"asked of an interface", &deny_network, vendor_setup(4, 255, 0xC1), compat({"RNDIS"}), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"whatever vendor code it came under", &deny_network, vendor_setup(4, 255, 0xC0, 0xEE), compat({"RNDIS"}),
         SIZE_MAX, DescriptorVerdict::Why::rule},
        {"a radio is no vendor interface", &vendor_only, vendor_setup(4, 255), compat({"BLUTUTH"}), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"WinUSB leaves the interface as it is", &vendor_only, vendor_setup(4, 255), compat({"WINUSB"}), SIZE_MAX,
         DescriptorVerdict::Why::allowed},
        {"no ID at all", &deny_network, vendor_setup(4, 255), compat({""}), SIZE_MAX, DescriptorVerdict::Why::allowed},
        {"an ID no class is known for", &deny_network, vendor_setup(4, 255), compat({"ACME01"}), SIZE_MAX,
         DescriptorVerdict::Why::unknown_compatible_id},
        {"the header alone", &deny_network, vendor_setup(4, 16), compat({"RNDIS"}), 16, DescriptorVerdict::Why::allowed},
        {"cut inside the ID, after its NUL", &deny_network, vendor_setup(4, 16 + 9), compat({"RNDIS"}), 16 + 9,
         DescriptorVerdict::Why::rule},
        {"cut just after the ID", &deny_network, vendor_setup(4, 16 + 10), compat({"RNDIS"}), 16 + 10,
         DescriptorVerdict::Why::rule},
        {"a length that disagrees with the count", &deny_network, vendor_setup(4, 255),
         [&] { auto d = compat({"WINUSB"}); d[8] = 2; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"more than its length", &deny_network, vendor_setup(4, 255),
         [&] { auto d = compat({"WINUSB"}); d.push_back(0); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        {"longer than asked", &deny_network, vendor_setup(4, 16), compat({"WINUSB"}), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        // Windows reads what answers its request as the descriptor asked for.
        {"data at index 4 that is no such descriptor", &deny_network, vendor_setup(4, 255),
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"a vendor request going out is not judged", &deny_network, vendor_setup(4, 255, 0x40), compat({"RNDIS"}),
         SIZE_MAX, DescriptorVerdict::Why::allowed},
        {"another index is not judged", &deny_network, vendor_setup(6, 255), compat({"RNDIS"}), SIZE_MAX,
         DescriptorVerdict::Why::allowed},
        {"2.0: RNDIS in a function subset", &deny_network, vendor_setup(7, 255), descriptor_set("RNDIS"), SIZE_MAX,
         DescriptorVerdict::Why::rule},
        {"2.0: WinUSB", &deny_network, vendor_setup(7, 255), descriptor_set("WINUSB"), SIZE_MAX,
         DescriptorVerdict::Why::allowed},
        {"2.0: a compatible ID feature of 18 bytes", &deny_network, vendor_setup(7, 255), descriptor_set("WINUSB", 18),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"2.0: a descriptor of 2 bytes", &deny_network, vendor_setup(7, 255),
         [] { auto d = descriptor_set("WINUSB"); d[10] = 2; return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed},
        {"2.0: past the total length", &deny_network, vendor_setup(7, 255),
         [] { auto d = descriptor_set("RNDIS"); d[8] = 20; return std::vector<uint8_t>(d.begin(), d.begin() + 20); }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed},
        {"2.0: the set header alone", &deny_network, vendor_setup(7, 10), descriptor_set("RNDIS"), 10,
         DescriptorVerdict::Why::allowed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PresentedDevice device = imported_vendor_device();
        const DescriptorVerdict verdict = judge(*c.rules, c.setup, c.reply, &device, c.length);
        EXPECT_EQ(verdict.why, c.why) << verdict.detail;
    }
}

TEST(PolicyOsDescriptors, WithoutRulesAnUnknownIdPasses) {
    const std::vector<DeviceRule> none;
    PresentedDevice device = imported_vendor_device();
    EXPECT_TRUE(judge(none, vendor_setup(4, 255), compat_id_descriptor({"ACME01"}), &device).allowed());
    // A class it stands for still counts as presented.
    EXPECT_TRUE(judge(none, vendor_setup(4, 255), compat_id_descriptor({"RNDIS"}), &device).allowed());
    // The count is the listed vendor triple plus the class of the known ID; the unknown ID added
    // none.
    EXPECT_EQ(device.interfaces.size(), 2u);
}

namespace {

std::vector<uint8_t> string_setup(uint8_t index, uint16_t length) {
    // A standard GET_DESCRIPTOR for a string (type 3), with the index in wValue's low byte.
    return {0x80, 6, index, 3, 0, 0, static_cast<uint8_t>(length & 0xff), static_cast<uint8_t>(length >> 8)};
}

// Appends v low byte first.
void put_le32(std::vector<uint8_t>* d, uint32_t v) {
    for (int i = 0; i < 4; ++i) d->push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Each character becomes a UTF-16LE unit with a zero high byte, which is right only for ASCII
// text, and a two-byte NUL ends the string.
void put_utf16(std::vector<uint8_t>* d, const std::string& text) {
    for (char c : text) {
        d->push_back(static_cast<uint8_t>(c));
        d->push_back(0);
    }
    d->push_back(0);
    d->push_back(0);
}

// The OS string descriptor at index 0xEE: "MSFT100", the vendor code, a pad byte.
std::vector<uint8_t> os_string(uint8_t vendor_code) {
    // Two header bytes, 14 for the seven characters, the vendor code and a pad byte make 18,
    // matching bLength.
    std::vector<uint8_t> d = {18, 3};
    put_utf16(&d, "MSFT100");
    d.resize(d.size() - 2);  // no terminating NUL
    d.push_back(vendor_code);
    d.push_back(0);
    return d;
}

// A version 1.0 extended properties descriptor with one property, the
// DeviceInterfaceGUID (REG_SZ) that WinUSB devices give.
std::vector<uint8_t> extended_properties() {
    std::vector<uint8_t> name, data;
    put_utf16(&name, "DeviceInterfaceGUID");
    put_utf16(&data, "{8fe6d4d7-49dd-41e7-9486-49afc6bfe475}");
    std::vector<uint8_t> property;
    // 14 counts the property's fixed fields: size (4), data type (4), name length (2) and data
    // length (4).
    put_le32(&property, static_cast<uint32_t>(14 + name.size() + data.size()));
    put_le32(&property, 1);  // REG_SZ
    property.push_back(static_cast<uint8_t>(name.size()));
    property.push_back(0);
    property.insert(property.end(), name.begin(), name.end());
    put_le32(&property, static_cast<uint32_t>(data.size()));
    property.insert(property.end(), data.begin(), data.end());
    std::vector<uint8_t> d;
    // The 10-byte header holds the total at 0 to 3, then version, index 5 and the property count
    // at 8. The one property starts at offset 10, where the tests look for its size.
    put_le32(&d, static_cast<uint32_t>(10 + property.size()));
    d.insert(d.end(), {0x00, 0x01, 5, 0, 1, 0});  // version 1.00, index 5, one property
    d.insert(d.end(), property.begin(), property.end());
    return d;
}

// Writes v low byte first; used to patch lengths once bytes have been inserted.
void set_le16(std::vector<uint8_t>* d, size_t at, size_t v) {
    (*d)[at] = static_cast<uint8_t>(v & 0xff);
    (*d)[at + 1] = static_cast<uint8_t>(v >> 8);
}

// A version 2.0 descriptor set whose header is followed by a registry property
// descriptor (the DeviceInterfaceGUIDs a WinUSB device gives).
std::vector<uint8_t> set_with_registry_property() {
    std::vector<uint8_t> name, data;
    put_utf16(&name, "DeviceInterfaceGUIDs");
    put_utf16(&data, "{8fe6d4d7-49dd-41e7-9486-49afc6bfe475}");
    data.insert(data.end(), {0, 0});  // REG_MULTI_SZ: one more NUL
    // The set header (10 bytes, total at 8 and 9) is followed by the property's own header: its
    // length at 10 and 11, a 4, then the data type 7. Name and data then follow, each behind a
    // 2-byte length.
    std::vector<uint8_t> d = {10, 0, 0, 0, 0x00, 0x00, 0x03, 0x06, 0, 0, 0, 0, 4, 0, 7, 0};
    d.push_back(static_cast<uint8_t>(name.size()));
    d.push_back(0);
    d.insert(d.end(), name.begin(), name.end());
    d.push_back(static_cast<uint8_t>(data.size()));
    d.push_back(0);
    d.insert(d.end(), data.begin(), data.end());
    // The property's length covers everything after the set header; it and the total are written
    // only once all bytes are in place.
    set_le16(&d, 10, d.size() - 10);
    set_le16(&d, 8, d.size());
    return d;
}

}  // namespace

// Windows reads a reply to its request for a Microsoft OS descriptor as the
// descriptor it asked for, whatever the reply's own header says: the reply is
// judged as that one, and a header that names another, or lengths that
// disagree with the bytes, make it malformed.
TEST(PolicyOsDescriptors, AReplyIsJudgedAsTheDescriptorAskedFor) {
    const auto deny_network = rules_of({"deny class=e0"});
    const auto compat = [](std::vector<std::string> ids) { return compat_id_descriptor(ids); };
    const auto properties = extended_properties();
    const std::vector<uint8_t> product_name = {6, 3, 'a', 0, 'b', 0};
    struct Case {
        const char* what;
        std::vector<uint8_t> setup;
        std::vector<uint8_t> reply;
        size_t length;
        DescriptorVerdict::Why why;
        size_t offset;  // when malformed
    };
    // A header naming another index is malformed at 6, where the index lies. A count that
    // disagrees with the properties is malformed at 8 when it claims more, and at 10, the first
    // property, when it claims fewer. A reply cut to what was asked passes, whether it was asked
    // of an interface or of the device.
    const Case cases[] = {
        // Extended compat ID (index 4).
        {"index 4: RNDIS under a header that says index 5", vendor_setup(4, 255),
         [&] { auto d = compat({"RNDIS"}); d[6] = 5; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 6},
        {"index 4: RNDIS under a header that says index 0", vendor_setup(4, 255),
         [&] { auto d = compat({"RNDIS"}); d[6] = 0; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 6},
        {"index 4: a length shorter than its header", vendor_setup(4, 4), {8, 0, 0, 0}, SIZE_MAX,
         DescriptorVerdict::Why::malformed, 0},
        {"index 4: its first 8 bytes", vendor_setup(4, 8), compat({"RNDIS"}), 8, DescriptorVerdict::Why::allowed, 0},
        // Extended properties (index 5, asked of an interface).
        {"index 5: a property", vendor_setup(5, 255, 0xC1), properties, SIZE_MAX, DescriptorVerdict::Why::allowed, 0},
        {"index 5: asked of the device", vendor_setup(5, 255), properties, SIZE_MAX, DescriptorVerdict::Why::allowed,
         0},
        {"index 5: its header alone", vendor_setup(5, 10, 0xC1), properties, 10, DescriptorVerdict::Why::allowed, 0},
        {"index 5: an extended compat ID naming RNDIS", vendor_setup(5, 255, 0xC1), compat({"RNDIS"}), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 6},
        {"index 5: more than its length", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d.push_back(0); return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed,
         properties.size()},
        {"index 5: a length shorter than its header", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d[0] = 8; return std::vector<uint8_t>(d.begin(), d.begin() + 8); }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 0},
        {"index 5: a count of 2 over one property", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d[8] = 2; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 8},
        {"index 5: a count of 0 over one property", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d[8] = 0; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        {"index 5: a property's size past its name and data", vendor_setup(5, 255, 0xC1),
         [&] {
             // Two bytes are added, and both the total and the property size grow by them, so only
             // the property's size disagrees with its name and data.
             auto d = properties;
             d.insert(d.end(), {0, 0});
             d[0] = static_cast<uint8_t>(d[0] + 2);
             d[10] = static_cast<uint8_t>(d[10] + 2);
             return d;
         }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        {"index 5: a property past the length", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d[11] = 1; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        // Descriptor set (index 7).
        {"index 7: an extended compat ID naming RNDIS", vendor_setup(7, 255), compat({"RNDIS"}), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 0},
        {"index 7: a set header of 12 bytes", vendor_setup(7, 255),
         [] { auto d = descriptor_set("WINUSB"); d[0] = 12; return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 0},
        {"index 7: a function subset that ends inside its compatible ID", vendor_setup(7, 255),
         [] { auto d = descriptor_set("WINUSB"); set_le16(&d, 16, 8 + 10); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 10},
        {"index 7: a function subset longer than the set", vendor_setup(7, 255),
         [] { auto d = descriptor_set("WINUSB"); set_le16(&d, 16, 40); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 10},
        {"index 7: a function subset header of 10 bytes", vendor_setup(7, 255),
         [] {
             // Two zero bytes widen the subset header to 10 bytes and its length says so. The
             // lengths around it are refreshed, so only that header's size is wrong.
             auto d = descriptor_set("WINUSB");
             d.insert(d.begin() + 18, {0, 0});
             d[10] = 10;
             set_le16(&d, 16, d.size() - 10);
             set_le16(&d, 8, d.size());
             return d;
         }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        {"index 7: a function subset inside another", vendor_setup(7, 255),
         [] {
             // A copy of the subset header lands at 18, inside the first subset, and every length
             // is refreshed so the two nest consistently; the inner subset is refused at its own
             // start.
             auto d = descriptor_set("WINUSB");
             d.insert(d.begin() + 18, d.begin() + 10, d.begin() + 18);  // a second header for the same feature
             set_le16(&d, 16, d.size() - 10);
             set_le16(&d, 24, d.size() - 18);
             set_le16(&d, 8, d.size());
             return d;
         }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed, 18},
        {"index 7: a registry property", vendor_setup(7, 255), set_with_registry_property(), SIZE_MAX,
         DescriptorVerdict::Why::allowed, 0},
        {"index 7: a registry property longer than its name and data", vendor_setup(7, 255),
         [] {
             // Two bytes after the data are covered by both the property's length and the total,
             // so only the property runs past its name and data.
             auto d = set_with_registry_property();
             d.insert(d.end(), {0, 0});
             set_le16(&d, 10, d.size() - 10);
             set_le16(&d, 8, d.size());
             return d;
         }(),
         SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        {"index 5: a property section of 10 bytes", vendor_setup(5, 255, 0xC1),
         [&] { auto d = properties; d[10] = 10; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 10},
        // The OS string descriptor (string index 0xEE).
        {"0xEE: the OS string", string_setup(0xEE, 18), os_string(0x20), SIZE_MAX, DescriptorVerdict::Why::allowed, 0},
        {"0xEE: its first 16 bytes", string_setup(0xEE, 16), os_string(0x20), 16, DescriptorVerdict::Why::allowed, 0},
        {"0xEE: another string there", string_setup(0xEE, 255), product_name, SIZE_MAX,
         DescriptorVerdict::Why::allowed, 0},
        {"0xEE: the OS string in 20 bytes", string_setup(0xEE, 255),
         [] { auto d = os_string(0x20); d.insert(d.end(), {0, 0}); d[0] = 20; return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 0},
        {"0xEE: another descriptor type", string_setup(0xEE, 18),
         [] { auto d = os_string(0x20); d[1] = 4; return d; }(), SIZE_MAX, DescriptorVerdict::Why::malformed, 1},
        {"0xEE: more than its bLength", string_setup(0xEE, 255),
         [&] { auto d = product_name; d.insert(d.end(), {'c', 0}); return d; }(), SIZE_MAX,
         DescriptorVerdict::Why::malformed, 6},
        {"0xEE: a bLength of 1", string_setup(0xEE, 255), {1, 3}, SIZE_MAX, DescriptorVerdict::Why::malformed, 0},
        {"another string is not judged", string_setup(2, 255), {1, 3}, SIZE_MAX, DescriptorVerdict::Why::allowed, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PresentedDevice device = imported_vendor_device();
        // A fresh device per case, so one reply's verdict never rests on what another showed.
        const DescriptorVerdict verdict = judge(deny_network, c.setup, c.reply, &device, c.length);
        EXPECT_EQ(verdict.why, c.why) << verdict.detail;
        if (c.why == DescriptorVerdict::Why::malformed) {
            EXPECT_EQ(verdict.offset, c.offset) << verdict.detail;
        }
    }
}


// Every cut of a reply, at each byte: cut by the request's wLength it is
// judged on every field it shows, part of a field included; cut shorter than
// both wLength and its own length it is malformed there, whatever it shows.
TEST(PolicyCutReplies, EachCutIsJudgedOnWhatItShowsOrIsMalformed) {
    using Why = DescriptorVerdict::Why;
    const ClassTriple vendor{0xff, 0, 0}, keyboard{3, 1, 1}, hub{9, 0, 0}, rndis{0xe0, 1, 3};
    struct Case {
        const char* what;
        std::vector<std::string> rules;
        // Builds the request for a given wLength, so each cut can be asked for exactly.
        std::function<std::vector<uint8_t>(uint16_t)> setup;  // for a wLength
        std::vector<uint8_t> reply;
        std::function<Why(size_t)> cut_by_wlength;  // the verdict on its first n bytes, asked for n
    };
    const auto configuration_setup = [](uint16_t length) { return setup_for(2, length); };
    const auto device_setup = [](uint16_t length) { return setup_for(1, length); };
    // An ID of 8 characters fills its field with no NUL, so any cut that shows part of it, up to
    // the whole reply, is judged unknown.
    const auto compat_setup = [](uint16_t length) { return vendor_setup(4, length); };
    // In a device descriptor the class is byte 4, so a cut of 5 shows it. The vendor is bytes 8
    // and 9 and the product's high byte is 11. In a descriptor set the ID starts at 22 and "RNDIS"
    // ends with its NUL at byte 27, so 28 bytes resolve it, while a cut of 23 to 27 shows only the
    // start of an ID that could still be any.
    const auto set_setup = [](uint16_t length) { return vendor_setup(7, length); };
    // The keyboard's interface descriptor starts at 25 (header, vendor
    // interface, its endpoint): its class byte is the reply's 31st.
    const Case cases[] = {
        {"an interface of a denied class", {"deny class=03"}, configuration_setup, configuration(2, {vendor, keyboard}),
         [](size_t n) { return n >= 25 + 5 + 1 ? Why::rule : Why::allowed; }},
        {"an interface of a denied subclass", {"deny class=03 subclass=01"}, configuration_setup,
         configuration(2, {vendor, keyboard}), [](size_t n) { return n >= 25 + 5 + 1 ? Why::rule : Why::allowed; }},
        {"an interface of a denied protocol", {"deny class=03 subclass=01 protocol=01"}, configuration_setup,
         configuration(2, {vendor, keyboard}), [](size_t n) { return n >= 25 + 5 + 1 ? Why::rule : Why::allowed; }},
        {"an interface of an allowed class only", {"allow class=ff", "deny"}, configuration_setup,
         configuration(2, {vendor, vendor}), [](size_t) { return Why::allowed; }},
        {"an interface association of a denied function", {"deny class=e0"}, configuration_setup,
         associated_configuration(rndis, {vendor, vendor}),
         [](size_t n) { return n >= 9 + 4 + 1 ? Why::rule : Why::allowed; }},
        {"a device descriptor of a denied class", {"deny class=09"}, device_setup,
         device_descriptor(0x1234, 0x5678, hub), [](size_t n) { return n >= 4 + 1 ? Why::rule : Why::allowed; }},
        {"a vendor other in its low byte", {"deny class=09"}, device_setup, device_descriptor(0x1235, 0x5678, vendor),
         [](size_t n) { return n >= 8 + 1 ? Why::identity_changed : Why::allowed; }},
        {"a vendor other in its high byte", {"deny class=09"}, device_setup, device_descriptor(0x1334, 0x5678, vendor),
         [](size_t n) { return n >= 9 + 1 ? Why::identity_changed : Why::allowed; }},
        {"a product other in its high byte", {"deny class=09"}, device_setup,
         device_descriptor(0x1234, 0x5778, vendor),
         [](size_t n) { return n >= 11 + 1 ? Why::identity_changed : Why::allowed; }},
        // "RNDIS" at 18: its first bytes may begin any ID until its NUL (the 24th) is there.
        {"a compatible ID of a denied class", {"deny class=e0"}, compat_setup, compat_id_descriptor({"RNDIS"}),
         [](size_t n) { return n >= 24 ? Why::rule : n > 18 ? Why::unknown_compatible_id : Why::allowed; }},
        {"a compatible ID of 8 bytes", {"deny class=e0"}, compat_setup, compat_id_descriptor({"BLUTUTH1"}),
         [](size_t n) { return n > 18 ? Why::unknown_compatible_id : Why::allowed; }},
        {"a compatible ID in a descriptor set", {"deny class=e0"}, set_setup, descriptor_set("RNDIS"),
         [](size_t n) { return n >= 28 ? Why::rule : n > 22 ? Why::unknown_compatible_id : Why::allowed; }},
        {"the OS string", {"deny class=e0"}, [](uint16_t length) { return string_setup(0xEE, length); },
         os_string(0x20), [](size_t) { return Why::allowed; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::vector<DeviceRule> rules = rules_of(c.rules);
        // For each n, asked for n and given n, the verdict must be what the first n bytes show.
        // Asked for 255 and given fewer than the whole, the reply must be malformed at offset n.
        for (size_t n = 1; n <= c.reply.size(); ++n) {
            SCOPED_TRACE(n);
            PresentedDevice cut = imported_vendor_device();
            // Each judge call gets its own fresh device, so the malformed one can be checked for
            // leaving the device as imported.
            EXPECT_EQ(judge(rules, c.setup(static_cast<uint16_t>(n)), c.reply, &cut, n).why, c.cut_by_wlength(n));
            PresentedDevice short_of_both = imported_vendor_device();
            const DescriptorVerdict verdict = judge(rules, c.setup(255), c.reply, &short_of_both, n);
            // At full length the reply is not cut at all, so asking for more than it holds must
            // give the same verdict as asking for exactly its size.
            if (n == c.reply.size()) {
                EXPECT_EQ(verdict.why, c.cut_by_wlength(n)) << "the whole, asked for more";
            } else {
                EXPECT_EQ(verdict.why, Why::malformed);
                EXPECT_EQ(verdict.offset, n);
                // Nothing of a reply refused as malformed is taken as shown.
                EXPECT_EQ(short_of_both.interfaces.size(), 1u);
                EXPECT_TRUE(short_of_both.partial_interfaces.empty());
                EXPECT_TRUE(short_of_both.device_classes.empty());
            }
        }
    }
    // An empty reply (a stalled request) shows nothing and is no cut.
    PresentedDevice device = imported_vendor_device();
    EXPECT_TRUE(judge(rules_of({"deny class=03"}), setup_for(2, 255), {}, &device).allowed());
}
