// The desktop's USB stack, played on a virtual host-controller driver: it
// sends submit requests to the service the way the driver hands them over
// (network byte order, one PDU per read) and takes the service's replies from
// what the service writes to the driver (header words and descriptor words in
// host order), matching them to their requests by sequence number. On top of
// that: control transfers, the usual enumeration, bulk and isochronous
// transfers, and a listing of the device in the style of lsusb.
// The driver is reached through a DriverChannel: on the host the stand-in's
// standin::ScriptedDriver, under Windows the test driver's control device
// (tests/wine_driver).
#pragma once

#include "platform/win32.h"
#include "peers/usb_device_emulator.h"

#ifndef _WIN32
#include "standin/fakes/standin_control.h"
#endif

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace peers {

// The outcome of one transfer.
struct TransferResult {
    bool completed = false;   // a well-formed reply to it arrived in time
    std::string failure;      // when not completed: what went wrong
    int32_t status = 0;       // the reply's
    uint32_t actual_length = 0;
    std::string data;         // an IN transfer's data stage
    uint32_t start_frame = 0;
    uint32_t error_count = 0;
    // Isochronous transfers: the reply's descriptors (host values) and each
    // packet's data, cut from the data stage by the actual lengths in order.
    std::vector<IsoPacketDescriptor> packets;
    std::vector<std::string> packet_data;

    bool ok() const { return completed && status == 0; }
};

struct EndpointSummary {
    uint8_t address = 0;
    uint8_t attributes = 0;  // bits 0-1: 0 control, 1 isochronous, 2 bulk, 3 interrupt
    uint16_t max_packet_size = 0;
    uint8_t interval = 0;

    uint8_t type() const { return attributes & 0x03; }
    bool in() const { return (address & 0x80) != 0; }
};

struct InterfaceSummary {
    uint8_t number = 0;
    uint8_t alternate_setting = 0;
    uint8_t interface_class = 0;
    uint8_t interface_subclass = 0;
    uint8_t interface_protocol = 0;
    std::vector<EndpointSummary> endpoints;
};

// What enumeration found out.
struct DeviceSummary {
    bool ok = false;
    std::string failure;  // the first step that failed, when not ok
    uint16_t usb_version = 0;
    uint8_t device_class = 0;
    uint8_t device_subclass = 0;
    uint8_t device_protocol = 0;
    uint8_t max_packet_size0 = 0;
    uint16_t vendor_id = 0;
    uint16_t product_id = 0;
    uint16_t device_release = 0;
    uint8_t configuration_count = 0;
    uint8_t configuration_value = 0;  // the configuration set
    uint8_t address = 0;              // the address set
    std::string manufacturer;
    std::string product;
    std::string serial;
    std::vector<InterfaceSummary> interfaces;
    std::string device_descriptor;         // as read
    std::string configuration_descriptor;  // as read, all of wTotalLength
};

// The text of a string descriptor (UTF-16LE; characters beyond ASCII as '?').
// Empty for something that is not a string descriptor.
std::string string_descriptor_text(const std::string& descriptor);
// Parses a whole configuration descriptor set into `summary->interfaces`.
// False with `summary->failure` set when it is malformed; every length is checked.
bool parse_configuration(const std::string& descriptor, DeviceSummary* summary);
// A listing of the device in the style of lsusb: identity, strings, class,
// configuration, and each interface with its endpoints, one per line.
std::string describe(const DeviceSummary& device);

// Builds an 8-byte setup packet.
std::string setup_packet(uint8_t request_type, uint8_t request, uint16_t value, uint16_t index, uint16_t length);

// The driver's side that the desktop's USB stack sees. Safe from several
// threads at once.
class DriverChannel {
public:
    virtual ~DriverChannel() = default;
    // Queues one PDU (network byte order) for the service's next read; false
    // when the driver did not take it.
    virtual bool push_pdu(const std::string& pdu) = 0;
    // Waits until something the service wrote is there to take; false after
    // `timeout_ms`.
    virtual bool wait_written(DWORD timeout_ms) = 0;
    // Every PDU the service wrote and nobody took yet, oldest first, as written.
    virtual std::vector<std::string> take_written() = 0;
};

#ifndef _WIN32
// The stand-in's scripted driver as a channel.
class ScriptedDriverChannel : public DriverChannel {
public:
    explicit ScriptedDriverChannel(standin::ScriptedDriver& driver) : driver_(driver) {}
    bool push_pdu(const std::string& pdu) override {
        driver_.push_pdu(pdu);
        return true;
    }
    bool wait_written(DWORD timeout_ms) override { return driver_.wait_written(1, timeout_ms); }
    std::vector<std::string> take_written() override { return driver_.take_written(); }

private:
    standin::ScriptedDriver& driver_;
};
#endif

class VirtualHost {
public:
    // The channel outlives the host. Every transfer waits at most `timeout_ms`.
    explicit VirtualHost(DriverChannel& channel, DWORD timeout_ms = 5000, uint32_t device_id = 0x00010002);
#ifndef _WIN32
    // The same on the stand-in's scripted driver, which outlives the host.
    explicit VirtualHost(standin::ScriptedDriver& driver, DWORD timeout_ms = 5000,
                         uint32_t device_id = 0x00010002);
#endif
    VirtualHost(const VirtualHost&) = delete;
    VirtualHost& operator=(const VirtualHost&) = delete;

    // ---- one transfer; safe from several threads at once ----
    // Control transfer on endpoint 0; its direction is bit 7 of the setup
    // packet. An IN transfer asks for wLength bytes; `out_data` is an OUT
    // transfer's data stage.
    TransferResult control_transfer(const std::string& setup, const std::string& out_data = std::string());
    TransferResult bulk_out(uint8_t endpoint, const std::string& data);
    TransferResult bulk_in(uint8_t endpoint, uint32_t length);
    // `packet_count` packets of `packet_length` bytes, back to back in a buffer
    // of packet_count * packet_length bytes.
    TransferResult iso_in(uint8_t endpoint, uint32_t packet_count, uint32_t packet_length, uint32_t start_frame = 0);
    // The general form: any submit request (command, sequence number and device
    // id are filled in). The header goes as given, then `out_data` (which the
    // length rule expects only going OUT) and the descriptors, so a test can
    // also send what the rule forbids.
    TransferResult submit(PduHeader header, const std::string& out_data = std::string(),
                          const std::vector<IsoPacketDescriptor>& packets = {});
    // The same in two steps: the request goes now (its sequence number, or 0
    // when the driver did not take it), its reply is awaited later.
    uint32_t submit_async(PduHeader header, const std::string& out_data = std::string(),
                          const std::vector<IsoPacketDescriptor>& packets = {});
    TransferResult wait_reply(uint32_t sequence_number);
    // Unlinks request `sequence_number` (CMD_UNLINK) and waits for the
    // RET_UNLINK that answers it: completed with its status (-104 when the
    // request was unlinked, 0 when it had completed). An unlinked request's
    // reply is no longer awaited; one that still comes is unexpected.
    TransferResult unlink(uint32_t sequence_number);

    // ---- standard requests ----
    TransferResult get_descriptor(uint8_t type, uint8_t index, uint16_t language, uint16_t length);
    TransferResult get_device_descriptor();  // 18 bytes
    // Two steps: the first 9 bytes, then wTotalLength of them.
    TransferResult get_configuration_descriptor(uint8_t index = 0);
    TransferResult get_string(uint8_t index, uint16_t language = kEmulatorLanguage);
    TransferResult set_address(uint8_t address);
    TransferResult set_configuration(uint8_t value);

    // The usual sequence: the device descriptor with a 64-byte request, the
    // address, the whole device descriptor, the configuration in two steps,
    // the language list and the strings the device names, and the first
    // configuration set.
    DeviceSummary enumerate(uint8_t address = 1);

    // ---- what went by ----
    uint32_t last_sequence_number() const;
    // Everything the service has written so far that answered no outstanding
    // request (unknown or repeated sequence numbers, requests given up on,
    // malformed PDUs), oldest first, as written.
    std::vector<std::string> unexpected();

private:
    struct Reply {
        std::string pdu;  // as written
        PduHeader header;
    };
    // A request sent and not answered yet.
    struct Pending {
        uint32_t command = kCmdSubmit;
        uint32_t direction = 0;
        uint32_t endpoint = 0;
        uint32_t packet_count = 0;
    };
    // Moves what the service wrote into replies_ or unexpected_ (lock held).
    void collect();
    // Sends one request PDU (header in host values, command set); its sequence
    // number, or 0 when the driver did not take it.
    uint32_t send_request(PduHeader header, const std::string& tail);
    // Waits for the reply to request `seq`; false with *failure set after the time-out.
    bool await(uint32_t seq, Reply* reply, std::string* failure);

    std::unique_ptr<DriverChannel> owned_channel_;  // when made for a scripted driver
    DriverChannel& channel_;
    const DWORD timeout_ms_;
    const uint32_t device_id_;

    mutable std::mutex mutex_;  // the state below
    uint32_t sequence_number_ = 0;
    std::map<uint32_t, Pending> outstanding_;
    std::map<uint32_t, Reply> replies_;  // arrived for an outstanding request
    std::vector<std::string> unexpected_;
};

}  // namespace peers

