// One accepted connection, shared by the announcement intake that reads it and
// by every device announced on it.
//
// The stream has room for one conversation at a time, so its users take turns:
// the intake holds the turn while it reads the announcement, then each device's
// session in the order the devices were announced. A session hands the
// connection on only when it left the stream where the next one can start: the
// client's device list read to its end without the device in it. Any other end
// (a relay ran, an exchange broke off, an import the service could not plug in)
// leaves the client somewhere the next session cannot know, so the connection is
// closed and the devices still waiting give up. When the last device is done
// with a connection that is still open, it is closed, so a client never waits
// for an answer that cannot come.
#pragma once

#include "platform/win32.h"
#include "protocol/transport/client_connection.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>

class SharedConnection {
public:
    using Ticket = uint64_t;

    // Starts with one user, the intake that accepted the connection, which
    // holds the turn until it calls end_turn.
    explicit SharedConnection(SOCKET s);
    SharedConnection(const SharedConnection&) = delete;
    SharedConnection& operator=(const SharedConnection&) = delete;

    SOCKET socket() const { return socket_; }
    // The connection as its users read and write it: secured once the intake
    // set the channel of its handshake, before any device joined (it never
    // changes after), plain otherwise. The devices hand the channel on with
    // the bytes it holds as they take turns.
    void set_channel(std::shared_ptr<SecureChannel> channel) { channel_ = std::move(channel); }
    ClientConnection connection() const { return ClientConnection(socket_, channel_); }
    const std::shared_ptr<SecureChannel>& channel() const { return channel_; }

    // A device joins before its worker starts and gets its place in the queue:
    // devices take their turns in the order they joined.
    Ticket join();
    // Waits until the turn of `ticket` comes. False when the connection was
    // closed meanwhile, or when *stop_flag (looked at every 100 ms) became
    // non-zero; the ticket has then left the queue.
    bool take_turn(Ticket ticket, const std::atomic<int32_t>* stop_flag);
    // A device's stop flag was set: its wait for a turn ends now rather than
    // at its next look at the flag.
    void stop_flag_set();
    void end_turn();

    // A device leaves when its worker ends (or could not start). The last user
    // to leave closes the connection if a device ever joined and it is still
    // open. A connection on which no device was created stays open, as the
    // client left it.
    void leave(Ticket ticket);
    // The intake's own leaving.
    void release_intake();

    // Whether a device was ever created on the connection.
    bool device_joined();
    // Whether the connection was closed or ended for its users: nobody
    // converses on it any more.
    bool ended();

    // The relay closed the socket itself: nobody may use it again.
    void mark_closed();
    // Closes the socket now (it is not used again); wakes a reader blocked on it
    // and the devices waiting for their turn, which give up. Only the user that
    // holds the turn (or the last one) may call it: another thread's reader
    // would reach a closed value, which Windows may have handed out again.
    void close_now();
    // From another thread: ends the connection for its users without closing
    // it (both directions shut down, so a reader blocked on it wakes with an
    // error, and the devices waiting for their turn give up). Its users still
    // close it as usual.
    void interrupt();

private:
    void release_user_locked(bool* close);

    const SOCKET socket_;
    std::shared_ptr<SecureChannel> channel_;
    std::mutex lock_;
    std::condition_variable turn_free_;
    bool turn_taken_ = true;  // by the intake
    bool closed_ = false;
    bool interrupted_ = false;
    bool device_joined_ = false;
    int users_ = 1;
    Ticket next_ticket_ = 1;
    std::set<Ticket> waiting_;  // devices that have not had their turn yet
};
