// The failure actions that the package's recovery program sets, against the stand-in's
// service database (which keeps them as Windows does; Wine does not).
#include "host/host_fixture.h"
#include "kestro/service_host/installation.h"
#include "kestro/service_host/recovery.h"
#include "kestro/service_host/service.h"

using namespace peers;
using standin::ServiceEntry;

namespace {

class RecoveryTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::scm_database_clear();
    }
    void TearDown() override {
        EXPECT_EQ(standin::scm_open_handles(), 0u) << "every handle is closed";
        standin::scm_database_clear();
        StandinTest::TearDown();
    }
    static void put_service() {
        ServiceEntry e;
        e.display_name = "NXR USB Redirect";
        e.service_type = SERVICE_WIN32_OWN_PROCESS;
        e.start_type = SERVICE_AUTO_START;
        e.binary_path = "\"C:\\Program Files\\NXR\\nxrservice.exe\"";
        standin::scm_database_put("NXRUsbRdrSvc", e);
    }
};

TEST_F(RecoveryTest, RestartsAfterFiveFiveAndSixtySecondsAndForgetsAfterADay) {
    put_service();
    EXPECT_EQ(set_recovery_actions(kServiceName), (DWORD)ERROR_SUCCESS);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find(kServiceName, &entry));
    EXPECT_EQ(entry.failure_reset_period, 86400u);
    ASSERT_EQ(entry.failure_actions.size(), 3u);
    const DWORD delays[] = {5000, 5000, 60000};
    for (size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(entry.failure_actions[i].Type, SC_ACTION_RESTART);
        EXPECT_EQ(entry.failure_actions[i].Delay, delays[i]);
    }
    // Nothing else of the entry changes.
    EXPECT_EQ(entry.binary_path, "\"C:\\Program Files\\NXR\\nxrservice.exe\"");
    EXPECT_EQ(entry.start_type, (DWORD)SERVICE_AUTO_START);
}

// Every failure is the system error code of the call that failed (the program exits with
// it, so the package rolls back), and the entry keeps no actions.
TEST_F(RecoveryTest, FailuresGiveTheSystemErrorCode) {
    struct Case {
        const char* what;
        bool installed;
        const char* failing;
        DWORD manager_rights;
        DWORD service_rights;
        DWORD error;
    };
    const Case cases[] = {
        {"no such service", false, nullptr, 0xFFFFFFFF, 0xFFFFFFFF, ERROR_SERVICE_DOES_NOT_EXIST},
        {"the manager cannot be opened", true, "OpenSCManagerA", 0xFFFFFFFF, 0xFFFFFFFF, ERROR_ACCESS_DENIED},
        {"the setting is refused", true, "ChangeServiceConfig2A", 0xFFFFFFFF, 0xFFFFFFFF, ERROR_INVALID_HANDLE},
        // Restart actions need SERVICE_START besides SERVICE_CHANGE_CONFIG.
        {"no right to start the service", true, nullptr, 0xFFFFFFFF, SERVICE_CHANGE_CONFIG, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::scm_database_clear();
        if (c.installed) put_service();
        standin::scm_grant_access(c.manager_rights, c.service_rights);
        if (c.failing) standin::fail_call(c.failing, 1, c.error);
        EXPECT_EQ(set_recovery_actions(kServiceName), c.error);
        ServiceEntry entry;
        if (c.installed) {
            ASSERT_TRUE(standin::scm_database_find(kServiceName, &entry));
            EXPECT_TRUE(entry.failure_actions.empty());
        }
        EXPECT_EQ(standin::scm_open_handles(), 0u);
    }
}

// The rights it needs and no more: connecting to the manager, changing the settings and
// starting the service.
TEST_F(RecoveryTest, AsksOnlyForTheRightsItNeeds) {
    put_service();
    standin::scm_grant_access(SC_MANAGER_CONNECT, SERVICE_CHANGE_CONFIG | SERVICE_START);
    EXPECT_EQ(set_recovery_actions(kServiceName), (DWORD)ERROR_SUCCESS);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find(kServiceName, &entry));
    EXPECT_EQ(entry.failure_actions.size(), 3u);
}

// The install command registers the service without failure actions.
TEST_F(RecoveryTest, TheInstallCommandSetsNone) {
    standin::set_module_path("C:\\NXR\\nxrservice.exe");
    testing::internal::CaptureStdout();
    EXPECT_TRUE(install_service());
    testing::internal::GetCapturedStdout();
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find(kServiceName, &entry));
    EXPECT_TRUE(entry.failure_actions.empty());
    EXPECT_EQ(entry.failure_reset_period, 0u);
}

}  // namespace
