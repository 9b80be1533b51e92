// The transport as the socket sees it: the calls a transfer makes.
#include "host/host_fixture.h"
#include "protocol/transport/transport.h"
#include "peers/scripted_client.h"

using namespace peers;

namespace {

class TransportCallsTest : public StandinTest {
protected:
    WinsockSession winsock;
};

TEST_F(TransportCallsTest, AHeaderGoesOutInOneSendAndAnEmptyTransferMakesNoCall) {
    SocketPair pair;
    ASSERT_TRUE(pair.ok());
    // The standin call counts keep running across the test, so each check compares against the
    // counts taken here, before any call is made.
    const unsigned sends = standin::call_count("send");
    const unsigned receives = standin::call_count("recv");
    EXPECT_EQ(op_common_send(pair.local(), 0x8005, 0), 0);
    EXPECT_EQ(standin::call_count("send") - sends, 1u) << "the 8 bytes of the header in one send";

    char buffer[1] = {0};
    // A zero-length transfer returns 0 without reaching the socket: the counts below show neither
    // call added a send or a recv beyond the header's one.
    EXPECT_EQ(xmit_send(pair.local(), buffer, 0), 0);
    EXPECT_EQ(xmit_receive(pair.local(), buffer, 0), 0);
    EXPECT_EQ(standin::call_count("send") - sends, 1u) << "no send for an empty transfer";
    EXPECT_EQ(standin::call_count("recv") - receives, 0u) << "no receive for an empty transfer";
}

}  // namespace
