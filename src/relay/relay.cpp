#include "relay/relay.h"

// The relay arrives with the driver interface; no session reaches it before then.
void kestro_redirection_run(SOCKET s, HANDLE, const std::atomic<int32_t>*) { closesocket(s); }
