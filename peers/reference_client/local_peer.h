// Who is at the other end of a loopback connection: the encrypted channel
// hands its plaintext only to a connection this process made. Plain types
// only; Linux (it reads /proc/self/fd), built with the channel.
#pragma once

namespace peers::reference_client {

// Whether the TCP connection from 127.0.0.1:peer_port to
// 127.0.0.1:listener_port was made by this process: one of its own
// descriptors is that connection's client end.
bool loopback_client_in_this_process(unsigned short peer_port, unsigned short listener_port);

}  // namespace peers::reference_client
