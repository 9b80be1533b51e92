#include "protocol/session/import_session.h"

#include "driver/driver_interface.h"
#include "protocol/transport/peer_wait.h"
#include "protocol/transport/secure_handshake.h"
#include "protocol/transport/transport.h"
#include "relay/device_events.h"
#include "relay/relay.h"

#include <cstring>
#include <ctime>

int query_device_list(const ClientConnection& s, const char* bus_id, InterfaceRecord* summary, bool* read_whole,
                      AnnouncedListing* listing) {
    if (read_whole != nullptr) *read_whole = false;
    PeerDeadlineScope reply_deadline(kReplyDeadlineMs);
    if (op_common_send(s, kOpDeviceListRequest, 0) != 0) return -1;
    uint16_t code = kOpDeviceListReply;
    if (op_common_receive(s, &code) != 0) return -1;
    uint32_t device_count = 0;
    if (xmit_receive(s, &device_count, sizeof device_count) < 0) return -1;
    correct_endian_u32(kToHost, &device_count);

    summary->reserved = 0;  // the printer flag
    bool found = false;
    DeviceRecord udev;
    InterfaceRecord uinf;
    for (uint32_t d = 0; d < device_count; ++d) {
        std::memset(&udev, 0, sizeof udev);
        if (xmit_receive(s, &udev, sizeof udev) < 0) return -1;
        device_record_correct_endian(kToHost, &udev);
        const bool announced = bus_ids_equal(udev.bus_id, bus_id);
        for (uint32_t i = 0; i < udev.interface_count; ++i) {
            if (xmit_receive(s, &uinf, sizeof uinf) < 0) return -1;
            interface_record_correct_endian(kToHost, &uinf);
            if (announced && i == 0) {
                *summary = uinf;
                found = true;
                if (listing != nullptr) {
                    listing->vid = udev.vendor_id;
                    listing->pid = udev.product_id;
                    listing->device = ClassTriple{udev.device_class, udev.device_subclass, udev.device_protocol};
                }
            }
            if (announced && listing != nullptr) note_listed_interface(listing, uinf);
            if (announced && uinf.interface_class == kPrinterInterfaceClass) summary->reserved = 1;
        }
    }
    if (read_whole != nullptr) *read_whole = true;
    return found ? 0 : -1;
}

int attach_device(const DeviceRecord* device, const InterfaceRecord* summary, HANDLE* driver) {
    HANDLE devfd = open_driver();
    if (devfd == INVALID_HANDLE_VALUE) return -1;
    int port = -1;
    if (plugin_device(devfd, &port, device, summary) < 0) {
        CloseHandle(devfd);
        return -1;
    }
    *driver = devfd;
    return port;
}

namespace {

// The import exchange: 0 with the client's reply in host order, -1 otherwise.
int exchange_import(const ClientConnection& s, DeviceRecord* reply) {
    PeerDeadlineScope reply_deadline(kReplyDeadlineMs);
    if (op_common_send(s, kOpImportRequest, 0) != 0) return -1;
    uint16_t code = kOpImportReply;
    if (op_common_receive(s, &code) != 0) return -1;
    std::memset(reply, 0, sizeof *reply);
    if (xmit_receive(s, reply, sizeof *reply) < 0) return -1;
    device_record_correct_endian(kToHost, reply);
    return 0;
}

}  // namespace

int import_device(const ClientConnection& s, const char* bus_id, const InterfaceRecord* summary, HANDLE* driver,
                  DeviceAdmission* admission) {
    DeviceRecord reply;
    if (exchange_import(s, &reply) != 0) return -1;
    if (!bus_ids_equal(reply.bus_id, bus_id)) return -1;
    if (admission != nullptr && !admit_imported(admission, reply)) return -1;
    // A device stopped (or replaced) while its client answered is not plugged in,
    // nor one the policy changed under in the meantime that no longer passes it.
    if (peer_stop_requested()) return -1;
    if (admission != nullptr && !admitted_under_policy_in_force(admission)) return -1;
    return attach_device(&reply, summary, driver);
}

namespace {

// A record that failed to open in the exchanges before the plug-in ends the
// connection as one that failed at the intake does.
void report_if_record_failed(const ClientConnection& s) {
    struct sockaddr_in peer;
    int length = sizeof peer;
    if (s.channel == nullptr ||
        getpeername(s.socket, reinterpret_cast<struct sockaddr*>(&peer), &length) != 0 ||
        length != (int)sizeof peer || peer.sin_family != AF_INET)
        return;
    report_failed_record(s.channel.get(), ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port));
}

}  // namespace

int import_session(const ClientConnection& s, const char* bus_id, const std::atomic<int32_t>* stop_flag, SessionEnd* end,
                   const DeviceRulesPolicy* rules, DeviceAdmission* admission) {
    // Every wait on the client, the relay's included, ends when the device is stopped.
    PeerStopScope stop_scope(stop_flag);
    SessionEnd ignored;
    if (end == nullptr) end = &ignored;
    *end = SessionEnd::broken;
    HANDLE devfd = INVALID_HANDLE_VALUE;
    InterfaceRecord uinf;
    std::memset(&uinf, 0, sizeof uinf);
    bool list_read_whole = false;
    // What the device shows is recorded with or without a policy, so that a
    // policy set while it is plugged in judges all of it; without one nothing
    // is judged, and the relay moves every byte as it comes.
    DeviceAdmission own;
    if (admission == nullptr) admission = &own;
    begin_admission(admission, rules != nullptr ? *rules : DeviceRulesPolicy(), s.socket, bus_id);
    note_channel(admission, s.channel.get(), connection_channel_text(s.channel.get()));
    AnnouncedListing listing;
    if (query_device_list(s, bus_id, &uinf, &list_read_whole, &listing) != 0) {
        report_if_record_failed(s);
        if (list_read_whole) *end = SessionEnd::not_listed;
        return 0;
    }
    // Refused at the list: the client waits for its next request, as for a
    // device its list does not hold, so the connection's other devices go on.
    if (!admit_listed(admission, listing)) {
        *end = SessionEnd::not_listed;
        return 0;
    }

    struct linger linger;
    linger.l_onoff = 0;
    linger.l_linger = 0;
    setsockopt(s.socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&linger), sizeof linger);

    int port = import_device(s, bus_id, &uinf, &devfd, admission);
    if (port < 0) {
        report_if_record_failed(s);
        // A plug-in that named no valid port still left the driver open.
        if (devfd != INVALID_HANDLE_VALUE) CloseHandle(devfd);
        return 0;
    }
    admission->activity.port = port;
    admission->activity.plugged_in_at = static_cast<int64_t>(std::time(nullptr));
    report_device_plugged_in(admission);
    kestro_redirection_run(s.socket, devfd, stop_flag, admission, s.channel.get());
    *end = SessionEnd::relayed;
    unplug_device(devfd, port);
    admission->activity.unplugged_at = static_cast<int64_t>(std::time(nullptr));
    report_device_unplugged(admission);
    CloseHandle(devfd);
    return 1;
}

int query_device_list(SOCKET s, const char* bus_id, InterfaceRecord* summary, bool* read_whole,
                      AnnouncedListing* listing) {
    return query_device_list(ClientConnection(s), bus_id, summary, read_whole, listing);
}

int import_device(SOCKET s, const char* bus_id, const InterfaceRecord* summary, HANDLE* driver,
                  DeviceAdmission* admission) {
    return import_device(ClientConnection(s), bus_id, summary, driver, admission);
}

int import_session(SOCKET s, const char* bus_id, const std::atomic<int32_t>* stop_flag, SessionEnd* end,
                   const DeviceRulesPolicy* rules, DeviceAdmission* admission) {
    return import_session(ClientConnection(s), bus_id, stop_flag, end, rules, admission);
}
