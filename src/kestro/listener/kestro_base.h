// The listener: a TCP port on every IPv4 interface (the service's is 9527),
// an accept thread that hands each connection to a reader thread of its own,
// and the registry of imported devices.
#pragma once

#include "kestro/listener/connection_record.h"
#include "kestro/listener/imported_device_base.h"
#include "admission/intake_crowd.h"
#include "platform/win32.h"
#include "protocol/transport/client_connection.h"
#include "policy/policy_values.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

// Shared by every listener: non-zero while accept loops go on.
extern std::atomic<int32_t> g_kestro_running;

// The whole announcement must arrive within this time from the accept. A client
// sends it as soon as it is connected (a few dozen bytes); the bound leaves room
// for a couple of lost segments on a slow link, and is how long a silent
// connection holds its reader.
constexpr DWORD kAnnouncementDeadlineMs = 5000;
// Announcements are read beside each other, each on a thread of its own, so
// that no client waits for another's bytes; how many, and which connection
// makes room for a newcomer: admission/intake_crowd.h.
// The driver numbers its ports with a signed 8-bit value, so no more than 127
// devices can be plugged in at once: the registry holds no more live devices
// than that, and no announcement may name more.
constexpr uint32_t kMaxLiveDevices = 127;
constexpr uint32_t kMaxAnnouncementRecords = kMaxLiveDevices;
static_assert(kMaxDevicesPerClientHighest == kMaxLiveDevices, "a client's share is at most every device");
// Pause after a failed accept (out of buffers or handles), so that a lasting
// failure does not spin; a connection reset before its accept is no such failure.
constexpr DWORD kAcceptRetryPauseMs = 100;

class KestroBase {
public:
    explicit KestroBase(const ConnectionRecord* connection);
    // Stops and deletes every registered device (most recent first), closes the
    // listening socket, clears the running flag and waits for the accept thread
    // to end, so that no thread touches the listener once this has returned.
    virtual ~KestroBase();
    KestroBase(const KestroBase&) = delete;
    KestroBase& operator=(const KestroBase&) = delete;

    virtual int listen() = 0;  // 0: listening; -1: failure
    // -1 when listen fails; otherwise the accept thread's handle (null when
    // the thread could not be created). The listener keeps the handle.
    virtual intptr_t start();
    // The port the listening socket is bound to (the one the system chose when
    // asked for port 0); 0 while no listening socket is open.
    unsigned short listening_port() const;
    // The registered devices whose worker has not ended, as a policy change
    // judges them; taken under the registry's lock, held past it.
    std::vector<LiveDevice> live_devices();

protected:
    static DWORD WINAPI accept_loop(LPVOID listener);

    // The announcement intake, run on a reader thread for each connection.
    // It reads the whole announcement (within kAnnouncementDeadlineMs of its
    // start) before it touches any device, then, one announcement at a time
    // over the whole listener, imports the records in order,
    // as many from the first as fit the limits: the client's devices take
    // turns on the connection in record order, so the devices that join are
    // the first ones it announced. 0 every record imported; -1 header missing
    // or not valid, or the announcement refused in whole or in part (more
    // records than allowed, more devices than the client's share
    // (MaxDevicesPerClient), no room for another live device: one log line and
    // one event for the records refused); 65 the count or a record was not
    // received (also when the announcement missed its deadline or the
    // connection had to make room for a newcomer: no device is then touched).
    // A connection on which no device was created is closed.
    //
    // A record replaces only a device of its own client (the same IPv4
    // address) or one whose connection has ended: no client can unplug
    // another's devices. A record with an empty bus identifier, which would
    // match every device, is refused (one log line) and the others go on.
    int announcement_intake(SOCKET s, const ClientAddress& client);
    // The same on accepted_socket_, the client taken from its peer.
    int announcement_intake();
    int read_announcement_header(const ClientConnection& connection, uint32_t* count);
    // Header, count and every record; 0, -1 or 65 as for the intake.
    int read_announcement(const ClientConnection& connection, std::vector<AnnouncementRecord>* records);
    void import_announced_device(const AnnouncementRecord* record, SOCKET s, const ClientAddress& client);
    // Deletes the first registered device that `client` may replace and whose
    // bus identifier begins with `bus_id`.
    void remove_device(const char* bus_id, const ClientAddress& client);
    int add_device(CUImportedDeviceBase* device);
    // Deletes the devices whose worker has ended: their session is over.
    void remove_finished_devices();
    // How many records, from the first, can be imported without more than
    // `share` registered devices of `owner` (the client's certificate, or its
    // address: DeviceShareOwner) nor more than kMaxLiveDevices live devices,
    // each replacing the device it matches; and why the next one cannot. A
    // record with an empty bus identifier takes no place. When every place is
    // taken and `owner` holds no device, each record makes room: the device
    // that has waited longest without being plugged in goes (making_room, in
    // order), and only when none is left does room run out.
    enum class NoFit { none, share, room };
    struct RecordsFit {
        size_t fitting;
        NoFit why;
        std::vector<const CUImportedDeviceBase*> making_room;
    };
    RecordsFit records_that_fit(const std::vector<AnnouncementRecord>& records, const ClientAddress& client,
                                const DeviceShareOwner& owner, uint32_t share);
    // Stops and deletes the devices that make room (those still registered),
    // one log line each (throttled per client address).
    void make_room(const std::vector<const CUImportedDeviceBase*>& devices);
    // Whether an announcement from `client` may replace `device`.
    static bool may_replace(const CUImportedDeviceBase& device, const ClientAddress& client);

    std::list<CUImportedDeviceBase*> devices_;
    ConnectionRecord connection_;
    SOCKET accepted_socket_ = INVALID_SOCKET;
    SOCKET listening_socket_ = INVALID_SOCKET;

    // Guards the registry against the readers while destruction drains it.
    mutable std::mutex registry_lock_;
    // How many announcements are being read (or applied) on reader threads;
    // readers that had to make room for a newcomer and are still ending are
    // not among them.
    size_t readers_in_flight() const;
    // Every reader thread, those still ending included.
    size_t intake_readers() const;

private:
    HANDLE accept_thread_ = nullptr;
    // Non-zero once destruction began; it also ends the intake's waits.
    std::atomic<int32_t> closing_{0};
    // The connections in an intake, so that destruction can wake their readers.
    std::set<std::shared_ptr<SharedConnection>> connections_in_intake_;
    // One announcement's registry changes at a time, in the order the
    // announcements were read whole.
    std::mutex apply_lock_;
    // The intake on `connection`, whose waits end when *stop becomes non-zero;
    // `place` is its place in the crowd (kNoPlace: it has none).
    // `policy_generation` is the count of policy changes seen before the
    // connection's admission read the policy (policy_changes_seen()).
    int intake_on_connection(const std::shared_ptr<SharedConnection>& connection, const ClientAddress& client,
                             const std::atomic<int32_t>* stop, IntakeCrowd::Place place, uint64_t policy_generation);
    int run_intake(SOCKET s, const ClientAddress& client, const std::shared_ptr<SharedConnection>& share,
                   IntakeCrowd::Place place, uint64_t policy_generation);
    // Imports the records that fit and refuses the others (one log line and
    // one event); whether every record was imported.
    bool apply_announcement(const std::vector<AnnouncementRecord>& records, SOCKET s, const ClientAddress& client,
                            const std::shared_ptr<SharedConnection>& share);

    // The reader threads, their places in the crowd, and awaited by
    // destruction. A reader holds its place until its intake has returned.
    struct IntakeReader {
        std::shared_ptr<SharedConnection> connection;
        std::atomic<int32_t> stop{0};  // asked to end: evicted, or the listener is going away
    };
    struct ReaderStart;  // what a reader thread is started with
    mutable std::mutex readers_lock_;
    std::condition_variable readers_done_;  // a reader ended: room for another, or destruction may go on
    IntakeCrowd crowd_;
    std::map<IntakeCrowd::Place, std::shared_ptr<IntakeReader>> readers_;
    // Waits until one more reader may start; false once destruction began.
    bool wait_for_reader_room();
    // False when no place can be made or no thread can be made: the caller
    // closes the connection. A connection that had to make room is ended
    // from here and closed by its own reader.
    bool start_reader(SOCKET s, const ClientAddress& client, uint64_t policy_generation);
    static DWORD WINAPI reader_routine(LPVOID context);
    // Whether the reader of `place` may go on and apply its announcement.
    bool announcement_read_whole(IntakeCrowd::Place place);
    // Ends the connection of the reader of `place` from outside; its reader
    // closes it. readers_lock_ is held.
    void end_reader_locked(IntakeCrowd::Place place);
    // A connection to the listening socket from this process (loopback for a
    // socket bound to every interface), or INVALID_SOCKET.
    static SOCKET connect_to_own_listener(SOCKET listening);
};
