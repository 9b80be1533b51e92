// Sockets used as file handles: ReadFile and WriteFile. An overlapped read
// stays outstanding until data arrives, an overlapped write until all of it
// has room in the send buffer (as Windows completes a send). One process-wide
// thread watches every outstanding socket request and completes it.
#include "standin/fakes/controls_state.h"
#include "standin/win32/px.h"
#include "standin/win32/socket_object.h"
#include "standin/fakes/standin_control.h"

#include <list>
#include <thread>
#include <vector>

namespace standin {
namespace {

// Sends from `*sent` on until all is sent (0), no room is left
// (ERROR_IO_PENDING) or the send fails (its error).
DWORD send_what_fits(const SocketObject& socket, const void* buffer, DWORD length, DWORD* sent) {
    const char* position = static_cast<const char*>(buffer);
    while (*sent < length) {
        bool would_block = false;
        long n = px::send_now(socket.fd, position + *sent, length - *sent, &would_block);
        if (would_block) return ERROR_IO_PENDING;
        if (n < 0) return socket.error_of(errno, true);
        *sent += (DWORD)n;
    }
    return 0;
}

struct PendingRequest {
    std::shared_ptr<SocketObject> socket;  // keeps the descriptor open until the request ends
    void* buffer;
    DWORD length;
    OVERLAPPED* overlapped;
    bool send = false;  // a write: `sent` of `length` bytes have gone so far
    DWORD sent = 0;
};

class SocketWatcher {
public:
    static SocketWatcher& instance() {
        static SocketWatcher* watcher = new SocketWatcher;  // runs for the life of the process
        return *watcher;
    }

    void add(PendingRequest read) {
        {
            std::lock_guard<std::mutex> guard(lock_);
            pending_.push_back(std::move(read));
        }
        px::wake(wakeup_);
    }

    // Ends the requests of `socket` that use `overlapped` (all when null), or
    // keeps them outstanding, out of the watcher's reach, while held.
    bool cancel(const SocketObject* socket, OVERLAPPED* overlapped) {
        std::vector<PendingRequest> cancelled;
        {
            std::lock_guard<std::mutex> guard(lock_);
            for (auto it = pending_.begin(); it != pending_.end();) {
                if (it->socket.get() == socket && (overlapped == nullptr || it->overlapped == overlapped)) {
                    cancelled.push_back(std::move(*it));
                    it = pending_.erase(it);
                } else {
                    ++it;
                }
            }
            // Completed under the lock, so the watcher never touches them again.
            for (PendingRequest& read : cancelled) {
                if (hold_)
                    held_.push_back(read);
                else
                    complete_request(read.overlapped, ERROR_OPERATION_ABORTED, 0);
            }
        }
        return !cancelled.empty();
    }

    void hold(bool on) {
        std::vector<PendingRequest> ended;
        std::lock_guard<std::mutex> guard(lock_);
        hold_ = on;
        if (!on) end_held_locked(&ended);
    }

    unsigned held() {
        std::lock_guard<std::mutex> guard(lock_);
        return (unsigned)held_.size();
    }

    void end_held() {
        std::vector<PendingRequest> ended;  // their sockets released after the lock
        std::lock_guard<std::mutex> guard(lock_);
        end_held_locked(&ended);
    }

private:
    SocketWatcher() : wakeup_(px::make_wakeup()) { std::thread([this] { run(); }).detach(); }

    void run() {
        std::vector<int> fds;
        for (;;) {
            fds.assign(1, wakeup_);
            std::unique_ptr<bool[]> for_send;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (const PendingRequest& read : pending_) fds.push_back(read.socket->fd);
                for_send.reset(new bool[fds.size()]());
                size_t i = 1;
                for (const PendingRequest& read : pending_) for_send[i++] = read.send;
            }
            std::unique_ptr<bool[]> flags(new bool[fds.size()]());
            if (px::poll_any(fds.data(), for_send.get(), fds.size(), flags.get(), -1) < 0) continue;
            if (flags[0]) px::drain_wakeup(wakeup_);
            std::vector<PendingRequest> finished;
            {
                std::lock_guard<std::mutex> guard(lock_);
                for (auto it = pending_.begin(); it != pending_.end();) {
                    if (try_complete(*it)) {
                        finished.push_back(std::move(*it));  // released outside the lock
                        it = pending_.erase(it);
                    } else {
                        ++it;
                    }
                }
            }
        }
    }

    // Reads what is there into the request's buffer, or sends what has room,
    // and completes it; false while it must wait on. Runs under the lock.
    static bool try_complete(PendingRequest& read) {
        if (read.socket->closed) {
            complete_request(read.overlapped, ERROR_OPERATION_ABORTED, 0);
            return true;
        }
        if (const DWORD refused = read.socket->refused_error()) {
            complete_request(read.overlapped, refused, 0);
            return true;
        }
        bool would_block = false;
        if (read.send) {
            DWORD error = send_what_fits(*read.socket, read.buffer, read.length, &read.sent);
            if (error == ERROR_IO_PENDING) return false;
            complete_request(read.overlapped, error, read.sent);
            return true;
        }
        long n = px::recv_now(read.socket->fd, read.buffer, read.length, &would_block);
        if (would_block) return false;
        if (n < 0)
            complete_request(read.overlapped, read.socket->error_of(errno, false), 0);
        else if (n == 0 && read.length > 0 && read.socket->end_of_stream_error() != 0)
            complete_request(read.overlapped, read.socket->end_of_stream_error(), 0);
        else
            complete_request(read.overlapped, 0, (DWORD)n);
        return true;
    }

    void end_held_locked(std::vector<PendingRequest>* ended) {
        for (PendingRequest& read : held_) {
            complete_request(read.overlapped, ERROR_OPERATION_ABORTED, 0);
            ended->push_back(std::move(read));
        }
        held_.clear();
    }

    std::mutex lock_;
    std::list<PendingRequest> pending_;
    bool hold_ = false;
    std::list<PendingRequest> held_;  // cancelled, not yet ended
    const int wakeup_;
};

}  // namespace

DWORD SocketObject::error_of(int errno_value, bool) const { return (DWORD)px::wsa_error(errno_value); }

BOOL SocketObject::read(void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (scripted_empty_socket_read()) return complete_at_once(overlapped, 0, 0, done);
    if (const DWORD refused = refused_error()) return complete_at_once(overlapped, refused, 0, done);
    const DWORD at_end = length > 0 ? end_of_stream_error() : 0;
    if (overlapped == nullptr) {
        long n = px::recv(fd, buffer, length);
        if (n < 0) {
            set_error(closed ? (DWORD)WSAEINTR : error_of(errno, false));
            return FALSE;
        }
        if (n == 0 && at_end != 0) {
            set_error(at_end);
            return FALSE;
        }
        if (done) *done = (DWORD)n;
        return TRUE;
    }
    bool would_block = false;
    long n = px::recv_now(fd, buffer, length, &would_block);
    if (!would_block || length == 0) {
        // At once: data, the peer's end (0 bytes) or a failure.
        if (n < 0) return complete_at_once(overlapped, error_of(errno, false), 0, done);
        return complete_at_once(overlapped, n == 0 ? at_end : 0, (DWORD)n, done);
    }
    auto self = std::static_pointer_cast<SocketObject>(shared_from_this());
    if (closed) return complete_at_once(overlapped, ERROR_OPERATION_ABORTED, 0, done);
    SocketWatcher::instance().add(PendingRequest{self, buffer, length, overlapped});
    set_error(ERROR_IO_PENDING);
    return FALSE;
}

BOOL SocketObject::write(const void* buffer, DWORD length, DWORD* done, OVERLAPPED* overlapped) {
    if (const DWORD refused = refused_error()) return complete_at_once(overlapped, refused, 0, done);
    if (overlapped != nullptr) {
        DWORD sent = 0;
        DWORD error = closed ? (DWORD)ERROR_OPERATION_ABORTED : send_what_fits(*this, buffer, length, &sent);
        if (error != ERROR_IO_PENDING) return complete_at_once(overlapped, error, sent, done);
        auto self = std::static_pointer_cast<SocketObject>(shared_from_this());
        SocketWatcher::instance().add(PendingRequest{self, const_cast<void*>(buffer), length, overlapped, true, sent});
        set_error(ERROR_IO_PENDING);
        return FALSE;
    }
    // Without an OVERLAPPED: sent before returning.
    const char* position = static_cast<const char*>(buffer);
    DWORD sent = 0;
    while (sent < length) {
        long n = px::send(fd, position + sent, length - sent);
        if (n < 0) return complete_at_once(overlapped, error_of(errno, true), sent, done);
        sent += (DWORD)n;
    }
    return complete_at_once(overlapped, 0, sent, done);
}

bool SocketObject::cancel(OVERLAPPED* overlapped) { return SocketWatcher::instance().cancel(this, overlapped); }

void hold_socket_cancellations(bool hold) { SocketWatcher::instance().hold(hold); }
unsigned held_socket_reads() { return SocketWatcher::instance().held(); }
void end_held_socket_reads() { SocketWatcher::instance().end_held(); }

}  // namespace standin
