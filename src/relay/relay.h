// The URB relay: PDUs between the client connection and the driver.
#pragma once

#include "platform/win32.h"

#include <atomic>
#include <cstdint>

// Relays until either side fails or *stop_flag becomes non-zero; closes the socket.
void kestro_redirection_run(SOCKET s, HANDLE driver, const std::atomic<int32_t>* stop_flag);
