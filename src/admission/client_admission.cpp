/*
 * Decides when a connection is accepted whether its client's IPv4 address lies within
 * AllowedClients, reading the policy afresh for each call. A refusal always reports a client
 * event, while its log line passes through a throttle keyed by address.
 */
#include "admission/client_admission.h"

#include "policy_registry/policy_registry.h"
#include "log/address_text.h"
#include "log/event_log.h"
#include "log/log.h"
#include "log/report_throttle.h"

namespace {

// A client refused again and again writes one line per interval and a count.
ReportThrottle g_refusals("client_admitted", "client refused");

}  // namespace

bool client_admitted(const struct sockaddr_in* peer, int length) {
    const AllowedClientsPolicy policy = read_allowed_clients();
    // No AllowedClients value admits every client without looking at the peer at all.
    if (policy.state == PolicyState::absent) return true;
    // A peer shorter than sockaddr_in or not AF_INET is shown as address 0 and port 0, and is
    // never admitted while the value is present.
    const bool ipv4 = length >= (int)sizeof *peer && peer->sin_family == AF_INET;
    const uint32_t address = ipv4 ? ntohl(peer->sin_addr.s_addr) : 0;
    if (ipv4 && policy.state == PolicyState::usable && client_allowed(policy.networks, address)) return true;
    const char* why = policy.state == PolicyState::usable ? "outside AllowedClients" : "AllowedClients cannot be used";
    const std::string client = ipv4_endpoint_text(address, ipv4 ? ntohs(peer->sin_port) : 0u);
    report_client_event(EventId::client_refused, address, {client, why});
    // The event is reported on every refusal; only the log line is subject to the throttle.
    if (g_refusals.admit(address))
        log_report("ERR", "client_admitted", __LINE__, "client refused: %s, %s\n", client.c_str(), why);
    return false;
}
