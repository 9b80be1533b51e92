// Whether an accepted connection is served plain or over TLS, by the
// administrator's RequireEncryption, and the handshake when it is TLS. Run
// on the connection's reader thread, before its announcement is read.
#pragma once

#include "admission/client_address.h"
#include "platform/win32.h"
#include "protocol/transport/client_connection.h"

#include <memory>
#include <string>

// The handshake must be over within this time from its start (a moment after
// the accept): a client sends its first flight at once, and the bound is how
// long a peer that sends nothing, or stops halfway, holds its reader.
constexpr DWORD kHandshakeDeadlineMs = 5000;

// 0 with *connection the one every reader and writer of the connection then
// uses: plain (no channel) while encryption is not required, its open secure
// channel when it is. -1 when the client is refused: the policy cannot be
// used (never plain then), the handshake did not end with an accepted
// certificate, or the reader's stop flag ended it; one event 2000 and one log
// line (throttled per client address) say why, and nothing was read of any
// announcement.
int secure_accepted_connection(SOCKET s, const ClientAddress& client, ClientConnection* connection);

// The desktop's credential for the thumbprint, made once per value: later
// connections under the same ServiceCertificate share it. 0, or -1 with
// *problem saying why the certificate cannot be used.
int service_credential(const Sha1Thumbprint& thumbprint, std::shared_ptr<ChannelCredential>* credential,
                       std::string* problem);
// Drops the credential kept (the service's stop, the tests).
void forget_service_credential();
// How many credentials have been made since the process started (the tests).
unsigned service_credentials_made();

// The connection judged again once a change of the policy was seen after
// *generation (policy_changes_seen() before its admission's reads): its
// client's address against AllowedClients, its channel against the encryption
// values (plain while TLS is required, a certificate the pins no longer
// accept). True when it passes the policy in force (*generation then the count
// it was judged under); false after one event 2000 and one log line
// (throttled per client address), the reason ending in "after a policy
// change": the caller closes it before any device of it is imported.
bool connection_admitted_under_policy_in_force(const ClientAddress& client, const ClientConnection& connection,
                                               uint64_t* generation);

// Whose share the connection's devices count against: its client's
// certificate when it is secured, its client's address otherwise.
DeviceShareOwner device_share_owner(const ClientAddress& client, const ClientConnection& connection);
