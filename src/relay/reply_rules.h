// How a PDU from the client is framed and whether it may reach the driver:
// decided from the request it answers (as the request table remembered it),
// its header, and once it is whole its descriptors and data. Plain functions
// that do no I/O and take no lock, so that every rule is in one place and can
// be driven directly.
//
// A reply that answers a remembered submit is held to that request: no more
// done than the request's buffer holds (and the data stage only on an IN
// request), as many descriptors as an isochronous request has and none for one
// that is not, and each descriptor inside the request's buffer and the reply's
// data stage. A PDU that answers nothing remembered is framed by its own words,
// as without a table.
#pragma once

#include "policy/descriptor_check.h"
#include "protocol/wire/wire_formats.h"
#include "relay/request_table.h"

#include <cstdint>

// How a PDU from the client is taken in once its header is in.
struct ClientPduFraming {
    enum class Kind {
        refused,       // not taken: the relay ends
        submit,        // a submit reply (or request), header words 0-9 to host order
        unlink_reply,  // a RET_UNLINK that answers a forwarded unlink: 48 bytes, words 0-5 to host order
        dropped,       // answers nothing known: read to its end, not written to the driver
    };
    Kind kind;
    bool answers_request;   // matched a remembered request
    uint32_t data_length;   // bytes of data stage after the header
    uint32_t packet_count;  // descriptors after the data stage, as written to the driver
    const char* rule;       // refused by a rule: which (null for a command that is never taken)
};

// How the client PDU with this header (words 0-9 in host order) is taken in.
// `request` is the remembered request under its sequence number, or null.
// A submit reply to a remembered submit has a data stage of its actual length
// when the request went IN and none when it went OUT, whatever its own
// direction word says, and 0xFFFFFFFF packets mean none on a request that is not
// isochronous; a reply that breaks a rule its header can show is refused here,
// before anything more is read. A RET_UNLINK is taken as the answer to a
// remembered unlink, dropped otherwise (a standard server may answer an unlink
// that the table has already forgotten; its 48 bytes keep the stream framed).
// A RET_SUBMIT that answers no remembered submit is framed by its own words:
// with `drop_unsolicited` (a policy is set) it is read to its end and dropped,
// otherwise it goes to the driver as a standard server's would. A command
// (CMD_SUBMIT, CMD_UNLINK) never reaches the driver: no importing side is sent
// one. Every other command is refused.
ClientPduFraming frame_client_pdu(const PduHeader& host_header, const ForwardedRequest* request,
                                  bool drop_unsolicited);

// A whole PDU from the client, as the relay holds it just before the write to
// the driver.
struct ClientPdu {
    const ForwardedRequest* request;         // what it answers, or null
    const PduHeader* header;                 // words 0-9 in host order, as received
    ClientPduFraming framing;                // from frame_client_pdu
    const uint8_t* data;                     // framing.data_length bytes
    const IsoPacketDescriptor* descriptors;  // framing.packet_count, in host order
    // The administrator's device rules and what the device has presented so
    // far (updated by each descriptor reply); both null without a policy.
    const std::vector<DeviceRule>* device_rules;
    PresentedDevice* presented;
};

struct ClientPduVerdict {
    bool reaches_driver;  // false: refused (the relay ends) or dropped (it goes on)
    const char* rule;     // the rule a refused PDU broke; null otherwise
    // A descriptor reply the device rules refused (why, which rule); allowed otherwise.
    DescriptorVerdict by_device_rules;
};

// Whether a whole client PDU may be written to the driver. Every rule, of the
// header, the descriptors and the data, is decided here; with device rules,
// a reply to a GET_DESCRIPTOR is also judged by what it presents.
ClientPduVerdict judge_client_pdu(const ClientPdu& pdu);
