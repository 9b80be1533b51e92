// Builds without TLS (Windows): the command line refuses the TLS options, so
// a channel is never opened here.
#include "peers/reference_client/secured_channel.h"

namespace peers::reference_client {

struct SecuredChannel::State {};

bool tls_available() { return false; }

SecuredChannel::SecuredChannel() : state_(new State) {}
SecuredChannel::~SecuredChannel() = default;

bool SecuredChannel::open(const TlsSettings&, const std::string&, unsigned short, std::string* failure) {
    *failure = "this build of nxr-client has no TLS";
    return false;
}

ChannelFailure SecuredChannel::open_failure() const { return ChannelFailure::other; }
int SecuredChannel::service_alert() const { return -1; }
unsigned short SecuredChannel::plaintext_port() const { return 0; }
std::string SecuredChannel::description() const { return std::string(); }
void SecuredChannel::close() {}
std::string SecuredChannel::failure() const { return std::string(); }

}  // namespace peers::reference_client
