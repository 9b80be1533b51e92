// The install and uninstall commands against the stand-in's service database.
#include "host/host_fixture.h"
#include "kestro/service_host/installation.h"
#include "kestro/service_host/service.h"
#include "log/event_log.h"

using namespace peers;
using standin::ServiceEntry;

namespace {

// The path contains spaces; the tests expect install to register it inside quotes.
const std::string kModule = "C:\\Program Files\\NXR\\nxrservice.exe";

// Each test starts with an empty service database and this module path, and fails at teardown if a
// command left a manager or service handle open.
class InstallationTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        standin::scm_database_clear();
        standin::set_module_path(kModule);
    }
    void TearDown() override {
        // Checked before the database is cleared, so a handle leaked by the test's last command is
        // still counted.
        EXPECT_EQ(standin::scm_open_handles(), 0u) << "every handle is closed";
        standin::scm_database_clear();
        StandinTest::TearDown();
    }
    // Runs `command` and returns what it printed; *result gets its result.
    static std::string run(bool (*command)(), bool* result) {
        // The commands report on standard output, so capture starts before the call and ends after
        // it.
        testing::internal::CaptureStdout();
        *result = command();
        return testing::internal::GetCapturedStdout();
    }
    // A stopped service, which uninstall is allowed to remove.
    static ServiceEntry stopped_entry() {
        ServiceEntry e;
        e.display_name = "NXR USB Redirect";
        e.current_state = SERVICE_STOPPED;
        return e;
    }
};

TEST_F(InstallationTest, InstallRegistersTheQuotedExecutable) {
    bool result = false;
    EXPECT_EQ(run(install_service, &result), "Service installed successfully\n");
    EXPECT_TRUE(result);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find("NXRUsbRdrSvc", &entry));
    EXPECT_EQ(entry.display_name, "NXR USB Redirect");
    // 0x10 is SERVICE_WIN32_OWN_PROCESS, 2 is SERVICE_AUTO_START and 0 is SERVICE_ERROR_IGNORE.
    EXPECT_EQ(entry.service_type, 0x10u);
    EXPECT_EQ(entry.start_type, 2u);
    EXPECT_EQ(entry.error_control, 0u);
    EXPECT_EQ(entry.binary_path, "\"" + kModule + "\"");
    EXPECT_EQ(entry.description, "NXR USB Redirect Service");
}

TEST_F(InstallationTest, InstallOutcomes) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        const char* printed;
        bool result;
        bool entry_after;
    };
    // "C:\" plus 257 characters makes 260 and is reported as a failure to read the path, while 3 +
    // 256 = 259 installs. A description that cannot be set is reported, but the service stays
    // installed. CreateService errors print their code: 5 for access denied, 1072 for marked for
    // deletion.
    const Case cases[] = {
        {"the SCM cannot be opened", [] { standin::fail_call("OpenSCManagerA", 1, ERROR_ACCESS_DENIED); }, "", false,
         false},
        {"the path cannot be read", [] { standin::fail_call("GetModuleFileNameA", 1, ERROR_ACCESS_DENIED); },
         "GetModuleFileName failed\n", false, false},
        {"a path of 260 characters", [] { standin::set_module_path("C:\\" + std::string(257, 'p')); },
         "GetModuleFileName failed\n", false, false},
        {"a path of 259 characters", [] { standin::set_module_path("C:\\" + std::string(256, 'p')); },
         "Service installed successfully\n", true, true},
        {"the description cannot be set", [] { standin::fail_call("ChangeServiceConfig2A", 1, ERROR_ACCESS_DENIED); },
         "ChangeServiceConfig2 failed\nService installed successfully\n", true, true},
        {"creation refused", [] { standin::fail_call("CreateServiceA", 1, ERROR_ACCESS_DENIED); },
         "Service not installed successfully, error 5\n", false, false},
        {"marked for deletion", [] { standin::fail_call("CreateServiceA", 1, ERROR_SERVICE_MARKED_FOR_DELETE); },
         "Service not installed successfully, error 1072\n", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Every case starts from a reset, an empty database and the usual path, because arrange
        // may replace the path or make a call fail.
        standin::reset();
        standin::scm_database_clear();
        standin::set_module_path(kModule);
        c.arrange();
        // Starts as the opposite of the expected result, so a command that never writes it fails
        // the check.
        bool result = !c.result;
        EXPECT_EQ(run(install_service, &result), c.printed);
        EXPECT_EQ(result, c.result);
        ServiceEntry entry;
        EXPECT_EQ(standin::scm_database_find("NXRUsbRdrSvc", &entry), c.entry_after);
        // Every outcome, failing or not, must close each handle it opened.
        EXPECT_EQ(standin::scm_open_handles(), 0u);
    }
    // The longest path that fits is quoted whole.
    standin::reset();
    standin::scm_database_clear();
    // 256 characters after "C:\" make 259, the longest path the cases above accept.
    const std::string longest = "C:\\" + std::string(256, 'p');
    standin::set_module_path(longest);
    bool result = false;
    run(install_service, &result);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find("NXRUsbRdrSvc", &entry));
    EXPECT_EQ(entry.binary_path, "\"" + longest + "\"");
}

TEST_F(InstallationTest, InstallingTwiceChangesNothing) {
    ServiceEntry existing = stopped_entry();
    existing.binary_path = "\"C:\\old\\nxrservice.exe\"";
    existing.description = "old";
    standin::scm_database_put("nxrusbrdrsvc", existing);  // the manager ignores the case of names
    bool result = false;
    // An entry found under another case of its name is reported and counts as success, and its
    // path and description are left as they were.
    EXPECT_EQ(run(install_service, &result), "Service already exists\n");
    EXPECT_TRUE(result);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find("NXRUsbRdrSvc", &entry));
    EXPECT_EQ(entry.binary_path, existing.binary_path);
    EXPECT_EQ(entry.description, "old");
}

TEST_F(InstallationTest, UninstallOutcomes) {
    struct Case {
        const char* what;
        bool installed;
        DWORD state;
        const char* failing;
        DWORD error;
        const char* printed;
        bool result;
        bool entry_after;
    };
    // Any state but stopped, the pending ones included, is refused as still running. DeleteService
    // errors that have their own message print it, and any other error prints nothing while the
    // command still fails.
    const Case cases[] = {
        {"stopped", true, SERVICE_STOPPED, nullptr, 0, "Service removed successfully\n", true, false},
        {"the SCM cannot be opened", true, SERVICE_STOPPED, "OpenSCManagerA", ERROR_ACCESS_DENIED,
         "OpenSCManager failed\n", false, true},
        {"no such service", false, SERVICE_STOPPED, nullptr, 0, "OpenService failed\n", false, false},
        {"no right to open it", true, SERVICE_STOPPED, "OpenServiceA", ERROR_ACCESS_DENIED, "OpenService failed\n",
         false, true},
        {"status unavailable", true, SERVICE_STOPPED, "QueryServiceStatus", ERROR_ACCESS_DENIED,
         "QueryServiceStatus failed\n", false, true},
        {"running", true, SERVICE_RUNNING, nullptr, 0, "Service is still running\n", false, true},
        {"starting", true, SERVICE_START_PENDING, nullptr, 0, "Service is still running\n", false, true},
        {"stopping", true, SERVICE_STOP_PENDING, nullptr, 0, "Service is still running\n", false, true},
        {"access denied", true, SERVICE_STOPPED, "DeleteService", ERROR_ACCESS_DENIED,
         "Access denied while trying to remove service\n", false, true},
        {"invalid handle", true, SERVICE_STOPPED, "DeleteService", ERROR_INVALID_HANDLE,
         "Handle invalid while trying to remove service\n", false, true},
        {"marked for deletion", true, SERVICE_STOPPED, "DeleteService", ERROR_SERVICE_MARKED_FOR_DELETE,
         "Service already marked for deletion\n", false, true},
        {"another refusal prints nothing", true, SERVICE_STOPPED, "DeleteService", ERROR_SERVICE_DOES_NOT_EXIST, "",
         false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::scm_database_clear();
        if (c.installed) {
            ServiceEntry e = stopped_entry();
            e.current_state = c.state;
            standin::scm_database_put("NXRUsbRdrSvc", e);
        }
        if (c.failing) standin::fail_call(c.failing, 1, c.error);
        bool result = !c.result;
        EXPECT_EQ(run(uninstall_service, &result), c.printed);
        EXPECT_EQ(result, c.result);
        ServiceEntry entry;
        EXPECT_EQ(standin::scm_database_find("NXRUsbRdrSvc", &entry), c.entry_after);
        EXPECT_EQ(standin::scm_open_handles(), 0u);
    }
}

// The event source comes and goes with the service: its message file is this
// executable, and a registration that fails is said without failing the
// installation of the service.
TEST_F(InstallationTest, TheEventSourceComesAndGoesWithTheService) {
    bool result = false;
    EXPECT_EQ(run(install_service, &result), "Service installed successfully\n");
    DWORD type = 0;
    std::string data;
    ASSERT_TRUE(standin::registry_get_value(kEventSourceKeyPath, "EventMessageFile", &type, &data));
    EXPECT_EQ(type, (DWORD)REG_EXPAND_SZ);
    EXPECT_EQ(data, kModule + std::string(1, '\0')) << "the path, unquoted, with its NUL";
    ASSERT_TRUE(standin::registry_get_value(kEventSourceKeyPath, "TypesSupported", &type, &data));
    EXPECT_EQ(type, (DWORD)REG_DWORD);
    // A little-endian DWORD of 7: the error, warning and information event types together,
    // compared as raw bytes.
    EXPECT_EQ(data, std::string("\x07\0\0\0", 4));
    // Every key the registration opened must have been closed again.
    EXPECT_EQ(standin::registry_open_keys(), 0u);

    // A subkey holding a value, so the removal has to delete the whole tree and not just an empty
    // key.
    standin::registry_set_value(kEventSourceKeyPath + std::string("\\CustomSD"), "x", REG_SZ, "y");
    EXPECT_EQ(run(uninstall_service, &result), "Service removed successfully\n");
    EXPECT_FALSE(standin::registry_key_exists(kEventSourceKeyPath)) << "gone, with anything below it";
    EXPECT_FALSE(standin::registry_key_exists(kEventSourceKeyPath + std::string("\\CustomSD")));

    struct Case {
        const char* failing;
        bool (*command)();
        const char* printed;
    };
    // A registry failure is printed with its error code before the service's own message, and the
    // command still succeeds.
    const Case cases[] = {
        {"RegCreateKeyExA", install_service,
         "Event source not registered, error 5\nService installed successfully\n"},
        {"RegSetValueExA", install_service,
         "Event source not registered, error 5\nService installed successfully\n"},
        {"RegDeleteTreeA", uninstall_service, "Event source not removed, error 5\nService removed successfully\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.failing);
        standin::scm_database_clear();
        // Uninstall needs an installed service, so that case installs first; the install cases
        // start from the cleared database.
        if (c.command == uninstall_service) {
            ASSERT_EQ(run(install_service, &result), "Service installed successfully\n");
        }
        standin::fail_call(c.failing, 1, ERROR_ACCESS_DENIED);
        EXPECT_EQ(run(c.command, &result), c.printed);
        EXPECT_TRUE(result) << "the service itself was installed or removed";
        // Even the failing registry path must leave no key open.
        EXPECT_EQ(standin::registry_open_keys(), 0u);
    }
}

// An account that holds only the rights each command needs can run it: install
// opens the manager with SC_MANAGER_CREATE_SERVICE (0x0002) alone, uninstall
// with SC_MANAGER_CONNECT (0x0001) and the service with DELETE and
// SERVICE_QUERY_STATUS (0x10004) alone.
TEST_F(InstallationTest, EachCommandAsksOnlyForTheRightsItNeeds) {
    // The manager's rights come first and the service's second, as the comment above gives them;
    // 0xF01FF is SERVICE_ALL_ACCESS, so for install only the manager's rights are narrowed.
    standin::scm_grant_access(0x0002, 0xF01FF);
    bool result = false;
    EXPECT_EQ(run(install_service, &result), "Service installed successfully\n");
    EXPECT_TRUE(result);
    ServiceEntry entry;
    ASSERT_TRUE(standin::scm_database_find("NXRUsbRdrSvc", &entry));
    EXPECT_EQ(entry.description, "NXR USB Redirect Service");

    standin::scm_grant_access(0x0001, 0x10004);
    EXPECT_EQ(run(uninstall_service, &result), "Service removed successfully\n");
    EXPECT_TRUE(result);
    EXPECT_FALSE(standin::scm_database_find("NXRUsbRdrSvc", &entry));
}

TEST_F(InstallationTest, TheCommandLineNamesCommandsInAnyCase) {
    struct Case {
        std::vector<std::string> arguments;
        const char* printed;
    };
    // The cases share one database and run in order: the first installs, so the second finds the
    // service already there; the third removes it, the fourth installs it again, the fifth removes
    // it and the sixth finds nothing. The command's letter case does not matter, and words after
    // it are ignored.
    const Case cases[] = {
        {{"nxrservice", "Install"}, "Service installed successfully\n"},
        {{"nxrservice", "INSTALL"}, "Service already exists\n"},
        {{"nxrservice", "uninstall", "now"}, "Service removed successfully\n"},
        {{"nxrservice", "install", "extra"}, "Service installed successfully\n"},
        {{"nxrservice", "UnInstall"}, "Service removed successfully\n"},
        {{"nxrservice", "UNINSTALL"}, "OpenService failed\n"},
    };
    for (const Case& c : cases) {
        // kestro_main takes char pointers, so it is given pointers into copies of each string,
        // with a null entry at the end as argv has.
        std::vector<std::string> copies = c.arguments;
        std::vector<char*> argv;
        for (std::string& a : copies) argv.push_back(&a[0]);
        argv.push_back(nullptr);
        testing::internal::CaptureStdout();
        // kestro_main returns 0 for these commands even when one of them fails, as the last case
        // shows.
        EXPECT_EQ(kestro_main((int)c.arguments.size(), argv.data()), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    }
}

}  // namespace
