#include "kestro/kestro_base.h"

#include "kestro/accepted_socket.h"
#include "kestro/client_admission.h"
#include "kestro/imported_device.h"
#include "kestro/no_delay.h"
#include "kestro/shared_connection.h"
#include "protocol/peer_wait.h"
#include "protocol/transport.h"
#include "protocol/wire_formats.h"

#include <vector>

std::atomic<int32_t> g_kestro_running{1};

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
            configure_accepted_socket(accepted);
            disable_nagle(accepted);  // a connection without it still works, only slower
            self->accepted_socket_ = accepted;
            self->announcement_intake();
        } else if (WSAGetLastError() != WSAECONNRESET && g_kestro_running.load() != 0 && !self->closing_.load()) {
            Sleep(kAcceptRetryPauseMs);
        }
        // Destruction ends the loop: it sets `closing_` and wakes the accept with a connection of its own.
    }
    return 0;
}

int KestroBase::announcement_intake() {
    remove_finished_devices();
    auto connection = std::make_shared<SharedConnection>(accepted_socket_);  // the intake holds its turn
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        connection_in_intake_ = connection;
    }
    if (closing_) connection->close_now();  // destruction began before it was published
    connection_.share = connection;
    int result;
    {
        PeerStopScope stop_on_destruction(&closing_);
        result = run_intake();
    }
    connection_.share.reset();
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        connection_in_intake_.reset();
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

int KestroBase::run_intake() {
    std::vector<AnnouncementRecord> records;
    {
        // The deadline covers the client's bytes only: the replacements below
        // are the service's own work and may take their time.
        PeerDeadlineScope announcement_deadline(kAnnouncementDeadlineMs);
        const int read = read_announcement(&records);
        if (read != 0) return read;
    }
    const size_t fitting = records_that_fit(records);
    for (size_t i = 0; i < fitting; ++i) import_announced_device(&records[i]);
    return fitting == records.size() ? 0 : -1;
}

int KestroBase::read_announcement(std::vector<AnnouncementRecord>* records) {
    uint32_t count = 0;
    int header = read_announcement_header(&count);
    if (header != 0) return header;
    if (count > kMaxAnnouncementRecords) return -1;
    records->resize(count);
    if (count != 0 && xmit_receive(accepted_socket_, records->data(), count * sizeof(AnnouncementRecord)) < 0)
        return 65;
    return 0;
}

size_t KestroBase::records_that_fit(const std::vector<AnnouncementRecord>& records) {
    remove_finished_devices();
    std::lock_guard<std::mutex> guard(registry_lock_);
    // The registry as it will be after each record: the identifiers of its
    // live devices, in order. A record takes the place of the first one its
    // identifier matches, or a new place while there is one.
    std::list<const AnnouncementRecord*> live;
    for (const CUImportedDeviceBase* device : devices_) live.push_back(&device->announcement());
    for (size_t i = 0; i < records.size(); ++i) {
        const BusIdText bus_id = bus_id_of(records[i]);
        auto replaced = live.begin();
        while (replaced != live.end() && compare_bus_id_of(**replaced, bus_id.text) != 0) ++replaced;
        if (replaced != live.end())
            live.erase(replaced);
        else if (live.size() >= kMaxLiveDevices)
            return i;
        live.push_back(&records[i]);
    }
    return records.size();
}
int KestroBase::read_announcement_header(uint32_t* count) {
    uint16_t code = kOpAnnouncement;
    *count = 0;
    if (op_common_receive(accepted_socket_, &code) != 0) return -1;
    if (xmit_receive(accepted_socket_, count, sizeof *count) < 0) return 65;
    correct_endian_u32(kToHost, count);
    return 0;
}

void KestroBase::import_announced_device(const AnnouncementRecord* record) {
    BusIdText bus_id = bus_id_of(*record);
    remove_device(bus_id.text);
    connection_.socket = accepted_socket_;
    CUImportedDeviceBase* device = new CURDPImportedDevice(record, &connection_);
    if (device->start() != 0)
        delete device;
    else
        add_device(device);
}

void KestroBase::remove_device(const char* bus_id) {
    CUImportedDeviceBase* found = nullptr;
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        for (auto it = devices_.begin(); it != devices_.end(); ++it) {
            if ((*it)->compare_bus_id(bus_id) == 0) {
                found = *it;
                devices_.erase(it);
                break;
            }
        }
    }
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
    // An intake blocked on a silent client is woken by ending its connection;
    // the intake, which owns it, closes it.
    {
        std::lock_guard<std::mutex> guard(registry_lock_);
        if (connection_in_intake_) connection_in_intake_->interrupt();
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
    if (wake != INVALID_SOCKET) closesocket(wake);
    if (listening_socket_ != INVALID_SOCKET) closesocket(listening_socket_);
    g_kestro_running = 0;
}
