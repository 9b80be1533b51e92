// The check of descriptor replies: the input is a run of replies, each a
// 5-byte head (what was asked for, wLength as 2 bytes little-endian, the
// reply's length as 2 bytes little-endian) and that many bytes (fewer when the
// input ends). What was asked for is a GET_DESCRIPTOR of that descriptor type,
// except 0xC4, 0xC5 and 0xC7: the vendor request for a Microsoft OS descriptor
// with index 4 (extended compat ID), 5 (extended properties, asked of an
// interface) or 7 (descriptor set), and 0xEE: the OS string (string 0xEE).
// Each reply is judged in a buffer of its exact size, so a read past it is
// caught, against rules that deny keyboards, on one device whose presented
// state carries over from reply to reply. Pure functions: no stand-in, no
// connection.
#include "policy/descriptor_check.h"

#include <cstdlib>
#include <vector>

namespace {

std::vector<DeviceRule> keyboard_rules() {
    std::vector<DeviceRule> rules;
    size_t bad = 0;
    ParseError error;
    if (!parse_device_rules({"allow vid=1234 class=ff", "deny class=03", "deny class=09", "deny class=e0"}, &rules,
                            &bad, &error))
        std::abort();
    return rules;
}

// What an allowed configuration reply of `n` bytes, asked for with `asked`,
// must hold: cut short only by the request's length, and no interface or
// interface association whose class byte shows a class the rules deny.
void check_allowed_configuration(const uint8_t* d, size_t n, size_t asked) {
    if (n == 0) return;
    if (n < asked && (n < 4 || n != static_cast<size_t>(d[2] | d[3] << 8))) std::abort();
    for (size_t at = 0; at < n && d[at] >= 2; at += d[at]) {
        if (at + 1 >= n) break;
        const size_t class_at = d[at + 1] == 4 ? at + 5 : d[at + 1] == 0x0B ? at + 4 : 0;
        if (class_at != 0 && class_at < n && (d[class_at] == 0x03 || d[class_at] == 0x09 || d[class_at] == 0xe0))
            std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::vector<DeviceRule> rules = keyboard_rules();
    PresentedDevice device;
    device.vid = 0x1234;
    device.pid = 0x5678;
    device.interfaces.push_back(ClassTriple{0xff, 0, 0});
    size_t at = 0;
    while (at + 5 <= size) {
        const uint8_t asked = data[at];
        const bool vendor = asked == 0xC4 || asked == 0xC5 || asked == 0xC7;
        const bool os_string = asked == 0xEE;
        const uint8_t setup[kSetupPacketSize] = {
            static_cast<uint8_t>(!vendor ? 0x80 : asked == 0xC5 ? 0xC1 : 0xC0),
            static_cast<uint8_t>(vendor ? 0x20 : 6),
            static_cast<uint8_t>(os_string ? 0xEE : 0),
            static_cast<uint8_t>(vendor ? 0 : os_string ? 3 : asked),
            static_cast<uint8_t>(vendor ? asked & 0x0f : 0),
            0,
            data[at + 1],
            data[at + 2]};
        const size_t asked_length = static_cast<size_t>(data[at + 1] | data[at + 2] << 8);
        size_t length = static_cast<size_t>(data[at + 3] | data[at + 4] << 8);
        at += 5;
        if (length > size - at) length = size - at;
        const std::vector<uint8_t> reply(data + at, data + at + length);
        at += length;
        const DescriptorVerdict verdict = judge_descriptor_reply(rules, setup, reply.data(), reply.size(), &device);
        if (device.interfaces.size() > kMaxPresentedInterfaces) std::abort();
        if (verdict.why == DescriptorVerdict::Why::malformed && verdict.offset > 0xffff) std::abort();
        if (verdict.why == DescriptorVerdict::Why::rule && (verdict.rule_number == 0 || verdict.rule_number > 4))
            std::abort();
        if (!verdict.allowed()) break;  // the relay ends at the first refusal
        if (!vendor && (asked == 2 || asked == 7))
            check_allowed_configuration(reply.data(), reply.size(), asked_length);
    }
    return 0;
}
