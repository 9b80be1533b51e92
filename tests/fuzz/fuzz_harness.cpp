/*
 * Holds the shared fuzz helpers: splitting an input into socket pieces or driver reads, a driver
 * per run, once-per-process setup, the leak check, and a loopback client peer. A run calls
 * begin_run, then builds a LeakCheck so its baseline counts come after the reset, does its work,
 * and calls check() last. ClientPeer runs two threads: start() launches the sender and receiver,
 * and finish() must join both before received() is read.
 */
#include "fuzz/fuzz_harness.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace fuzzing {
namespace {

// Used as a mask on byte 0, so at most 7 cut lengths are read.
constexpr unsigned kMaxCuts = 7;
// A thread that made its last call is given this long to be gone, with what it holds.
constexpr auto kThreadEndGrace = std::chrono::seconds(5);

// Counts one entry per thread; an iterator error stops the count, yielding whatever was counted so
// far.
size_t process_threads() {
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/self/task", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

// The stand-in watches outstanding socket reads with one thread that lives as
// long as the process; it is made here, before any run counts threads.
void start_socket_watcher() {
    peers::SocketPair pair;
    if (!pair.ok()) return;
    HANDLE event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    OVERLAPPED ov{};
    ov.hEvent = event;
    char byte;
    DWORD got = 0;
    HANDLE socket_handle = reinterpret_cast<HANDLE>(pair.local());
    if (!ReadFile(socket_handle, &byte, 1, &got, &ov) && GetLastError() == ERROR_IO_PENDING) {
        CancelIoEx(socket_handle, &ov);
        // Waits (TRUE) until the cancelled read completes, so the stack OVERLAPPED and byte are no
        // longer used after return.
        GetOverlappedResult(socket_handle, &ov, &got, TRUE);
    }
    CloseHandle(event);
}

}  // namespace

Delivery split_input(const uint8_t* data, size_t size) {
    Delivery delivery;
    if (size == 0) return delivery;
    // Capped by the bytes after byte 0. Example: size 5, data {0x0A, 3, 0, 'a', 'b'} gives 2 cuts
    // and stream "ab"; the first cut takes both bytes, the loop stops, and the 0 cut adds no
    // piece.
    const size_t cuts = std::min<size_t>(data[0] & kMaxCuts, size - 1);
    const uint8_t* lengths = data + 1;
    const char* stream = reinterpret_cast<const char*>(data + 1 + cuts);
    const size_t stream_size = size - 1 - cuts;
    delivery.stream.assign(stream, stream_size);
    size_t at = 0;
    for (size_t i = 0; i < cuts && at < stream_size; ++i) {
        Delivery::Piece piece;
        if (lengths[i] == 0) {
            piece.empty_read = true;
        } else {
            const size_t length = std::min<size_t>(lengths[i], stream_size - at);
            piece.bytes.assign(stream + at, length);
            at += length;
        }
        delivery.pieces.push_back(std::move(piece));
    }
    // Whatever the cuts did not cover goes out as one final ordinary piece.
    if (at < stream_size) delivery.pieces.push_back(Delivery::Piece{delivery.stream.substr(at), false});
    return delivery;
}

std::vector<std::string> split_driver_reads(const uint8_t* data, size_t size) {
    std::vector<std::string> reads;
    size_t at = 0;
    while (size - at >= 2) {
        // Big-endian length clipped to what remains: bytes 0x01 0x00 ask for 256. A single
        // trailing byte fails the loop test and is dropped.
        const size_t length = std::min<size_t>((size_t{data[at]} << 8) | data[at + 1], size - at - 2);
        reads.emplace_back(reinterpret_cast<const char*>(data + at + 2), length);
        at += 2 + length;
    }
    return reads;
}

namespace {
std::string run_driver_path(const char* target) {
    static std::atomic<unsigned> runs{0};
    // The counter gives each run its own path, so nothing from an earlier run's driver is found
    // again.
    return std::string("\\\\?\\") + target + "-driver-" + std::to_string(runs++);
}
}  // namespace

// driver(path) relies on path being declared before driver in the struct.
RunDriver::RunDriver(const char* target, bool open_handle) : path(run_driver_path(target)), driver(path) {
    if (!open_handle) return;
    handle = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_FLAG_OVERLAPPED,
                         nullptr);
    if (handle == INVALID_HANDLE_VALUE) std::abort();
}

RunDriver::~RunDriver() {
    if (handle != INVALID_HANDLE_VALUE) CloseHandle(handle);
}

void begin_run() {
    static const bool started = [] {
        WSADATA data;
        if (WSAStartup(MAKEWORD(2, 2), &data) != 0) {
            std::fprintf(stderr, "fuzz: Windows Sockets did not start\n");
            std::abort();
        }
        start_socket_watcher();
        return true;
    }();
    (void)started;
    standin::reset();
    standin::clear_closed_handle_uses();
}

LeakCheck::LeakCheck() : handles_(standin::open_handle_count()), threads_(process_threads()) {}

void LeakCheck::check() const {
    // A worker that signalled its end still drops what it holds on its way out.
    const auto deadline = std::chrono::steady_clock::now() + kThreadEndGrace;
    size_t handles = standin::open_handle_count();
    size_t threads = process_threads();
    // Polls every 50 microseconds until the counts fall back to the baseline or the grace time
    // ends.
    while ((handles > handles_ || threads > threads_) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(50));
        handles = standin::open_handle_count();
        threads = process_threads();
    }
    if (handles > handles_ || threads > threads_) {
        std::fprintf(stderr, "fuzz: the run left %zu kernel handles open and %zu threads running\n",
                     handles > handles_ ? handles - handles_ : 0, threads > threads_ ? threads - threads_ : 0);
        std::abort();
    }
    // A call on a closed value would reach another object on Windows.
    const std::vector<std::string> closed_uses = standin::closed_handle_uses();
    if (!closed_uses.empty()) {
        std::fprintf(stderr, "fuzz: the run made %zu calls on values that were not open, first %s\n",
                     closed_uses.size(), closed_uses.front().c_str());
        std::abort();
    }
}

ClientPeer::ClientPeer(Delivery delivery) : delivery_(std::move(delivery)) {}

ClientPeer::~ClientPeer() { finish(); }

void ClientPeer::start() {
    sender_ = std::thread([this] { send_pieces(); });
    receiver_ = std::thread([this] { receive(); });
}

void ClientPeer::finish() {
    // Set first, so the sender stops waiting for the service to read and can be joined.
    service_done_ = true;
    if (sender_.joinable()) sender_.join();
    pair_.close_local();  // a service end left open: the receiver sees its end
    if (receiver_.joinable()) receiver_.join();
}

void ClientPeer::send_pieces() {
    for (const Delivery::Piece& piece : delivery_.pieces) {
        // The service has read all before this piece, or is done reading.
        while (!service_done_ && standin::unread_socket_bytes(pair_.local()) > 0) std::this_thread::sleep_for(std::chrono::microseconds(10));
        if (piece.empty_read) {
            standin::empty_socket_reads(1, 1);
            continue;
        }
        if (!peers::send_all(pair_.peer(), piece.bytes)) break;
    }
    // Only a silent peer keeps its sending side open; every other peer signals end of stream.
    if (!delivery_.keep_open) shutdown(pair_.peer(), SD_SEND);
}

void ClientPeer::receive() {
    char buffer[4096];
    for (;;) {
        int n = recv(pair_.peer(), buffer, sizeof buffer, 0);
        // Ends on close (0) or error (negative); received_ holds everything before that.
        if (n <= 0) return;
        received_.append(buffer, (size_t)n);
    }
}

}  // namespace fuzzing
