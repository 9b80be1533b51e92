#include "kestro/kestro_base.h"

#include "kestro/accepted_socket.h"
#include "kestro/client_admission.h"
#include "kestro/imported_device.h"
#include "kestro/no_delay.h"
#include "kestro/shared_connection.h"
#include "log/address_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "protocol/peer_wait.h"
#include "protocol/transport.h"
#include "protocol/wire_formats.h"

#include <vector>

std::atomic<int32_t> g_kestro_running{1};

namespace {

// What a reader thread is started with; the thread owns it.
struct ReaderStart {
    KestroBase* listener;
    SOCKET s;
    ClientAddress client;
};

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
        SOCKET accepted = accept(self->listening_socket_, reinterpret_cast<struct sockaddr*>(&clientAddr), &cliAddrLen);
        if (static_cast<int32_t>(accepted) > 0 && self->closing_.load()) {
            closesocket(accepted);  // destruction's own wake-up, or a client too late to be served
        } else if (static_cast<int32_t>(accepted) > 0 && !client_admitted(&clientAddr, cliAddrLen)) {
            closesocket(accepted);  // outside the administrator's AllowedClients: nothing is read
        } else if (static_cast<int32_t>(accepted) > 0) {
            ClientAddress client;
            client.address = ntohl(clientAddr.sin_addr.s_addr);
            client.port = ntohs(clientAddr.sin_port);
            // Nothing here waits on the client: its reader does. Over a bound,
            // the newest connection goes, unread.
            if (!self->start_reader(accepted, client)) closesocket(accepted);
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

bool KestroBase::start_reader(SOCKET s, const ClientAddress& client) {
    std::lock_guard<std::mutex> guard(readers_lock_);
    if (readers_ >= kMaxAnnouncementsInReading) return false;
    uint32_t& of_client = readers_per_client_[client.address];
    if (of_client >= kMaxAnnouncementsInReadingPerClient) return false;
    configure_accepted_socket(s);
    disable_nagle(s);  // a connection without it still works, only slower
    accepted_socket_ = s;
    auto* start = new ReaderStart{this, s, client};
    DWORD dwThreadId = 0;
    HANDLE thread = CreateThread(nullptr, 0, &KestroBase::reader_routine, start, 0, &dwThreadId);
    if (thread == nullptr) {
        delete start;
        if (of_client == 0) readers_per_client_.erase(client.address);
        return false;
    }
    CloseHandle(thread);  // destruction waits for the count, not the handle
    ++readers_;
    ++of_client;
    return true;
}

DWORD WINAPI KestroBase::reader_routine(LPVOID parameter) {
    std::unique_ptr<ReaderStart> start(static_cast<ReaderStart*>(parameter));
    KestroBase* self = start->listener;
    self->announcement_intake(start->s, start->client);
    std::lock_guard<std::mutex> guard(self->readers_lock_);
    --self->readers_;
    auto of_client = self->readers_per_client_.find(start->client.address);
    if (of_client != self->readers_per_client_.end() && --of_client->second == 0)
        self->readers_per_client_.erase(of_client);
    // Under the lock: destruction cannot see the count reach zero, and release
    // the listener, before this notification is done.
    self->readers_done_.notify_all();
    return 0;
}

size_t KestroBase::readers_in_flight() const {
    std::lock_guard<std::mutex> guard(readers_lock_);
    return readers_;
}

int KestroBase::announcement_intake(SOCKET s, const ClientAddress& client) {
    auto connection = std::make_shared<SharedConnection>(s);  // the intake holds its turn
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        connections_in_intake_.insert(connection);
    }
    if (closing_) connection->close_now();  // destruction began before it was published
    int result;
    {
        PeerStopScope stop_on_destruction(&closing_);
        result = run_intake(s, client, connection);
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

int KestroBase::run_intake(SOCKET s, const ClientAddress& client, const std::shared_ptr<SharedConnection>& share) {
    std::vector<AnnouncementRecord> records;
    {
        // The deadline covers the client's bytes only: the replacements below
        // are the service's own work and may take their time.
        PeerDeadlineScope announcement_deadline(kAnnouncementDeadlineMs);
        const int read = read_announcement(s, &records);
        if (read != 0) return read;
    }
    std::lock_guard<std::mutex> applying(apply_lock_);
    if (closing_) return -1;  // the listener is going away: no device joins
    bool refused_empty = false;
    for (const AnnouncementRecord& record : records) refused_empty = refused_empty || empty_bus_id(record);
    if (refused_empty) {  // once per announcement, however many such records it holds
        const std::string who = ipv4_endpoint_text(client.address, client.port);
        if (announcement_refusals().admit(client.address))
            log_report("ERR", "run_intake", __LINE__, "announcement refused: client %s, %s\n", who.c_str(),
                       "an empty bus identifier");
        report_client_event(EventId::client_refused, client.address, {who, "an announcement with an empty bus identifier"});
    }
    const size_t fitting = records_that_fit(records, client);
    connection_.share = share;
    for (size_t i = 0; i < fitting; ++i)
        if (!empty_bus_id(records[i])) import_announced_device(&records[i], s, client);
    connection_.share.reset();
    connection_.client = ClientAddress();
    return fitting == records.size() && !refused_empty ? 0 : -1;
}

int KestroBase::read_announcement(SOCKET s, std::vector<AnnouncementRecord>* records) {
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

size_t KestroBase::records_that_fit(const std::vector<AnnouncementRecord>& records, const ClientAddress& client) {
    remove_finished_devices();
    std::lock_guard<std::mutex> guard(registry_lock_);
    // The registry as it will be after each record: its live devices, in
    // order, with whether this client may replace each. A record takes the
    // place of the first one it may replace whose identifier it matches, or a
    // new place while there is one; a record this announcement made is the
    // client's own.
    struct Live {
        const AnnouncementRecord* record;
        bool replaceable;
    };
    std::list<Live> live;
    for (const CUImportedDeviceBase* device : devices_)
        live.push_back(Live{&device->announcement(), may_replace(*device, client)});
    for (size_t i = 0; i < records.size(); ++i) {
        if (empty_bus_id(records[i])) continue;  // refused: it takes no place
        const BusIdText bus_id = bus_id_of(records[i]);
        auto replaced = live.begin();
        while (replaced != live.end() && !(replaced->replaceable && compare_bus_id_of(*replaced->record, bus_id.text) == 0))
            ++replaced;
        if (replaced != live.end())
            live.erase(replaced);
        else if (live.size() >= kMaxLiveDevices)
            return i;
        live.push_back(Live{&records[i], true});
    }
    return records.size();
}

int KestroBase::read_announcement_header(SOCKET s, uint32_t* count) {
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
    // each intake, which owns its connection, closes it.
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        for (const auto& connection : connections_in_intake_) connection->interrupt();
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
        readers_done_.wait(guard, [this] { return readers_ == 0; });
    }
    if (wake != INVALID_SOCKET) closesocket(wake);
    if (listening_socket_ != INVALID_SOCKET) closesocket(listening_socket_);
    g_kestro_running = 0;
}
