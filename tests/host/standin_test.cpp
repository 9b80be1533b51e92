// The stand-in keeps the Windows behaviours the service relies on.
#include "host/host_fixture.h"
#include "peers/scripted_client.h"

#include <cstdio>
#include <functional>
#include <thread>

using namespace peers;

namespace {

using StandinSemantics = StandinTest;

// A wait on any of several events picks the lowest signalled index and resets only that auto-reset
// event, leaving the others signalled for later waits.
TEST_F(StandinSemantics, WaitForAnyReportsAndConsumesOnlyTheLowestSignalledEvent) {
    HANDLE events[3];
    for (HANDLE& e : events) e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SetEvent(events[2]);
    SetEvent(events[1]);
    // Index 2 was signalled first, yet index 1 wins: the result goes by position in the array, not
    // by the order of the SetEvent calls.
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 1);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_OBJECT_0 + 2);
    EXPECT_EQ(WaitForMultipleObjects(3, events, FALSE, 0), WAIT_TIMEOUT) << "auto-reset events lost their signal";
    // Created manual-reset and already signalled (TRUE, TRUE), so a successful wait leaves the
    // signal in place.
    HANDLE manual = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual-reset event keeps it";
    for (HANDLE e : events) CloseHandle(e);
    CloseHandle(manual);
}

// Two CreateEventA calls with one name give two handles to one event; the second still returns a
// handle but sets ERROR_ALREADY_EXISTS.
TEST_F(StandinSemantics, NamedEventsWithOneNameAreOneObject) {
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, "Global\\standin-test");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SUCCESS);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, "Global\\standin-test");
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_ALREADY_EXISTS);
    HANDLE opened = OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\standin-test");
    ASSERT_NE(opened, nullptr);
    SetEvent(opened);
    // The auto-reset signal set through the opened handle is consumed by the wait on the first
    // handle, so the second handle, being the same object, then finds nothing.
    EXPECT_EQ(WaitForSingleObject(first, 0), WAIT_OBJECT_0);
    EXPECT_EQ(WaitForSingleObject(second, 0), WAIT_TIMEOUT);
    for (HANDLE h : {first, second, opened}) CloseHandle(h);
    // Once all three handles are closed the name no longer resolves, and OpenEventA fails with
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(OpenEventA(EVENT_MODIFY_STATE, FALSE, "Global\\standin-test"), nullptr) << "gone with its last handle";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_FILE_NOT_FOUND);
}

TEST_F(StandinSemantics, WaitsTimeOutAndFailAsOnWindows) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    ULONGLONG start = GetTickCount64();
    // 258 is WAIT_TIMEOUT's value; the elapsed check allows 5 ms below the 50 ms asked for.
    EXPECT_EQ(WaitForSingleObject(e, 50), (DWORD)258);
    EXPECT_GE(GetTickCount64() - start, 45u);
    CloseHandle(e);
    // After CloseHandle the value is no longer valid: the wait fails with ERROR_INVALID_HANDLE and
    // a second close returns FALSE, and both are recorded as uses of a closed handle.
    EXPECT_EQ(WaitForSingleObject(e, 0), WAIT_FAILED) << "a closed handle";
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_INVALID_HANDLE);
    EXPECT_FALSE(CloseHandle(e));
    // A wait on zero handles fails too, but it names no handle, so the recorded uses stay at two.
    EXPECT_EQ(WaitForMultipleObjects(0, nullptr, FALSE, 0), WAIT_FAILED);
    EXPECT_EQ(standin::closed_handle_uses().size(), 2u) << "the wait and the close on the closed handle";
    standin::clear_closed_handle_uses();  // made on purpose
}

// Windows hands a closed value out again; a call on a value that is not open
// is recorded (and fails the test that made it).
TEST_F(StandinSemantics, ClosedValuesAreHandedOutAgainLowestFirstAndCallsOnThemAreRecorded) {
    // Events and sockets draw their values from one pool; second is closed before first, yet the
    // next allocation takes first's value because the lowest free value goes out first, whatever
    // the order of closing.
    WinsockSession winsock;
    HANDLE first = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HANDLE second = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    SOCKET third = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    // handle_serial tells openings of one value apart: it reads 0 once the value is closed, and a
    // later opening of the same value gets a different serial.
    const uint64_t second_opening = standin::handle_serial(second);
    CloseHandle(second);
    CloseHandle(first);
    EXPECT_FALSE(standin::handle_open(second));
    EXPECT_EQ(standin::handle_serial(second), 0u);
    SOCKET reused = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    EXPECT_EQ(reinterpret_cast<HANDLE>(reused), first) << "the lowest free value, a socket now";
    HANDLE next = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    EXPECT_EQ(next, second);
    EXPECT_NE(standin::handle_serial(next), second_opening) << "another opening of the same value";
    // None of the reuses is recorded, since each call names a value that is open again.
    EXPECT_TRUE(standin::closed_handle_uses().empty());
    closesocket(third);
    // third's value is not handed out again here, so send and a second closesocket on it each fail
    // and are recorded under their function name.
    EXPECT_EQ(send(third, "x", 1, 0), SOCKET_ERROR);
    EXPECT_EQ(closesocket(third), SOCKET_ERROR);
    char line[64];
    // Builds the suffix the record carries, "(0x" plus the value in lowercase hex; a socket value
    // of 12 would give "(0xc)".
    std::snprintf(line, sizeof line, "(0x%llx)", (unsigned long long)third);
    EXPECT_EQ(standin::closed_handle_uses(),
              (std::vector<std::string>{std::string("send") + line, std::string("closesocket") + line}));
    standin::clear_closed_handle_uses();  // made on purpose
    closesocket(reused);
    CloseHandle(next);
}

// A thread handle becomes signalled when the thread function returns, and that return value
// becomes the exit code.
TEST_F(StandinSemantics, AThreadHandleIsSignalledWhenTheThreadEnds) {
    HANDLE go = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    DWORD id = 0;
    // The thread blocks on go with no timeout; its wait then returns WAIT_OBJECT_0, which is 0, so
    // the exit code is 0 + 7 = 7.
    HANDLE thread = CreateThread(
        nullptr, 0, [](LPVOID p) -> DWORD { return WaitForSingleObject(static_cast<HANDLE>(p), INFINITE) + 7; },
        go, 0, &id);
    ASSERT_NE(thread, nullptr);
    EXPECT_NE(id, 0u);
    // Before go is set the thread is still blocked, so a 20 ms wait on its handle times out.
    EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
    SetEvent(go);
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 7u);
    CloseHandle(thread);
    CloseHandle(go);
}

// SetLastError and WSAGetLastError read one per-thread slot: a new thread starts at 0, its
// WSAECONNRESET stays on that thread, and the main thread still reads the 42.
TEST_F(StandinSemantics, TheLastErrorBelongsToEachThread) {
    SetLastError(42);
    std::thread([] {
        EXPECT_EQ(GetLastError(), 0u);
        WSASetLastError(WSAECONNRESET);
    }).join();
    EXPECT_EQ(WSAGetLastError(), 42);
}

// fail_call(name, nth, error, count) counts from this call on: here the 2nd and 3rd SetEvent calls
// fail with ERROR_ACCESS_DENIED while the 1st and 4th succeed, and failed calls still count,
// giving 4.
TEST_F(StandinSemantics, FaultsHitExactlyTheNthCallsFromNow) {
    HANDLE e = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    standin::fail_call("SetEvent", 2, ERROR_ACCESS_DENIED, 2);
    const BOOL expected[] = {TRUE, FALSE, FALSE, TRUE};
    for (BOOL want : expected) {
        // Cleared before each call so that a success is seen to leave the last error at 0.
        SetLastError(0);
        EXPECT_EQ(SetEvent(e), want);
        EXPECT_EQ(GetLastError(), want ? 0u : (DWORD)ERROR_ACCESS_DENIED);
    }
    EXPECT_EQ(standin::call_count("SetEvent"), 4u);
    CloseHandle(e);
}

TEST_F(StandinSemantics, SharingRulesRefuseAnExclusiveOpenOfAnOpenFile) {
    ScratchFolder folder;
    write_file(folder.file("f"), "x");
    const std::string path = folder.windows() + "\\f";
    HANDLE shared = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(shared, INVALID_HANDLE_VALUE);
    // Share mode 0 is refused with ERROR_SHARING_VIOLATION while any other handle to the file is
    // open.
    EXPECT_EQ(CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
    EXPECT_EQ(GetLastError(), (DWORD)ERROR_SHARING_VIOLATION);
    FILE* stream = _fsopen(path.c_str(), "a+", _SH_DENYNO);
    ASSERT_NE(stream, nullptr) << "a sharing open coexists";
    // The shared CreateFileA open names no FILE_SHARE_DELETE, so the rename fails while it stays
    // open.
    EXPECT_FALSE(MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING))
        << "an open file without delete sharing cannot be moved";
    std::fclose(stream);
    CloseHandle(shared);
    HANDLE exclusive = CreateFileA(path.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE) << "once every other open is closed";
    // The one byte written at the start.
    EXPECT_EQ(GetFileSize(exclusive, nullptr), 1u);
    CloseHandle(exclusive);
    EXPECT_TRUE(MoveFileExA(path.c_str(), (path + ".1").c_str(), MOVEFILE_REPLACE_EXISTING));
}

TEST_F(StandinSemantics, ClosingASocketWakesABlockedAccept) {
    WinsockSession winsock;
    SOCKET listening = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(listen(listening, 1), 0);
    int error = 0;
    std::thread acceptor([&] {
        EXPECT_EQ(accept(listening, nullptr, nullptr), INVALID_SOCKET);
        error = WSAGetLastError();
    });
    // The sleep gives the acceptor time to block in accept before the close; if the close came
    // first, accept would see a closed value and fail with WSAENOTSOCK rather than WSAEINTR.
    Sleep(50);
    closesocket(listening);
    acceptor.join();
    EXPECT_EQ(error, WSAEINTR);
    // This later accept names a closed value, so it fails with WSAENOTSOCK and is the one recorded
    // use.
    EXPECT_EQ(accept(listening, nullptr, nullptr), INVALID_SOCKET);
    EXPECT_EQ(WSAGetLastError(), WSAENOTSOCK);
    EXPECT_EQ(standin::closed_handle_uses().size(), 1u) << "the accept after the close";
    standin::clear_closed_handle_uses();  // made on purpose
}

// A network of a thread's own is the threads' it starts too, and no other's:
// two of them can both listen on the service's port.
TEST_F(StandinSemantics, EachNetworkOfItsOwnHasItsOwnPorts) {
    WinsockSession winsock;
    // Binds any address on 9527 and listens; on failure it closes the socket and returns
    // INVALID_SOCKET.
    auto listen_on_9527 = [] {
        SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_port = htons(9527);
        if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(s, 1) != 0) {
            closesocket(s);
            return INVALID_SOCKET;
        }
        return s;
    };
    bool made = true;
    SOCKET first = INVALID_SOCKET;
    bool seen_by_its_thread = false;
    // The first thread takes a network of its own and listens, then a thread it starts reaches
    // that listener, so the network carries over to the threads it starts.
    std::thread([&] {
        made = standin::use_own_network();
        if (!made) return;
        first = listen_on_9527();
        std::thread([&] { seen_by_its_thread = port_accepts(9527); }).join();
    }).join();
    if (!made) GTEST_SKIP() << "no network of a thread's own can be made here";
    ASSERT_NE(first, INVALID_SOCKET);
    EXPECT_TRUE(seen_by_its_thread);

    SOCKET second = INVALID_SOCKET;
    // Starts true, so if use_own_network fails here the EXPECT_FALSE below fails rather than
    // passing unchecked.
    bool first_seen_from_second = true;
    std::thread([&] {
        if (!standin::use_own_network()) return;
        first_seen_from_second = port_accepts(9527);
        second = listen_on_9527();
    }).join();
    EXPECT_FALSE(first_seen_from_second);
    EXPECT_NE(second, INVALID_SOCKET) << "the port is free in the second network";
    closesocket(first);
    if (second != INVALID_SOCKET) closesocket(second);
}

// With cancellations held, CancelIoEx only marks a pending request: it stays incomplete and its
// event unsignalled until the owner's end call, after which it reports ERROR_OPERATION_ABORTED.
TEST_F(StandinSemantics, AHeldCancellationEndsTheRequestAbortedOnlyWhenItsOwnerGetsToIt) {
    WinsockSession winsock;
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    const std::string path = "\\\\?\\standin-held-driver";
    standin::ScriptedDriver driver(path);
    HANDLE device = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OVERLAPPED, nullptr);
    ASSERT_NE(device, INVALID_HANDLE_VALUE);
    driver.set_write_outcome(0, true);
    // The unplug is set never to complete of itself, so only its cancellation ends it.
    driver.set_unplug(standin::ScriptedDriver::Completion::never);
    driver.hold_cancellations(true);
    standin::hold_socket_cancellations(true);
    char buffer[64];
    char unplug[4] = {1, 0, 0, 0};
    struct Case {
        const char* what;
        HANDLE handle;
        std::function<BOOL(OVERLAPPED*)> issue;
        std::function<void()> end_held;
    };
    // Each case pairs an overlapped request that stays pending with the call that lets its held
    // cancellation finish; the socket case issues ReadFile on the socket value.
    const Case cases[] = {
        {"a driver read", device, [&](OVERLAPPED* ov) { return ReadFile(device, buffer, sizeof buffer, nullptr, ov); },
         [&] { driver.end_cancelled(); }},
        {"a driver write", device, [&](OVERLAPPED* ov) { return WriteFile(device, buffer, 48, nullptr, ov); },
         [&] { driver.end_cancelled(); }},
        {"an unplug", device,
         [&](OVERLAPPED* ov) { return DeviceIoControl(device, 0x2A4004, unplug, 4, nullptr, 0, nullptr, ov); },
         [&] { driver.end_cancelled(); }},
        {"a socket read", reinterpret_cast<HANDLE>(pair.local()),
         [&](OVERLAPPED* ov) {
             return ReadFile(reinterpret_cast<HANDLE>(pair.local()), buffer, sizeof buffer, nullptr, ov);
         },
         [] { standin::end_held_socket_reads(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        OVERLAPPED ov = {};
        // Manual-reset and unsignalled, so checking it with a zero wait leaves the signal in
        // place.
        ov.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
        DWORD bytes = 0;
        ASSERT_FALSE(c.issue(&ov));
        ASSERT_EQ(GetLastError(), (DWORD)ERROR_IO_PENDING);
        EXPECT_TRUE(CancelIoEx(c.handle, &ov)) << "marked cancelled";
        // With bWait FALSE GetOverlappedResult only looks, so ERROR_IO_INCOMPLETE shows the
        // request is still outstanding after the cancel.
        EXPECT_FALSE(GetOverlappedResult(c.handle, &ov, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_IO_INCOMPLETE) << "still outstanding";
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), (DWORD)WAIT_TIMEOUT);
        c.end_held();
        EXPECT_EQ(WaitForSingleObject(ov.hEvent, 0), WAIT_OBJECT_0);
        EXPECT_FALSE(GetOverlappedResult(c.handle, &ov, &bytes, FALSE));
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_OPERATION_ABORTED);
        // Once the request has ended, a second cancel finds nothing and fails with
        // ERROR_NOT_FOUND.
        EXPECT_FALSE(CancelIoEx(c.handle, &ov)) << "nothing left to cancel";
        EXPECT_EQ(GetLastError(), (DWORD)ERROR_NOT_FOUND);
        CloseHandle(ov.hEvent);
    }
    CloseHandle(device);
}

}  // namespace

// A registry notification fires once, for the changes its filter names, in
// the key (or below it with a subtree), and must be asked for again.
TEST_F(StandinSemantics, ARegistryNotificationFiresOnceAndMustBeArmedAgain) {
    const std::string key_path = "SOFTWARE\\Policies\\Test\\Watched";
    standin::registry_create_key(key_path);
    HANDLE event = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    HKEY key = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key_path.c_str(), 0, KEY_NOTIFY, &key), ERROR_SUCCESS);
    // Only value changes are asked for; with the last argument TRUE the call returns at once and
    // signals the event later instead of blocking.
    const DWORD values = REG_NOTIFY_CHANGE_LAST_SET;
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, values, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    // Neither a new subkey nor a value set in the parent key falls under this watch.
    standin::registry_create_key(key_path + "\\Sub");  // a name change: not asked for
    standin::registry_set_value("SOFTWARE\\Policies\\Test", "Other", REG_SZ, "x");  // another key
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    standin::registry_set_value(key_path, "A", REG_SZ, "1");
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    standin::registry_set_value(key_path, "A", REG_SZ, "2");  // not armed again: no signal
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT);
    // Having fired, the watch is no longer armed; the count shows none remain.
    EXPECT_EQ(standin::registry_armed_notifications(), 0u);

    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, values, event, TRUE), ERROR_SUCCESS);
    // Deleting a value counts as a last-set change as well.
    standin::registry_delete_value(key_path, "A");
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);

    // A subtree watch on an ancestor sees a key created and a value set below it.
    HKEY parent = nullptr;
    ASSERT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Policies", 0, KEY_NOTIFY, &parent), ERROR_SUCCESS);
    // A name-change watch over the subtree of an ancestor two levels up.
    ASSERT_EQ(RegNotifyChangeKeyValue(parent, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
    standin::registry_set_value(key_path, "B", REG_SZ, "1");
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_TIMEOUT) << "a value is no name change";
    // A new key in another branch below the watched ancestor still falls in its subtree.
    standin::registry_create_key("SOFTWARE\\Policies\\NXR\\UsbRedirect");
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);

    // Deleting the watched key, or closing its handle, ends the watch with a signal.
    ASSERT_EQ(RegNotifyChangeKeyValue(key, FALSE, values, event, TRUE), ERROR_SUCCESS);
    // Deleting the key fires its armed watch, even though the filter names only value changes.
    standin::registry_delete_key(key_path);
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    // Once the key is deleted, the handle can no longer be armed.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, values, event, TRUE), ERROR_KEY_DELETED);
    ASSERT_EQ(RegNotifyChangeKeyValue(parent, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_SUCCESS);
    EXPECT_EQ(RegCloseKey(parent), ERROR_SUCCESS);
    // Closing the parent's handle fires its armed watch, and rearming through the closed handle
    // fails.
    EXPECT_EQ(WaitForSingleObject(event, 0), (DWORD)WAIT_OBJECT_0);
    EXPECT_EQ(RegNotifyChangeKeyValue(parent, TRUE, REG_NOTIFY_CHANGE_NAME, event, TRUE), ERROR_INVALID_HANDLE);
    // An asynchronous request with no event is refused with ERROR_INVALID_PARAMETER; on this
    // deleted key that check comes before the ERROR_KEY_DELETED seen above.
    EXPECT_EQ(RegNotifyChangeKeyValue(key, FALSE, values, nullptr, TRUE), ERROR_INVALID_PARAMETER);
    // The deleted key's handle still has to be closed, and it closes with ERROR_SUCCESS.
    EXPECT_EQ(RegCloseKey(key), ERROR_SUCCESS);
    CloseHandle(event);
}
