// The diagnostics log: line format, rotation, failures and concurrency.
#include "host/host_fixture.h"
#include "log/log.h"
#include "log/report_throttle.h"
#include "peers/scripted_client.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <numeric>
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
    // Every line from now on at 2024-03-05 14:07:09 and 4512 microseconds.
    void fix_clock(unsigned microseconds = 4512) {
        std::tm when = {};
        when.tm_year = 124;
        when.tm_mon = 2;
        when.tm_mday = 5;
        when.tm_hour = 14;
        when.tm_min = 7;
        when.tm_sec = 9;
        g_fixed_time = timegm(&when);
        log_set_time_source(&fixed_time);
        standin::set_system_time(file_time(g_fixed_time, microseconds));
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
    fix_clock();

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

// Judged as the log is opened; a log of exactly 1 MiB is opened as it is,
// and the line written to it then rotates it (it would go past the limit).
TEST_F(LogTest, RotatesOnlyAboveOneMebibyte) {
    struct Case {
        size_t existing_size;
        bool rotated_at_open;
        bool rotated_by_line;
    };
    for (Case c : {Case{1048576, false, true}, Case{1048577, true, false}, Case{10, false, false}}) {
        SCOPED_TRACE(c.existing_size);
        std::remove(rotated_path.c_str());
        write_file(log_path, std::string(c.existing_size, 'a'));
        EXPECT_EQ(init_and_capture(), "");
        EXPECT_EQ(file_exists(rotated_path), c.rotated_at_open);
        report_once();
        log_close();
        if (c.rotated_at_open || c.rotated_by_line) {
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


// ---- rotation as a line is written ------------------------------------------------

// What report_once writes once fix_clock() has run.
const std::string kFixedLine = "2024-03-05 14:07:09:4512::kestro_stop :882 : ERR: SetEvent() failed: 6\n";

// Whole lines of filler, `size` bytes in all.
std::string filler(size_t size) {
    std::string text;
    while (text.size() + 100 <= size) text += std::string(99, 'f') + "\n";
    return text + std::string(size - text.size(), 'f');
}

TEST_F(LogTest, ALineThatWouldTakeTheLogPastItsLimitRotatesItFirst) {
    fix_clock();
    const size_t limit = kLogRotateAboveBytes;
    struct Case {
        const char* what;
        size_t existing;
        bool rotated;
        bool next_rotates;  // the line after it
    };
    const Case cases[] = {
        {"the line fills the log to its limit", limit - kFixedLine.size(), false, true},
        {"one byte more", limit - kFixedLine.size() + 1, true, false},
        {"a log of exactly the limit, kept at opening", limit, true, false},
        {"an empty log", 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        write_file(rotated_path, "older generation\n");
        const std::string existing = filler(c.existing);
        write_file(log_path, existing);
        EXPECT_EQ(init_and_capture(), "");
        report_once();
        if (c.rotated) {
            EXPECT_EQ(read_file(rotated_path), existing) << "the old log, whole, replacing the older generation";
            EXPECT_EQ(read_file(log_path), kFixedLine) << "the fresh log starts with the line";
        } else {
            EXPECT_EQ(read_file(rotated_path), "older generation\n");
            EXPECT_EQ(read_file(log_path), existing + kFixedLine);
        }
        EXPECT_LE(file_size(log_path), (long)limit);
        const std::string before = read_file(log_path);
        report_once();  // after a rotation, into the fresh log
        log_close();
        if (c.next_rotates) {
            EXPECT_EQ(read_file(rotated_path), before);
            EXPECT_EQ(read_file(log_path), kFixedLine);
        } else {
            EXPECT_EQ(read_file(log_path), before + kFixedLine);
        }
    }
}

// A line longer than the limit goes whole into an empty log (rotating would
// only leave an empty ".1"); the next line rotates it.
TEST_F(LogTest, ALineLongerThanTheLimitGoesWholeIntoAnEmptyLog) {
    fix_clock();
    std::remove(log_path.c_str());
    init_and_capture();
    const std::string huge(kLogRotateAboveBytes + 100, 'h');
    log_report("ERR", "kestro_stop", 882, "%s\n", huge.c_str());
    EXPECT_FALSE(file_exists(rotated_path));
    const std::string prefix = kFixedLine.substr(0, kFixedLine.find("ERR: ") + 5);
    EXPECT_EQ(read_file(log_path), prefix + huge + "\n");
    report_once();
    log_close();
    EXPECT_EQ(read_file(rotated_path), prefix + huge + "\n");
    EXPECT_EQ(read_file(log_path), kFixedLine);
}

TEST_F(LogTest, ARotationThatCannotBeDoneWhileWritingLosesNoLog) {
    fix_clock();
    const std::string existing = filler(kLogRotateAboveBytes - 10);
    HANDLE other = INVALID_HANDLE_VALUE;
    struct Case {
        const char* what;
        std::function<void()> arrange;  // after log_init
        bool moved;                     // the first line's rotation moved the log
    };
    const Case cases[] = {
        {"the move fails", [] { standin::fail_call("MoveFileExA", 1, ERROR_ACCESS_DENIED); }, false},
        {"another program holds the log open",
         [&] {
             other = CreateFileA(standin::windows_path(log_path).c_str(), GENERIC_READ,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                 nullptr);
             ASSERT_NE(other, INVALID_HANDLE_VALUE);
         },
         false},
        {"the fresh log cannot be opened", [] { standin::fail_call("_fsopen", 1, ERROR_ACCESS_DENIED); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::remove(rotated_path.c_str());
        write_file(log_path, existing);
        EXPECT_EQ(init_and_capture(), "");
        c.arrange();
        report_once();
        if (!c.moved) {
            // Written on, as a log held open at log_init is; the next line tries again.
            EXPECT_FALSE(file_exists(rotated_path));
            EXPECT_EQ(read_file(log_path), existing + kFixedLine);
            if (other != INVALID_HANDLE_VALUE) {
                report_once();
                EXPECT_FALSE(file_exists(rotated_path)) << "still held";
                CloseHandle(other);
                other = INVALID_HANDLE_VALUE;
                report_once();
                EXPECT_EQ(read_file(rotated_path), existing + kFixedLine + kFixedLine);
            } else {
                report_once();
                EXPECT_EQ(read_file(rotated_path), existing + kFixedLine);
            }
            EXPECT_EQ(read_file(log_path), kFixedLine);
        } else {
            // Moved, and no log to write to until the next log_init.
            EXPECT_EQ(read_file(rotated_path), existing);
            EXPECT_FALSE(file_exists(log_path));
            report_once();
            EXPECT_FALSE(file_exists(log_path));
            EXPECT_EQ(init_and_capture(), "");
            report_once();
            EXPECT_EQ(read_file(log_path), kFixedLine);
        }
        log_close();
    }
}

// Lines without end (what a flood of clients would cause, were nothing
// throttled): the log being written never grows past twice its limit. Past the
// limit it moves to ".1"; while it cannot move (another program holds it open)
// lines go on into it up to twice the limit, then are dropped and counted, and
// the count is the first line of the log once it can move again.
TEST_F(LogTest, AFloodNeverTakesTheLogPastTwiceItsLimit) {
    fix_clock();
    const size_t lines = 3 * kLogRotateAboveBytes / kFixedLine.size();  // three times what one file may hold
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "another program holds the log open" : "the log moves");
        std::remove(log_path.c_str());
        std::remove(rotated_path.c_str());
        EXPECT_EQ(init_and_capture(), "");
        report_once();  // the log exists: another program can open it
        HANDLE other = INVALID_HANDLE_VALUE;
        if (held) {
            other = CreateFileA(standin::windows_path(log_path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
            ASSERT_NE(other, INVALID_HANDLE_VALUE);
        }
        long largest = 0;
        for (size_t i = 1; i < lines; ++i) {
            report_once();
            if (i % 1000 == 0) largest = std::max(largest, file_size(log_path));
        }
        largest = std::max(largest, file_size(log_path));
        EXPECT_LE(largest, 2 * (long)kLogRotateAboveBytes);
        if (!held) {
            EXPECT_LE(largest, (long)kLogRotateAboveBytes);
            EXPECT_LE(file_size(rotated_path), (long)kLogRotateAboveBytes);
            log_close();
            continue;
        }
        EXPECT_FALSE(file_exists(rotated_path));
        CloseHandle(other);
        report_once();  // the log moves now: the count of what was dropped comes first
        log_close();
        const std::string old = read_file(rotated_path);
        const std::string fresh = read_file(log_path);
        const size_t kept = (size_t)std::count(old.begin(), old.end(), '\n');
        std::smatch count;
        const std::regex count_line(
            R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3,6}::log_write   :\d+ *: ERR: (\d+) lines not written: the log had reached twice its limit and could not be moved to \.1\n)");
        ASSERT_TRUE(std::regex_search(fresh, count, count_line)) << fresh.substr(0, 300);
        EXPECT_EQ(count.position(0), 0) << fresh.substr(0, 300);
        EXPECT_EQ(kept + std::stoul(count[1]), lines) << "every line written or counted";
        EXPECT_EQ(fresh.substr(fresh.size() - kFixedLine.size()), kFixedLine);
    }
}

// Several threads write across the one rotation their lines cause: every line
// lands whole in one of the two files, each writer's in its order; with the
// service thread closing and reopening the log meanwhile, lines may be dropped
// while it is closed, but none is torn or doubled.
TEST_F(LogTest, WritersAcrossARotationTearAndDoubleNoLine) {
    constexpr int kWriters = 4;
    constexpr int kLines = 1500;  // about 440 KB in all: one rotation
    const std::regex line_format(
        R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d:\d{3,6}::writer      :(\d)   : ERR: line (\d+) of writer (\d))");
    for (const bool reopening : {false, true}) {
        SCOPED_TRACE(reopening ? "while the log is closed and reopened" : "writers only");
        std::remove(rotated_path.c_str());
        const std::string existing = filler(kLogRotateAboveBytes - 100000);
        write_file(log_path, existing);
        init_and_capture();
        std::atomic<int> writing{kWriters};
        std::vector<int> lines_written(kWriters, 0);
        std::vector<std::thread> writers;
        for (int t = 0; t < kWriters; ++t)
            writers.emplace_back([&, t] {
                // Lines dropped while the log is closed do not count towards the limit: go on
                // until the log has rotated (within a bound).
                int i = 0;
                for (; i < kLines || (i < 20 * kLines && !file_exists(rotated_path)); ++i)
                    log_report("ERR", "writer", t, "line %d of writer %d\n", i, t);
                lines_written[t] = i;
                --writing;
            });
        // Not captured: capturing flushes every stream, the log's too, outside its lock.
        int reopenings = 0;
        while (reopening && writing > 0) {
            log_close();
            log_init();
            ++reopenings;
        }
        for (auto& w : writers) w.join();
        log_close();

        ASSERT_TRUE(file_exists(rotated_path)) << "the writers took the log past its limit";
        const std::string old = read_file(rotated_path);
        EXPECT_EQ(old.substr(0, existing.size()), existing);
        EXPECT_LE(old.size(), kLogRotateAboveBytes);
        EXPECT_LE(file_size(log_path), (long)kLogRotateAboveBytes);
        std::istringstream lines(old.substr(existing.size()) + read_file(log_path));
        std::vector<int> next(kWriters, 0);  // each writer's lines in order, none twice
        int count = 0;
        std::string line;
        while (std::getline(lines, line)) {
            std::smatch m;
            ASSERT_TRUE(std::regex_match(line, m, line_format)) << line;
            const int t = std::stoi(m[3]);
            ASSERT_EQ(std::stoi(m[1]), t) << line;
            ASSERT_GE(std::stoi(m[2]), next[t]) << line;
            next[t] = std::stoi(m[2]) + 1;
            ++count;
        }
        const int total = std::accumulate(lines_written.begin(), lines_written.end(), 0);
        if (!reopening) {
            EXPECT_EQ(count, total) << "none lost";
        } else {
            EXPECT_GT(reopenings, 0);
            EXPECT_LE(count, total);
        }
    }
}


// ---- the throttle of lines a client can cause ---------------------------------------

class ReportThrottleTest : public LogTest {
protected:
    void SetUp() override {
        LogTest::SetUp();
        init_and_capture();
    }
    // The messages written so far (what follows "ERR: "), one per line.
    std::vector<std::string> messages() {
        std::vector<std::string> out;
        std::istringstream lines(read_file(log_path));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t at = line.find(" ERR: ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 6));
        }
        return out;
    }
    ThrottleClock clock;
};

// One step of a case: a refusal from 10.0.0.n (written by the test when the
// throttle lets it through), time passing, or a flush.
struct Step {
    enum Kind { refuse, wait, flush_due, flush_all } kind;
    unsigned n;  // the address's last byte, or milliseconds
};

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
// Refusals from 10.0.0.first to 10.0.0.last, `times` each, one millisecond apart.
std::vector<Step> refusals(unsigned first, unsigned last, unsigned times = 1) {
    std::vector<Step> steps;
    for (unsigned n = first; n <= last; ++n)
        for (unsigned i = 0; i < times; ++i) steps.push_back({Step::refuse, n}), steps.push_back({Step::wait, 1});
    return steps;
}
std::vector<Step> wait(unsigned ms) { return {{Step::wait, ms}}; }
std::string written(unsigned first, unsigned last = 0) {
    return "refusal from 10.0.0." + std::to_string(first) + (last ? " to " + std::to_string(last) : "");
}
std::string counted(unsigned n, unsigned count) {
    return "test refused: 10.0.0." + std::to_string(n) + ", " + std::to_string(count) + " more suppressed in 60 s";
}
std::string beyond_table(unsigned count) {
    return "test refused: " + std::to_string(count) + " more suppressed in 60 s from addresses beyond the 64 followed";
}

TEST_F(ReportThrottleTest, WritesTheFirstCountsTheRestAndWritesTheCount) {
    static_assert(kReportThrottleIntervalMs == 60000 && kReportThrottleSharedLines == 32 &&
                      kReportThrottleAddresses == 64,
                  "the cases below are written for these");
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<std::string> expected;  // runs of refusals written are shown as "from a to b"
    };
    const Case cases[] = {
        {"repeats are counted; the count comes with the next refusal after the interval",
         refusals(1, 1, 4) + wait(59995) + refusals(1, 1) + refusals(1, 1),  // the last 60000 ms after the first
         {written(1), counted(1, 4), written(1)}},
        {"without repeats no count line", refusals(1, 1) + wait(60000) + refusals(1, 1) + std::vector<Step>{{Step::flush_all, 0}},
         {written(1), written(1)}},
        {"each address on its own",
         refusals(1, 2) + refusals(1, 1) + refusals(2, 2, 2) + std::vector<Step>{{Step::flush_all, 0}},
         {written(1, 2), counted(1, 1), counted(2, 2)}},
        {"the periodic flush writes only the counts that are due, and forgets their addresses",
         refusals(1, 1, 2) + wait(30000) + refusals(2, 2, 2) + wait(30000) + std::vector<Step>{{Step::flush_due, 0}} +
             wait(30000) + std::vector<Step>{{Step::flush_due, 0}} + refusals(1, 1),
         {written(1, 2), counted(1, 1), counted(2, 1), written(1)}},
        {"the stop writes every count, due or not", refusals(1, 1, 3) + std::vector<Step>{{Step::flush_all, 0}},
         {written(1), counted(1, 2)}},
        {"a full table: each address keeps its line for the minute, and the next minute starts afresh",
         refusals(1, 1, 3) + refusals(2, 32) + wait(60000) + refusals(33, 64) + wait(60000) + refusals(65, 65) +
             refusals(1, 1),
         {written(1, 32), counted(1, 2), written(33, 65), written(1)}},
        {"32 addresses do not use up the minute's lines: every address's first line is its own",
         refusals(1, 40) + refusals(1, 1) + refusals(35, 35) + wait(60000) + std::vector<Step>{{Step::flush_due, 0}},
         {written(1, 40), counted(1, 1), counted(35, 1)}},
        {"beyond the 64 addresses followed, 32 lines shared, then one count without an address",
         refusals(1, 64) + refusals(65, 100) + refusals(101, 120) + refusals(1, 1) + wait(60000) +
             std::vector<Step>{{Step::flush_due, 0}},
         {written(1, 96), counted(1, 1), beyond_table(24)}},
        {"the count beyond the table goes out when the minute ends, also with a refusal",
         refusals(1, 100) + wait(59900) + refusals(100, 100), {written(1, 96), beyond_table(4), written(100)}},
        {"every followed address's count is written, however many",
         refusals(1, 64, 2) + wait(60000) + std::vector<Step>{{Step::flush_due, 0}},
         [] {
             std::vector<std::string> e{written(1, 64)};
             for (unsigned n = 1; n <= 64; ++n) e.push_back(counted(n, 1));
             return e;
         }()},
        {"more addresses than the table, with repeats: every refusal written or counted",
         refusals(1, 1, 3) + refusals(2, 64) + refusals(65, 65) + wait(60000) + refusals(1, 1),
         {written(1, 65), counted(1, 2), written(1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        clock.next_interval();
        log_close();
        std::remove(log_path.c_str());
        init_and_capture();
        ReportThrottle throttle("t", "test refused");
        unsigned refused = 0;
        for (const Step& step : c.steps) {
            switch (step.kind) {
            case Step::refuse:
                ++refused;
                if (throttle.admit(0x0a000000u + step.n))
                    log_report("ERR", "t", 1, "refusal from 10.0.0.%u\n", step.n);
                break;
            case Step::wait: clock.advance(step.n); break;
            case Step::flush_due: throttle.flush(false); break;
            case Step::flush_all: throttle.flush(true); break;
            }
        }
        // Runs of refusals written in a row are shown as one entry.
        std::vector<std::string> seen;
        unsigned run_first = 0, run_last = 0;
        auto end_run = [&] {
            if (run_first != 0) seen.push_back(written(run_first, run_first == run_last ? 0 : run_last));
            run_first = 0;
        };
        const std::string refusal = "refusal from 10.0.0.";
        for (const std::string& m : messages()) {
            if (m.rfind(refusal, 0) == 0) {
                const unsigned n = (unsigned)std::stoul(m.substr(refusal.size()));
                if (run_first != 0 && n == run_last + 1) {
                    run_last = n;
                    continue;
                }
                end_run();
                run_first = run_last = n;
            } else {
                end_run();
                seen.push_back(m);
            }
        }
        end_run();
        EXPECT_EQ(seen, c.expected);

        // Whatever the case, every refusal is written or counted, once.
        clock.next_interval();
        throttle.flush(true);
        unsigned accounted = 0;
        const std::regex count_line(R"(test refused: (?:10\.0\.0\.\d+, )?(\d+) more suppressed in 60 s.*)");
        for (const std::string& m : messages()) {
            std::smatch match;
            if (m.rfind(refusal, 0) == 0)
                ++accounted;
            else if (std::regex_match(m, match, count_line))
                accounted += (unsigned)std::stoul(match[1]);
            else
                ADD_FAILURE() << m;
        }
        EXPECT_EQ(accounted, refused);
    }
}

// Refusals from several threads while time passes and the service thread
// flushes: nothing is lost or counted twice.
TEST_F(ReportThrottleTest, RefusalsFromSeveralThreadsAreEachWrittenOrCounted) {
    constexpr int kThreads = 4;
    constexpr int kRefusals = 2000;
    ReportThrottle throttle("t", "test refused");
    std::atomic<int> refusing{kThreads};
    std::atomic<unsigned> written_lines{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRefusals; ++i) {
                const uint32_t address = 0x0a000000u + (uint32_t)((t * 7 + i) % 100);  // more than the table holds
                if (throttle.admit(address)) {
                    log_report("ERR", "t", 1, "refusal from 10.0.0.%u\n", (unsigned)(address & 0xff));
                    ++written_lines;
                }
            }
            --refusing;
        });
    while (refusing > 0) {
        clock.advance(5000);
        throttle.flush(false);
    }
    for (auto& t : threads) t.join();
    clock.next_interval();
    throttle.flush(true);
    unsigned written = 0, counted = 0;
    const std::regex count_line(R"(test refused: (?:10\.0\.0\.\d+, )?(\d+) more suppressed in 60 s.*)");
    for (const std::string& m : messages()) {
        std::smatch match;
        if (m.rfind("refusal from 10.0.0.", 0) == 0)
            ++written;
        else if (std::regex_match(m, match, count_line))
            counted += (unsigned)std::stoul(match[1]);
        else
            ADD_FAILURE() << m;
    }
    EXPECT_EQ(written, written_lines.load());
    EXPECT_EQ(written + counted, (unsigned)(kThreads * kRefusals));
}

}  // namespace

namespace {

// ---- lines a client causes through the service ----------------------------------------

// A client that announces an empty bus identifier again and again: one line
// for the minute and a count, not a line each (which would soon have washed
// every earlier line out of the log).
TEST_F(ReportThrottleTest, RefusedAnnouncementsOfOneClientWriteOneLineAndACount) {
    report_throttles_flush(true);  // what earlier tests left counted goes out before this log begins
    log_close();
    std::remove(log_path.c_str());
    init_and_capture();
    WinsockSession winsock;
    ProbedListener listener;
    ASSERT_NE(listener.start(), -1);
    constexpr unsigned kTries = 30;
    for (unsigned i = 0; i < kTries; ++i) {
        // A connection is read only while its client has few others in reading.
        ASSERT_TRUE(wait_until([&] { return listener.in_reading() == 0; }));
        SOCKET s = connect_local(listener.listening_port());
        ASSERT_NE(s, INVALID_SOCKET);
        ASSERT_TRUE(send_all(s, announcement_bytes({""})));
        read_until_end(s, 5000);  // refused: closed once read
        closesocket(s);
    }
    clock.next_interval();
    report_throttles_flush(false);
    std::vector<std::string> refusals;
    for (const std::string& m : messages())
        if (m.find("announcement refused") != std::string::npos) refusals.push_back(m);
    ASSERT_EQ(refusals.size(), 2u) << testing::PrintToString(refusals);
    EXPECT_TRUE(std::regex_match(refusals[0],
                                 std::regex(R"(announcement refused: client 127\.0\.0\.1:\d+, an empty bus identifier)")))
        << refusals[0];
    EXPECT_EQ(refusals[1], "announcement refused: 127.0.0.1, " + std::to_string(kTries - 1) + " more suppressed in 60 s");
}

}  // namespace

namespace {

// ---- the fair budget itself -------------------------------------------------------------

// Small limits, so that each rule shows in a few steps: an address has 3 a
// window, 1 of them its own; 2 are shared beyond the reserves; 2 addresses
// are followed. 'A', 'B', 'C' are addresses; each step is whether the item is
// written ('w') or counted ('-'); '|' ends the window, with the counts due.
TEST(ClientBudgetTest, ReservesSharedItemsAndTheTableEachHoldTheirBound) {
    constexpr ClientBudgetLimits kLimits{1000, 3, 1, 2, 2};
    struct Case {
        const char* what;
        const char* items;     // addresses, '|' for the window's end
        const char* outcomes;  // 'w' or '-' per address
        std::vector<std::string> counts;  // at the ends, "A:n", or "*:n" for those beyond the table
    };
    const Case cases[] = {
        {"one address: its own, then the shared, then counted", "AAAAA|", "www--", {"A:2"}},
        {"the shared items used up, another address still has its own", "AAAB B|", "wwww-", {"B:1"}},
        {"beyond the table: what is left of the shared, then one count", "ABCCC|", "wwww-", {"*:1"}},
        {"beyond the table with nothing shared left: counted at once", "AAABC|", "wwww-", {"*:1"}},
        {"a new window: everyone starts afresh, the table too", "AAAAC|CA|", "www-ww w", {"A:1", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ClientBudget budget(kLimits);
        uint64_t now = 0;
        std::string outcomes;
        std::vector<std::string> counts;
        std::vector<ClientCount> due;
        for (const char* item = c.items; *item != '\0'; ++item) {
            if (*item == ' ') continue;
            if (*item == '|') {
                now += kLimits.window_ms;
                budget.roll(now, false, &due);
                std::string at_end;
                for (const ClientCount& count : due)
                    at_end += std::string(at_end.empty() ? "" : " ") +
                              (count.followed ? std::string(1, (char)count.address) : "*") + ":" +
                              std::to_string(count.count);
                counts.push_back(at_end);
                due.clear();
                continue;
            }
            outcomes += budget.admit((uint32_t)*item, ++now, &due) ? 'w' : '-';
            EXPECT_TRUE(due.empty()) << "counts only at a window's end";
        }
        std::string expected_outcomes;
        for (const char* o = c.outcomes; *o != '\0'; ++o)
            if (*o != ' ') expected_outcomes += *o;
        EXPECT_EQ(outcomes, expected_outcomes);
        EXPECT_EQ(counts, c.counts);
    }
}

}  // namespace
