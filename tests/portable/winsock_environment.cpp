// Windows Sockets started once for the whole run of the portable tests.
#include "platform/win32.h"

#include <gtest/gtest.h>

namespace {

class WinsockEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        WSADATA data;
        ASSERT_EQ(WSAStartup(MAKEWORD(2, 2), &data), 0);
    }
    void TearDown() override { WSACleanup(); }
};

[[maybe_unused]] ::testing::Environment* const g_winsock =
    ::testing::AddGlobalTestEnvironment(new WinsockEnvironment);

}  // namespace
