#include "host/device_scripts.h"

#include "host/host_fixture.h"
#include "policy_registry/policy_registry.h"
#include "peers/usb_device_emulator.h"

#include <gtest/gtest.h>

#include <cstring>

namespace peers {

const char* const kRedirectDriverPath = "\\\\?\\root#nxrusbredirect#0000#{d35f7840-6a0c-11d2-b841-00c04fad5171}";

void set_policy(const char* value, const std::vector<std::string>& entries) {
    standin::registry_set_value(kPolicyKeyPath, value, REG_MULTI_SZ, standin::multi_sz(entries));
}

size_t count_of(const std::string& text, const std::string& what) {
    size_t n = 0;
    // Each search restarts one past the previous hit, so overlapping occurrences count: "aa"
    // occurs twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

std::unique_ptr<ScriptedClient> plug_device(unsigned short port, standin::ScriptedDriver& driver,
                                            const InterfaceRecord& listed) {
    auto client = std::make_unique<ScriptedClient>(port);
    EXPECT_TRUE(client->connected());
    // Both answers are registered before start(), so the client can reply to the service's list
    // and import requests as soon as they arrive.
    client->answer(0x8005, device_list_reply_bytes({{make_device("1-1", 1, 2, 1), {listed}}}));
    client->answer(0x8003, import_reply_bytes(make_device("1-1", 1, 2, 1)));
    client->start();
    // Counted before the announcement, so the wait below needs exactly one new plug-in whatever
    // this driver already recorded.
    const size_t plugins = driver.plugin_records().size();
    EXPECT_TRUE(client->send(announcement_bytes({"1-1"})));
    EXPECT_TRUE(wait_until([&] { return driver.plugin_records().size() == plugins + 1; }));
    return client;
}

std::string descriptor_request(uint32_t sequence, uint8_t type, uint16_t length) {
    PduHeader h{};
    h.command = kCmdSubmit;
    h.sequence_number = sequence;
    // (bus 1 << 16) | device 2.
    h.device_id = 0x00010002;
    h.direction = 1;
    h.data_length = length;
    // A standard GET_DESCRIPTOR setup packet: device-to-host (0x80), request 6, the descriptor
    // type in the high byte of wValue, and wLength little-endian, e.g. a length of 0x0109 gives
    // the bytes 0x09, 0x01.
    const uint8_t setup[8] = {0x80, 6, 0, type, 0, 0, static_cast<uint8_t>(length & 0xff),
                              static_cast<uint8_t>(length >> 8)};
    std::memcpy(h.setup, setup, 8);
    return encode_pdu_header(h, ByteOrder::network);
}

std::string standard_reply(uint32_t sequence, const std::string& data) {
    PduHeader h{};
    h.command = kRetSubmit;
    h.sequence_number = sequence;
    h.data_length = static_cast<uint32_t>(data.size());
    h.packet_count = kNotIsochronous;
    return encode_pdu_header(h, ByteOrder::network) + data;
}

std::string configuration_with(const std::vector<ClassTriple>& interfaces) {
    // Byte 2 holds the total length and is patched below; the following bytes give the interface
    // count, configuration value 1, no string, attributes 0x80 and power 50.
    std::string d = {9, 2, 0, 0, static_cast<char>(interfaces.size()), 1, 0, '\x80', 50};
    for (const ClassTriple& t : interfaces)
        d += std::string{9, 4, 0, 0, 0, static_cast<char>(t.class_code), static_cast<char>(t.subclass),
                         static_cast<char>(t.protocol), 0};
    // Only the low byte of the total length is written: two triples give 9 + 2 * 9 = 27.
    d[2] = static_cast<char>(d.size());
    return d;
}

}  // namespace peers
