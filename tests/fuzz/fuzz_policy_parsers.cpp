// The administrator's two lists as text: the input is a REG_MULTI_SZ's bytes,
// strings separated by NULs. Each string is parsed as a device rule and as an
// allowed-clients entry, then both whole lists; what parses is judged against
// a device made of the input's first bytes. Pure functions: no stand-in, no
// connection.
#include "policy/allowed_clients.h"
#include "policy/device_rules.h"

#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> entries;
    std::string current;
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0) {
            entries.push_back(current);
            current.clear();
        } else {
            current += static_cast<char>(data[i]);
        }
    }
    entries.push_back(current);

    for (const std::string& entry : entries) {
        DeviceRule rule;
        ParseError error;
        const RuleParse parsed = parse_device_rule(entry, &rule, &error);
        if (parsed == RuleParse::invalid && error.position > entry.size()) std::abort();
        if (parsed == RuleParse::rule) {
            // What parsed once parses the same again.
            DeviceRule again;
            if (parse_device_rule(rule.text, &again, &error) != RuleParse::rule || again.allow != rule.allow ||
                again.vid != rule.vid || again.pid != rule.pid || again.triple != rule.triple)
                std::abort();
        }
        ClientNetwork network;
        if (parse_client_network(entry, &network, &error)) {
            if ((network.address & ~network.mask) != 0) std::abort();
            if (!client_allowed({network}, network.address)) std::abort();
        } else if (error.position > entry.size()) {
            std::abort();
        }
    }

    std::vector<DeviceRule> rules;
    size_t bad = 0;
    ParseError error;
    if (parse_device_rules(entries, &rules, &bad, &error)) {
        std::vector<ClassTriple> interfaces;
        for (size_t i = 0; i + 2 < size && interfaces.size() < 8; i += 3)
            interfaces.push_back(ClassTriple{data[i], data[i + 1], data[i + 2]});
        DeviceView view;
        view.vid = size >= 2 ? static_cast<uint16_t>(data[0] << 8 | data[1]) : 0;
        view.pid = size >= 4 ? static_cast<uint16_t>(data[2] << 8 | data[3]) : 0;
        view.interfaces = interfaces.data();
        view.interface_count = interfaces.size();
        const RuleVerdict verdict = judge_device(rules, view);
        if (verdict.rule_number > rules.size()) std::abort();
        if (verdict.rule_number == 0 && !verdict.allowed) std::abort();
    } else if (bad == 0 || bad > entries.size()) {
        std::abort();
    }
    std::vector<ClientNetwork> networks;
    if (!parse_allowed_clients(entries, &networks, &bad, &error) && (bad == 0 || bad > entries.size())) std::abort();
    return 0;
}
