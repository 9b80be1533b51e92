// What the fuzz targets share: the stand-in put back to its defaults for each
// run, a client end that sends the input the way TCP may deliver it, and the
// check that a run leaves no handle open and no thread running.
#pragma once

#include "standin/fakes/standin_control.h"
#include "platform/win32.h"
#include "peers/scripted_client.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace fuzzing {

// The bus identifier the import session is given: the one its seeds list.
constexpr const char* kSessionBusId = "3-2";

// How the client's bytes reach the service. The input starts with a split
// table: byte 0 holds the number of cut lengths that follow (its low 3 bits),
// each cut length is one byte, and the rest of the input is the stream. The
// stream goes out as one piece per cut length, then the remainder as one piece.
// A cut length of 0 is no piece: it makes the next socket read of the service
// end with 0 bytes, as a read once the peer has closed its side.
struct Delivery {
    struct Piece {
        std::string bytes;
        bool empty_read = false;
    };
    std::vector<Piece> pieces;
    std::string stream;  // every byte of the pieces, in order
    bool keep_open = false;  // the client never ends its sending side
};
Delivery split_input(const uint8_t* data, size_t size);

// The PDUs a driver returns, one per read: each is a 2-byte length (big-endian)
// and that many bytes, the last one cut short where the input ends.
std::vector<std::string> split_driver_reads(const uint8_t* data, size_t size);

// A scripted driver of its own for one run (nothing a run leaves in it reaches
// the next), with the path that opens it and, when asked, a handle opened on it
// as open_driver opens one (the run aborts when it cannot be opened).
struct RunDriver {
    explicit RunDriver(const char* target, bool open_handle);
    ~RunDriver();  // closes the handle
    RunDriver(const RunDriver&) = delete;
    RunDriver& operator=(const RunDriver&) = delete;

    const std::string path;
    standin::ScriptedDriver driver;
    HANDLE handle = INVALID_HANDLE_VALUE;
};

// Puts the stand-in back to its defaults; starts Windows Sockets once per process.
void begin_run();

// Counts what a run must give back: kernel handles of the stand-in and threads
// of the process. check() aborts the process when the run kept any (threads
// get a moment to end after their last call), or when it made a call on a
// handle or socket value that was not open.
class LeakCheck {
public:
    LeakCheck();
    void check() const;

private:
    size_t handles_;
    size_t threads_;
};

// The client's end of a real loopback connection: sends the pieces from a
// thread of its own, each once the service has read everything sent before it
// (so each piece reaches it as a read of its own), then ends its sending side.
// It keeps receiving what the service sends until the service closes. A
// silent peer sends nothing and keeps its side open.
class ClientPeer {
public:
    explicit ClientPeer(Delivery delivery);
    static Delivery silent() { return Delivery{{}, {}, true}; }
    ~ClientPeer();  // finish() if not done yet
    ClientPeer(const ClientPeer&) = delete;
    ClientPeer& operator=(const ClientPeer&) = delete;

    bool ok() const { return pair_.ok(); }
    SOCKET service_end() const { return pair_.local(); }
    void start();
    // The service is done with the connection: stops pacing the pieces,
    // closes the service's end if it is still open and joins the threads.
    void finish();
    // What the service sent, complete once finish() returned.
    const std::string& received() const { return received_; }

private:
    void send_pieces();
    void receive();

    Delivery delivery_;
    peers::SocketPair pair_;
    std::atomic<bool> service_done_{false};
    std::thread sender_;
    std::thread receiver_;
    std::string received_;
};

}  // namespace fuzzing
