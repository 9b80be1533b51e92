#include "kestro/kestro_base.h"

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

DWORD WINAPI KestroBase::accept_loop(LPVOID parameter) {
    auto* self = static_cast<KestroBase*>(parameter);
    struct sockaddr_in clientAddr;
    int cliAddrLen = sizeof clientAddr;
    while (g_kestro_running.load() != 0 && !self->closing_.load()) {
        SOCKET accepted = accept(self->listening_socket_, reinterpret_cast<struct sockaddr*>(&clientAddr), &cliAddrLen);
        if (static_cast<int32_t>(accepted) > 0) {
            self->accepted_socket_ = accepted;
            self->announcement_intake();
        }
        // A failed accept is tried again at once; destruction ends the loop.
    }
    return 0;
}

// Until the announcement intake exists, an accepted connection is closed at
// once: nothing is read from it and no device is created.
int KestroBase::announcement_intake() {
    closesocket(accepted_socket_);
    accepted_socket_ = INVALID_SOCKET;
    return 0;
}

KestroBase::~KestroBase() {
    closing_ = true;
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
    if (listening_socket_ != INVALID_SOCKET) closesocket(listening_socket_);
    g_kestro_running = 0;
    // The accept thread leaves its loop once accept fails on the closed socket
    // (or as soon as it sees `closing_`); wait for it so that it never runs on
    // a released listener.
    if (accept_thread_ != nullptr) {
        WaitForSingleObject(accept_thread_, INFINITE);
        CloseHandle(accept_thread_);
    }
}
