// Where nxr-client's conversation with the service connects, and how that
// connection is secured: the service's address itself, or, with the TLS
// options, the local end of a SecuredChannel to it.
#pragma once

#include "peers/reference_client/reference_client.h"
#include "peers/reference_client/secured_channel.h"

#include <string>

namespace peers::reference_client {

struct ServiceRoute {
    std::string host;               // what the conversation connects to
    unsigned short port = 0;
    std::string secured = "plain";  // how, for the summary
    int failed_status = kExitFailed;  // when route_to_service() fails: the exit status it means
};

// Resolves the service's host and, with the TLS options, opens `channel`,
// printing "secured: ..." once it is up. False with *failure saying why and
// route->failed_status the exit status it means (unreachable, refused by the
// service, or failed): the service has then had nothing of the conversation.
bool route_to_service(const Options& options, SecuredChannel* channel, const LineSink& out, ServiceRoute* route,
                      std::string* failure);

}  // namespace peers::reference_client
