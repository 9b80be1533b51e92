#include "kestro/listener/kestro_base.h"

#include "kestro/listener/accepted_socket.h"
#include "admission/client_admission.h"
#include "admission/connection_security.h"
#include "kestro/listener/imported_device.h"
#include "kestro/listener/no_delay.h"
#include "policy_registry/policy_registry.h"
#include "kestro/listener/shared_connection.h"
#include "log/address_text.h"
#include "log/client_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "policy/device_rules.h"
#include "protocol/transport/peer_wait.h"
#include "protocol/transport/secure_handshake.h"
#include "protocol/transport/transport.h"
#include "protocol/wire/wire_formats.h"

#include <string>
#include <vector>

std::atomic<int32_t> g_kestro_running{1};

// What a reader thread is started with; the thread owns it.
struct KestroBase::ReaderStart {
    KestroBase* listener;
    std::shared_ptr<IntakeReader> reader;
    ClientAddress client;
    IntakeCrowd::Place place;
    uint64_t policy_generation;  // the changes seen before its admission's reads
};

namespace {

// A client that announces again and again what is refused writes one line per
// interval and a count.
ReportThrottle g_announcement_refusals("run_intake", "announcement refused");
ReportThrottle g_device_refusals("run_intake", "device refused");
ReportThrottle g_devices_making_room("run_intake", "device made room");

}  // namespace

KestroBase::KestroBase(const ConnectionRecord* connection) : connection_(*connection) {}

intptr_t KestroBase::start() {
    int listened = listen();
    if (listened != 0) return listened;
    g_kestro_running = 1;
    DWORD dwThreadId = 0;
    accept_thread_ = CreateThread(nullptr, 0, &KestroBase::accept_loop, this, 0, &dwThreadId);
    return reinterpret_cast<intptr_t>(accept_thread_);
}

unsigned short KestroBase::listening_port() const {
    if (listening_socket_ == INVALID_SOCKET) return 0;
    struct sockaddr_in address;
    int length = sizeof address;
    if (getsockname(listening_socket_, reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        length != (int)sizeof address || address.sin_family != AF_INET)
        return 0;
    return ntohs(address.sin_port);
}

std::vector<LiveDevice> KestroBase::live_devices() {
    std::vector<LiveDevice> live;
    std::lock_guard<std::mutex> guard(registry_lock_);
    for (const CUImportedDeviceBase* device : devices_)
        if (!device->finished()) live.push_back(device->live());
    return live;
}

DWORD WINAPI KestroBase::accept_loop(LPVOID parameter) {
    auto* self = static_cast<KestroBase*>(parameter);
    struct sockaddr_in clientAddr;
    int cliAddrLen = sizeof clientAddr;
    while (g_kestro_running.load() != 0 && !self->closing_.load()) {
        // While every reader runs, nothing is accepted: connections wait in
        // the backlog until one of them (an evicted one, ending) is over.
        if (!self->wait_for_reader_room()) break;
        SOCKET accepted = accept(self->listening_socket_, reinterpret_cast<struct sockaddr*>(&clientAddr), &cliAddrLen);
        // Before AllowedClients is read: a change seen after it judges the connection again.
        const uint64_t policy_generation = policy_changes_seen();
        if (static_cast<int32_t>(accepted) > 0 && self->closing_.load()) {
            closesocket(accepted);  // destruction's own wake-up, or a client too late to be served
        } else if (static_cast<int32_t>(accepted) > 0 && !client_admitted(&clientAddr, cliAddrLen)) {
            closesocket(accepted);  // outside the administrator's AllowedClients: nothing is read
        } else if (static_cast<int32_t>(accepted) > 0) {
            ClientAddress client;
            client.address = ntohl(clientAddr.sin_addr.s_addr);
            client.port = ntohs(clientAddr.sin_port);
            // Nothing here waits on the client: its reader does. Over a bound,
            // the connection that has waited longest makes room for it.
            if (!self->start_reader(accepted, client, policy_generation)) closesocket(accepted);
        } else if (WSAGetLastError() != WSAECONNRESET && g_kestro_running.load() != 0 && !self->closing_.load()) {
            Sleep(kAcceptRetryPauseMs);
        }
        // Destruction ends the loop: it sets `closing_` and wakes the accept with a connection of its own.
    }
    return 0;
}

int KestroBase::announcement_intake() {
    ClientAddress client;
    struct sockaddr_in peer;
    int length = sizeof peer;
    if (getpeername(accepted_socket_, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0 &&
        length == (int)sizeof peer && peer.sin_family == AF_INET) {
        client.address = ntohl(peer.sin_addr.s_addr);
        client.port = ntohs(peer.sin_port);
    }
    return announcement_intake(accepted_socket_, client);
}

bool KestroBase::wait_for_reader_room() {
    std::unique_lock<std::mutex> guard(readers_lock_);
    readers_done_.wait(guard, [this] { return closing_.load() != 0 || crowd_.has_room_for_reader(); });
    return closing_.load() == 0;
}

bool KestroBase::start_reader(SOCKET s, const ClientAddress& client, uint64_t policy_generation) {
    configure_accepted_socket(s);
    disable_nagle(s);  // a connection without it still works, only slower
    auto reader = std::make_shared<IntakeReader>();
    reader->connection = std::make_shared<SharedConnection>(s);
    std::lock_guard<std::mutex> guard(readers_lock_);
    if (closing_) return false;
    IntakeCrowd::Place evicted = IntakeCrowd::kNoPlace;
    const IntakeCrowd::Place place = crowd_.admit(client.address, &evicted);
    if (evicted != IntakeCrowd::kNoPlace) end_reader_locked(evicted);
    if (place == IntakeCrowd::kNoPlace) return false;  // every place is held by an announcement read whole
    accepted_socket_ = s;
    readers_[place] = reader;
    auto* start = new ReaderStart{this, reader, client, place, policy_generation};
    DWORD dwThreadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &KestroBase::reader_routine, start, 0, &dwThreadId);
    if (thread == nullptr) {
        delete start;
        readers_.erase(place);
        crowd_.leave(place);
        return false;
    }
    CloseHandle(thread);  // destruction waits for the count, not the handle
    return true;
}

void KestroBase::end_reader_locked(IntakeCrowd::Place place) {
    auto found = readers_.find(place);
    if (found == readers_.end()) return;
    found->second->stop = 1;                  // ends its waits within a slice, whatever the socket does
    found->second->connection->interrupt();  // and at once where the shutdown wakes its poll
}

DWORD WINAPI KestroBase::reader_routine(LPVOID parameter) {
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(parameter));
    KestroBase* self = start->listener;
    self->intake_on_connection(start->reader->connection, start->client, &start->reader->stop, start->place,
                               start->policy_generation);
    std::lock_guard<std::mutex> guard(self->readers_lock_);
    self->crowd_.leave(start->place);
    self->readers_.erase(start->place);
    // Under the lock: destruction cannot see the count reach zero, and release
    // the listener, before this notification is done.
    self->readers_done_.notify_all();
    return 0;
}

bool KestroBase::announcement_read_whole(IntakeCrowd::Place place) {
    std::lock_guard<std::mutex> guard(readers_lock_);
    return crowd_.read_whole(place);
}

size_t KestroBase::readers_in_flight() const {
    std::lock_guard<std::mutex> guard(readers_lock_);
    return crowd_.holding();
}

size_t KestroBase::intake_readers() const {
    std::lock_guard<std::mutex> guard(readers_lock_);
    return crowd_.readers();
}

int KestroBase::announcement_intake(SOCKET s, const ClientAddress& client) {
    const uint64_t policy_generation = policy_changes_seen();
    return intake_on_connection(std::make_shared<SharedConnection>(s), client, &closing_, IntakeCrowd::kNoPlace,
                                policy_generation);
}

int KestroBase::intake_on_connection(const std::shared_ptr<SharedConnection>& connection, const ClientAddress& client,
                                     const std::atomic<int32_t>* stop, IntakeCrowd::Place place,
                                     uint64_t policy_generation) {
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        connections_in_intake_.insert(connection);  // the intake holds its turn
    }
    int result = -1;
    if (!closing_) {  // else destruction began before it was published: nothing is read
        PeerStopScope stop_scope(stop);
        result = run_intake(connection->socket(), client, connection, place, policy_generation);
    }
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        connections_in_intake_.erase(connection);
    }
    connection->end_turn();
    connection->release_intake();
    // A connection on which no device was created (an announcement of no
    // device, one that could not be read or was refused) is read by nobody
    // again: it is closed rather than left open for the client.
    if (!connection->device_joined()) connection->close_now();
    return result;
}

SOCKET KestroBase::connect_to_own_listener(SOCKET listening) {
    struct sockaddr_in address;
    int length = sizeof address;
    if (getsockname(listening, reinterpret_cast<struct sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
        return INVALID_SOCKET;
    if (address.sin_addr.s_addr == htonl(INADDR_ANY)) address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    // Windows refuses a connection to a full backlog at once; elsewhere the
    // send time-out bounds the connect.
    DWORD bound_ms = 1000;
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&bound_ms), sizeof bound_ms);
    if (connect(s, reinterpret_cast<struct sockaddr*>(&address), sizeof address) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

namespace {

bool empty_bus_id(const AnnouncementRecord& record) { return record.bytes[kBusIdOffset] == '\0'; }

}  // namespace

int KestroBase::run_intake(SOCKET s, const ClientAddress& client, const std::shared_ptr<SharedConnection>& share,
                           IntakeCrowd::Place place, uint64_t policy_generation) {
    std::vector<AnnouncementRecord> records;
    // TLS when the policy requires it, before a byte of the announcement is
    // read (with its own deadline); the connection's devices use the same channel.
    ClientConnection connection;
    if (secure_accepted_connection(s, client, &connection) != 0) return -1;
    if (share) share->set_channel(connection.channel);
    {
        // The deadline covers the client's bytes only: the replacements below
        // are the service's own work and may take their time.
        PeerDeadlineScope announcement_deadline(kAnnouncementDeadlineMs);
        const int read = read_announcement(connection, &records);
        if (read != 0) {
            report_failed_record(connection.channel.get(), client.address, client.port);
            return read;
        }
    }
    // Read whole, it can no longer be made to give way to a newcomer, unless
    // that happened while its last bytes came.
    if (place != IntakeCrowd::kNoPlace && !announcement_read_whole(place)) return 65;
    std::lock_guard<std::mutex> applying(apply_lock_);
    if (closing_) return -1;  // the listener is going away: no device joins
    // The policy may have changed since the connection was admitted (during its
    // handshake, or while its announcement came): its devices are imported
    // only under the policy in force.
    if (!connection_admitted_under_policy_in_force(client, connection, &policy_generation)) return -1;
    connection_.owner = device_share_owner(client, connection);
    connection_.policy_generation = policy_generation;
    return apply_announcement(records, s, client, share) ? 0 : -1;
}

namespace {

// "N record(s)".
std::string records_text(size_t count) {
    return std::to_string(count) + (count == 1 ? " record" : " records");
}

}  // namespace

bool KestroBase::apply_announcement(const std::vector<AnnouncementRecord>& records, SOCKET s,
                                    const ClientAddress& client, const std::shared_ptr<SharedConnection>& share) {
    const std::string who = ipv4_endpoint_text(client.address, client.port);
    bool refused_empty = false;
    for (const AnnouncementRecord& record : records) refused_empty = refused_empty || empty_bus_id(record);
    if (refused_empty) {  // once per announcement, however many such records it holds
        report_client_event(EventId::client_refused, client.address, {who, "an announcement with an empty bus identifier"});
        if (g_announcement_refusals.admit(client.address))
            log_report("ERR", "run_intake", __LINE__, "announcement refused: client %s, %s\n", who.c_str(),
                       "an empty bus identifier");
    }
    const DeviceSharePolicy share_policy = read_max_devices_per_client();  // afresh for each announcement
    const RecordsFit fit = records_that_fit(records, client, connection_.owner, share_policy.max_devices);
    make_room(fit.making_room);
    if (fit.why != NoFit::none) {
        // One line and one event for all the records refused, named by the first.
        size_t refused = 0;
        for (size_t i = fit.fitting; i < records.size(); ++i) refused += empty_bus_id(records[i]) ? 0 : 1;
        std::string why;
        if (fit.why == NoFit::room)
            why = "no room for " + records_text(refused) + ": " + std::to_string(kMaxLiveDevices) + " devices live";
        else if (share_policy.state == PolicyState::unusable)
            why = std::string(kMaxDevicesPerClientValue) + " cannot be used: " + records_text(refused) + " refused";
        else
            why = records_text(refused) + " over the client's share of " + std::to_string(share_policy.max_devices) +
                  " devices";
        const std::string bus_id = quoted_client_text(bus_id_of(records[fit.fitting]).text, kBusIdSize);
        const std::string identity = usb_identity_text(0, 0);  // nothing listed yet
        report_client_event(EventId::device_refused, client.address,
                            {who, bus_id, identity, "at the announcement", why,
                             connection_channel_text(share ? share->channel().get() : nullptr)});
        if (g_device_refusals.admit(client.address))
            log_report("ERR", "run_intake", __LINE__, "device refused at the announcement: client %s, bus %s, %s: %s\n",
                       who.c_str(), bus_id.c_str(), identity.c_str(), why.c_str());
    }
    connection_.share = share;
    for (size_t i = 0; i < fit.fitting; ++i)
        if (!empty_bus_id(records[i])) import_announced_device(&records[i], s, client);
    connection_.share.reset();
    connection_.client = ClientAddress();
    connection_.owner = DeviceShareOwner();
    connection_.policy_generation = 0;
    return fit.why == NoFit::none && !refused_empty;
}

int KestroBase::read_announcement(const ClientConnection& s, std::vector<AnnouncementRecord>* records) {
    uint32_t count = 0;
    int header = read_announcement_header(s, &count);
    if (header != 0) return header;
    if (count > kMaxAnnouncementRecords) return -1;
    records->resize(count);
    if (count != 0 && xmit_receive(s, records->data(), count * sizeof(AnnouncementRecord)) < 0) return 65;
    return 0;
}

bool KestroBase::may_replace(const CUImportedDeviceBase& device, const ClientAddress& client) {
    return device.client().address == client.address || device.connection_ended();
}

KestroBase::RecordsFit KestroBase::records_that_fit(const std::vector<AnnouncementRecord>& records,
                                                    const ClientAddress& client, const DeviceShareOwner& owner,
                                                    uint32_t share) {
    remove_finished_devices();
    std::lock_guard<std::mutex> guard(registry_lock_);
    // The registry as it will be after each record: its live devices, in
    // order, with whether this client may replace each, whether it counts
    // against the client's share, and the device itself (null for a record
    // of this announcement). A record takes the place of the first one it may
    // replace whose identifier it matches, or a new place while there is one;
    // a record this announcement made is the client's own.
    struct Live {
        const AnnouncementRecord* record;
        bool replaceable;
        bool own;
        const CUImportedDeviceBase* device;
    };
    std::list<Live> live;
    size_t own = 0;
    for (const CUImportedDeviceBase* device : devices_) {
        const bool of_client = device->share_owner() == owner;
        live.push_back(Live{&device->announcement(), may_replace(*device, client), of_client, device});
        own += of_client ? 1 : 0;
    }
    // A client that holds none makes room, when every place is taken, as a
    // newcomer does in the intake: the device that has waited longest without
    // being plugged in goes. A crowd whose devices never get plugged in thus
    // keeps nobody out, while a device plugged in is never pushed out.
    const bool may_make_room = own == 0;
    std::vector<const CUImportedDeviceBase*> making_room;
    const auto longest_waiting = [&live] {
        auto it = live.begin();
        while (it != live.end() && (it->device == nullptr || it->device->plugged_in())) ++it;
        return it;
    };
    for (size_t i = 0; i < records.size(); ++i) {
        if (empty_bus_id(records[i])) continue;  // refused: it takes no place
        const BusIdText bus_id = bus_id_of(records[i]);
        auto replaced = live.begin();
        while (replaced != live.end() && !(replaced->replaceable && compare_bus_id_of(*replaced->record, bus_id.text) == 0))
            ++replaced;
        // Replacing one of its own devices keeps the client's count; anything else adds to it.
        const bool adds_to_share = replaced == live.end() || !replaced->own;
        if (share == 0 || (adds_to_share && own >= share)) return RecordsFit{i, NoFit::share, making_room};
        if (replaced != live.end()) {
            own -= replaced->own ? 1 : 0;
            live.erase(replaced);
        } else if (live.size() >= kMaxLiveDevices) {
            const auto waiting = may_make_room ? longest_waiting() : live.end();
            if (waiting == live.end()) return RecordsFit{i, NoFit::room, making_room};
            making_room.push_back(waiting->device);
            live.erase(waiting);
        }
        live.push_back(Live{&records[i], true, true, nullptr});
        ++own;
    }
    return RecordsFit{records.size(), NoFit::none, making_room};
}

void KestroBase::make_room(const std::vector<const CUImportedDeviceBase*>& devices) {
    for (const CUImportedDeviceBase* leaving : devices) {
        CUImportedDeviceBase* found = nullptr;
        {
            std::lock_guard<std::mutex> guard(registry_lock_);
            for (auto it = devices_.begin(); it != devices_.end(); ++it) {
                if (*it != leaving) continue;
                found = *it;
                devices_.erase(it);
                break;
            }
        }
        if (found == nullptr) continue;
        const BusIdText bus_id = bus_id_of(found->announcement());
        const ClientAddress& client = found->client();
        if (g_devices_making_room.admit(client.address))
            log_report("WRN", "run_intake", __LINE__,
                       "device %s of client %s made room for a newcomer: it was never plugged in\n",
                       quoted_client_text(bus_id.text, kBusIdSize).c_str(),
                       ipv4_endpoint_text(client.address, client.port).c_str());
        found->note_stop(DeviceEnd::refused);
        delete found;  // stops its worker and waits for it (bounded)
    }
}

int KestroBase::read_announcement_header(const ClientConnection& s, uint32_t* count) {
    uint16_t code = kOpAnnouncement;
    *count = 0;
    if (op_common_receive(s, &code) != 0) return -1;
    if (xmit_receive(s, count, sizeof *count) < 0) return 65;
    correct_endian_u32(kToHost, count);
    return 0;
}

void KestroBase::import_announced_device(const AnnouncementRecord* record, SOCKET s, const ClientAddress& client) {
    BusIdText bus_id = bus_id_of(*record);
    remove_device(bus_id.text, client);
    connection_.socket = s;
    connection_.client = client;
    CUImportedDeviceBase* device = new CURDPImportedDevice(record, &connection_);
    if (device->start() != 0)
        delete device;
    else
        add_device(device);
}

void KestroBase::remove_device(const char* bus_id, const ClientAddress& client) {
    CUImportedDeviceBase* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if (may_replace(**it, client) && (*it)->compare_bus_id(bus_id) == 0) {
                found = *it;
                devices_.erase(it);
                break;
            }
        }
    }
    if (found != nullptr) found->note_stop(DeviceEnd::replaced);
    delete found;  // stops its worker and waits for it (bounded)
}

void KestroBase::remove_finished_devices() {
    std::list<CUImportedDeviceBase*> finished;
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        for (auto it = devices_.begin(); it != devices_.end();) {
            if ((*it)->finished()) {
                finished.push_back(*it);
                it = devices_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (CUImportedDeviceBase* device : finished) delete device;  // nothing left to wait for
}

int KestroBase::add_device(CUImportedDeviceBase* device) {
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        if (!closing_) {
            devices_.push_back(device);
            return 0;
        }
    }
    delete device;  // the listener is going away: the device goes with it
    return 0;
}

KestroBase::~KestroBase() {
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        closing_ = 1;
    }
    for (;;) {
        CUImportedDeviceBase* device;
        {
            std::lock_guard<std::mutex> guard(registry_lock_);
            if (devices_.empty()) break;
            device = devices_.back();
            devices_.pop_back();
        }
        delete device;  // stops its worker and waits for it (bounded)
    }
    // Intakes blocked on silent clients are woken by ending their connections;
    // each intake, which owns its connection, closes it. No reader starts from
    // now on, and an accept thread waiting for room for one goes on to its end.
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        for (const auto& connection : connections_in_intake_) connection->interrupt();
    }
    {
        std::lock_guard<std::mutex> guard(readers_lock_);
        for (const auto& reader : readers_) end_reader_locked(reader.first);
        readers_done_.notify_all();
    }
    // The accept thread leaves its loop as soon as it sees `closing_`; wait for
    // it so that it never runs on a released listener. The listening socket is
    // closed only then: an accept called on it after its close would reach a
    // value that Windows may have handed to another socket. A blocked accept is
    // woken by a connection of our own, which the intake closes at once.
    SOCKET wake = INVALID_SOCKET;
    if (accept_thread_ != nullptr && listening_socket_ != INVALID_SOCKET) {
        wake = connect_to_own_listener(listening_socket_);
        if (wake == INVALID_SOCKET) {  // no way in: closing it is what wakes the accept
            closesocket(listening_socket_);
            listening_socket_ = INVALID_SOCKET;
        }
    }
    if (accept_thread_ != nullptr) {
        WaitForSingleObject(accept_thread_, INFINITE);
        CloseHandle(accept_thread_);
    }
    // No reader starts once the accept thread has ended; those still running
    // see `closing_` within a wait slice and add no device.
    {
        std::unique_lock<std::mutex> guard(readers_lock_);
        readers_done_.wait(guard, [this] { return crowd_.readers() == 0; });
    }
    if (wake != INVALID_SOCKET) closesocket(wake);
    if (listening_socket_ != INVALID_SOCKET) closesocket(listening_socket_);
    forget_service_credential();  // the channels still open hold their own share of it
    g_kestro_running = 0;
}
