// The diagnostics log: line format, rotation, failures and concurrency.
#include "host/host_fixture.h"
#include "log/log.h"

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

using namespace peers;

namespace {

std::time_t g_fixed_time = 0;
std::time_t fixed_time(std::time_t* out) {
    if (out) *out = g_fixed_time;
    return g_fixed_time;
}

// 100 ns ticks since 1601 for a Unix time plus some microseconds.
ULONGLONG file_time(std::time_t unix_seconds, unsigned microseconds) {
    return ((ULONGLONG)unix_seconds + 11644473600ULL) * 10000000ULL + microseconds * 10ULL;
}

class LogTest : public StandinTest {
protected:
    void SetUp() override {
        StandinTest::SetUp();
        setenv("TZ", "UTC0", 1);
        tzset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        log_path = folder.file("diradeverev_service.log");
        rotated_path = log_path + ".1";
    }
    void TearDown() override {
        log_close();
        log_set_time_source(nullptr);
        StandinTest::TearDown();
    }
    // Runs log_init and returns what it printed on standard output.
    std::string init_and_capture() {
        testing::internal::CaptureStdout();
        log_init();
        return testing::internal::GetCapturedStdout();
    }
    void report_once() {
        log_report("ERR", "kestro_stop", 882, "SetEvent() failed: %lu\n", 6UL);
    }

    ScratchFolder folder;
    std::string log_path, rotated_path;
};

TEST_F(LogTest, LinesHaveTheExactFormat) {
    struct Case {
        unsigned microseconds;
        const char* routine;
        int line;
        const char* expected;
    };
    const Case cases[] = {
        {4512, "kestro_stop", 882, "2024-03-05 14:07:09:4512::kestro_stop :882 : ERR: SetEvent() failed: 6\n"},
        {7, "kestro_stop", 882, "2024-03-05 14:07:09:007::kestro_stop :882 : ERR: SetEvent() failed: 6\n"},
        {45, "kestro_stop", 882, "2024-03-05 14:07:09:045::kestro_stop :882 : ERR: SetEvent() failed: 6\n"},
        {999999, "kestro_stop", 882, "2024-03-05 14:07:09:999999::kestro_stop :882 : ERR: SetEvent() failed: 6\n"},
        {0, "kestro_redirection_allocate_buf", 722,
         "2024-03-05 14:07:09:000::kestro_redirection_allocate_buf:722 : ERR: SetEvent() failed: 6\n"},
        {120, "x", 7, "2024-03-05 14:07:09:120::x           :7   : ERR: SetEvent() failed: 6\n"},
    };
    std::tm when = {};
    when.tm_year = 124;
    when.tm_mon = 2;
    when.tm_mday = 5;
    when.tm_hour = 14;
    when.tm_min = 7;
    when.tm_sec = 9;
    g_fixed_time = timegm(&when);
    log_set_time_source(&fixed_time);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        std::remove(log_path.c_str());
        EXPECT_EQ(init_and_capture(), "");
        standin::set_system_time(file_time(g_fixed_time, c.microseconds));
        log_report("ERR", c.routine, c.line, "SetEvent() failed: %lu\n", 6UL);
        log_close();
        EXPECT_EQ(read_file(log_path), c.expected);
    }
}

TEST_F(LogTest, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        size_t existing_size;
        bool rotated;
    };
    for (Case c : {Case{1048576, false}, Case{1048577, true}, Case{10, false}}) {
        SCOPED_TRACE(c.existing_size);
        std::remove(rotated_path.c_str());
        write_file(log_path, std::string(c.existing_size, 'a'));
        EXPECT_EQ(init_and_capture(), "");
        report_once();
        log_close();
        if (c.rotated) {
            EXPECT_EQ(file_size(rotated_path), (long)c.existing_size);
            std::string fresh = read_file(log_path);
            EXPECT_EQ(std::count(fresh.begin(), fresh.end(), '\n'), 1) << "a new log holds only the new line";
            EXPECT_EQ(fresh.find("aaaa"), std::string::npos);
        } else {
            EXPECT_FALSE(file_exists(rotated_path));
            EXPECT_GT(file_size(log_path), (long)c.existing_size) << "appended to the existing log";
        }
    }
}

TEST_F(LogTest, RotationReplacesAnEarlierRotatedFile) {
    write_file(rotated_path, "older generation\n");
    write_file(log_path, std::string(1048577, 'b'));
    init_and_capture();
    log_close();
    EXPECT_EQ(file_size(rotated_path), 1048577);
    EXPECT_EQ(read_file(rotated_path).substr(0, 5), "bbbbb");
}

TEST_F(LogTest, ALogHeldOpenElsewhereIsNotRotatedButStillAppendedTo) {
    write_file(log_path, std::string(1048577, 'c'));
    HANDLE other = CreateFileA(standin::windows_path(log_path).c_str(), GENERIC_READ | GENERIC_WRITE,
                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                               nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    EXPECT_EQ(init_and_capture(), "");
    report_once();
    log_close();
    CloseHandle(other);
    EXPECT_FALSE(file_exists(rotated_path));
    EXPECT_GT(file_size(log_path), 1048577);
}

TEST_F(LogTest, FailuresPrintTheMessageWithoutLineEndAndLeaveNoLog) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
    };
    const std::string long_folder = folder.windows() + "\\" + std::string(240, 'd');
    const Case cases[] = {
        {"module path unavailable", [] { standin::fail_call("GetModuleFileNameA", 1, ERROR_ACCESS_DENIED); }},
        {"module path without a backslash", [] { standin::set_module_path("nxrservice.exe"); }},
        {"executable path filling its buffer", [&] { standin::set_module_path(long_folder + "\\nxrservice.exe"); }},
        {"rotation cannot move the log",
         [&] {
             write_file(log_path, std::string(1048577, 'e'));
             write_file(rotated_path, "kept");
             standin::fail_call("MoveFileExA", 1, ERROR_ACCESS_DENIED);
         }},
        {"open for appending fails", [] { standin::fail_call("_fsopen", 1, ERROR_ACCESS_DENIED); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        standin::reset();
        standin::set_module_path(folder.windows() + "\\nxrservice.exe");
        std::remove(log_path.c_str());
        std::remove(rotated_path.c_str());
        c.arrange();
        long size_before = file_size(log_path);
        EXPECT_EQ(init_and_capture(), "log_init failed.");
        report_once();
        EXPECT_EQ(file_size(log_path), size_before) << "the report is dropped";
        if (size_before > 0) {
            EXPECT_EQ(read_file(rotated_path), "kept");
        }
        log_close();
    }
}

// A deep folder: the executable's path, the log path and the rotated name each
// need room of their own, and only the one that does not fit fails.
TEST_F(LogTest, ADeepFolderFailsOnlyWhereAPathNoLongerFits) {
    struct Case {
        size_t folder_length;  // of the executable's folder; the log path is 24 longer
        bool large_log;
        bool opens;
        bool rotated;
    };
    const Case cases[] = {
        {245, false, false, false},  // executable path of 260: it may be cut, so nothing is trusted
        {240, false, false, false},  // executable fits, log path of 264 does not
        {235, false, true, false},   // log path of 259 fits; no rotation needs the longer name
        {235, true, false, false},   // rotation would need a name of 261: the log stays where it is
        {233, true, true, true},     // rotated name of 259 fits
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.folder_length << (c.large_log ? " with a large log" : ""));
        standin::reset();
        const std::string deep = folder.host() + "/" + std::string(c.folder_length - folder.host().size() - 1, 'd');
        ASSERT_EQ(deep.size(), c.folder_length);
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
        const std::string deep_log = deep + "/diradeverev_service.log";
        if (c.large_log) write_file(deep_log, std::string(1048577, 'g'));
        standin::set_module_path(standin::windows_path(deep) + "\\nxrservice.exe");
        EXPECT_EQ(init_and_capture(), c.opens ? "" : "log_init failed.");
        log_close();
        EXPECT_EQ(file_exists(deep_log + ".1"), c.rotated);
        if (c.large_log && !c.rotated) {
            EXPECT_EQ(file_size(deep_log), 1048577) << "left as it was";
        }
        std::remove((deep_log + ".1").c_str());
        std::remove(deep_log.c_str());
        rmdir(deep.c_str());
    }
}

TEST_F(LogTest, ReportsBeforeInitAndAfterCloseLeaveNoTrace) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    report_once();
    EXPECT_FALSE(file_exists(log_path));
    log_init();
    log_close();
    report_once();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(file_size(log_path), 0);
}

TEST_F(LogTest, ClosingAndReopeningWhileOtherThreadsReportKeepsLinesWhole) {
    constexpr int kThreads = 4;
    init_and_capture();
    std::atomic<bool> reporting{true};
    std::atomic<int> reports{0};
    std::vector<std::thread> reporters;
    for (int t = 0; t < kThreads; ++t)
        reporters.emplace_back([&] {
            while (reporting) {
                report_once();
                ++reports;
            }
        });
    // Not captured: capturing flushes every stream, the log's too, outside its lock.
    for (int i = 0; i < 100; ++i) {
        log_close();
        log_init();
    }
    // Let reports land in the open log before the reporters stop.
    for (int i = 0; i < 500 && file_size(log_path) < 1000; ++i) Sleep(2);
    reporting = false;
    for (auto& r : reporters) r.join();
    log_close();

    std::istringstream lines(read_file(log_path));
    const std::regex line_format(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3,6}::kestro_stop :882 : ERR: SetEvent\(\) failed: 6)");
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        EXPECT_TRUE(std::regex_match(line, line_format)) << line;
        ++count;
    }
    EXPECT_GT(count, 0);
    EXPECT_LE(count, reports.load());
}

}  // namespace
