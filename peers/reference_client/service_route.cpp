/*
 * Decides where the client's conversation connects: either straight to the service's resolved IPv4
 * address, or, with TLS, to the loopback end of a SecuredChannel opened to that address. Each
 * failure records the exit status it means in route->failed_status.
 */
#include "peers/reference_client/service_route.h"

#include "peers/reference_client/name_lookup.h"

namespace peers::reference_client {

bool route_to_service(const Options& options, SecuredChannel* channel, const LineSink& out, ServiceRoute* route,
                      std::string* failure) {
    // Set before anything can fail, so a failed route still reports how it was meant to be
    // secured.
    route->secured = options.uses_tls() ? "TLS not established" : "plain";
    std::string address;
    if (!ipv4_address_of(options.host, &address, failure)) {
        route->failed_status = kExitUnreachable;
        return false;
    }
    if (!options.uses_tls()) {
        route->host = address;
        route->port = options.port;
        return true;
    }
    // The channel's failure kind picks the exit status; any kind other than unreachable or refused
    // counts as a plain failure.
    if (!channel->open(options.tls, address, options.port, failure)) {
        switch (channel->open_failure()) {
            case ChannelFailure::unreachable: route->failed_status = kExitUnreachable; break;
            case ChannelFailure::refused: route->failed_status = kExitRefused; break;
            default: route->failed_status = kExitFailed; break;
        }
        return false;
    }
    // With TLS, the conversation speaks plaintext to the channel's local port, and the channel
    // carries it on to the service.
    route->host = "127.0.0.1";
    route->port = channel->plaintext_port();
    route->secured = channel->description();
    out("secured: " + route->secured);
    return true;
}

}  // namespace peers::reference_client
