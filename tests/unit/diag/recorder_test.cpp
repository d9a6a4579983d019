// Function tracer and event recorder: the records a scope makes, the log file's name,
// lines and creation, and the queue bound while there is no file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diag/event_recorder.h"
#include "diag/function_tracer.h"
#include "platform/clock.h"
#include "platform/debug_output.h"

namespace {

using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

// Makes trace records with function scopes, lets the recorder write them, and checks the resulting
// log file. A scope queues one record on entry and one on exit; the recorder, once started, moves
// queued records to the file, and stopping it lets a test read the finished result. Queue,
// recorder and clock override belong to the process, so the fixture stops, empties and resets them
// around each test. A fixed clock and private TEMP and TZ values make the file's name and the
// times in it predictable.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Lines ended by "\r\n"; a trailing remainder without it is returned as the last entry.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    // end is assigned in the condition before any use. The step of 2 skips both bytes of the line
    // end, so "a\r\nb" gives "a" and then, from the remainder below, "b".
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2) {
        lines.push_back(text.substr(start, end - start));
    }
    if (start < text.size()) lines.push_back(text.substr(start));
    return lines;
}

// Gives the id of the calling thread, so it matches a record only when called on the thread that
// made it.
std::string Tid() { return std::to_string(static_cast<unsigned>(::syscall(SYS_gettid))); }

// Sets a variable, or removes it when value is null, and puts the earlier state back on
// destruction. tzset follows each change because the C library keeps its own copy of the time
// zone. Objects for the same variable must end in reverse order, as the nested TEMP override in
// the queue test does.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : _name(name) {
        // Copied at once, since the pointer from getenv may not survive the setenv below.
        if (const char* old = std::getenv(name)) _old = old;
        if (value != nullptr) {
            ::setenv(name, value, 1);
        } else {
            ::unsetenv(name);
        }
        ::tzset();
    }
    ~ScopedEnv() {
        if (_old) {
            ::setenv(_name, _old->c_str(), 1);
        } else {
            ::unsetenv(_name);
        }
        ::tzset();
    }

private:
    // Kept as a pointer, so the name must outlive the object; the tests pass literals.
    const char* _name;
    // Empty means the variable did not exist, and it is then removed again, which is not the same
    // as setting it to an empty string.
    std::optional<std::string> _old;
};

class RecorderTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Stops before discarding, so that no recorder is taking records while the queue is
        // emptied. Code run earlier in the process may have queued some.
        diag::StopEventRecorder();
        diag::DiscardQueuedTraceRecordsForTesting();
        char pattern[] = "/tmp/diag_recorder_XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        _dir = pattern;
        _temp.emplace("TEMP", _dir.c_str());
        // Local time 5:30 ahead of UTC, so that the minute written differs from the file's.
        _tz.emplace("TZ", "XST-5:30");
        SetClock("2024-03-05 14:07:42.123");
    }
    void TearDown() override {
        // The recorder has to end first: the clock, the variables and the directory it works with
        // are taken away below.
        diag::StopEventRecorder();
        diag::DiscardQueuedTraceRecordsForTesting();
        platform::SetUtcClockForTesting({});
        _tz.reset();
        _temp.reset();
        std::filesystem::remove_all(_dir);
    }
    static void SetClock(const char* utc) {
        const ptime now = time_from_string(utc);
        // The lambda holds the time by value, because the clock is read long after this function
        // has returned.
        platform::SetUtcClockForTesting([now] { return now; });
    }
    // The default suits the 14:07:42 set in SetUp. The hour is not part of the name.
    std::string LogPath(const char* minuteSecond = "07_42") const {
        return _dir + "/MDNS_LOG_" + minuteSecond + ".txt";
    }
    // Starts the recorder, lets it write what is queued, and stops it.
    static void RunRecorder() {
        // A failed ASSERT here leaves only this helper; the calling test goes on.
        ASSERT_TRUE(diag::StartEventRecorder());
        diag::StopEventRecorder();
    }

    std::string _dir;
    std::optional<ScopedEnv> _temp;
    std::optional<ScopedEnv> _tz;
};

uint32_t g_scopeLine = 0;

// Stands in for an exported function: traced, with three ways out.
int ExportLike(int wayOut) {
    // Both statements must stay on one line: the scope records its own line number, and __LINE__
    // has to yield the same one. The assignment also comes before every way out, so the test can
    // rely on it after a throw.
    DIAG_TRACE_FUNCTION("MDNSDovex_Api", "Dovex_Initialize"); g_scopeLine = __LINE__;
    if (wayOut == 1) return 1;
    if (wayOut == 2) throw std::runtime_error("thrown");
    return 0;
}

TEST_F(RecorderTest, TracedCallWritesEntryThenExitOnEveryWayOut) {
    for (int wayOut : {0, 1, 2}) {  // normal return, early return, exception
        SCOPED_TRACE(wayOut);
        // The recorder writes over an existing file without shortening it, so the previous round's
        // file is removed to keep the rounds independent.
        std::filesystem::remove(LogPath());
        try {
            ExportLike(wayOut);
        } catch (const std::runtime_error&) {
        }
        // No recorder was running during the call; its two records waited in the queue until now.
        RunRecorder();
        // 14:07:42.123 UTC is 19:37:42.123 local.
        const std::string fields = "\t" + std::to_string(g_scopeLine) + "\t" + Tid() + "\t37:42:123";
        EXPECT_EQ(ReadFile(LogPath()),
                  "MDNSDovex_Api\tDovex_Initialize\tEntering Function" + fields + "\r\n" +
                  "MDNSDovex_Api\tDovex_Initialize\tExiting Function" + fields + "\r\n");
        EXPECT_EQ(diag::QueuedTraceRecordCountForTesting(), 0u);
    }
}

TEST_F(RecorderTest, ScopeQueuesTwoRecordsWithOneIdAndBit31OnExit) {
    // With "zz" added the source is 256 bytes, of which 255 fit, so one z remains. The function
    // name is also 256 bytes, but 255 would split its last 2-byte character, so it ends at 254.
    const std::string longSource = std::string(127, 'x') + std::string(127, 'y');  // 254 bytes
    std::string longFunction;
    for (int i = 0; i < 128; ++i) longFunction += "\xC3\xA9";  // 256 bytes of é
    {
        diag::FunctionTraceScope scope((longSource + "zz").c_str(), longFunction.c_str(), 7);
    }
    const auto records = diag::QueuedTraceRecordsForTesting();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_STREQ(records[0].text, "Entering Function");
    EXPECT_STREQ(records[1].text, "Exiting Function");
    EXPECT_EQ(records[0].messageId & 0x80000000u, 0u);
    // Entry and exit share the lower 31 bits and can be paired by them: an entry with id 5 would
    // have the exit id 0x80000005.
    EXPECT_EQ(records[1].messageId, records[0].messageId | 0x80000000u);
    for (const auto& r : records) {
        EXPECT_EQ(std::string(r.sourceFile), (longSource + "z").substr(0, 255));
        EXPECT_EQ(std::string(r.function), longFunction.substr(0, 254)) << "cut inside a character";
        EXPECT_EQ(r.line, 7u);
        EXPECT_EQ(std::to_string(r.thread), Tid());
    }
}

TEST_F(RecorderTest, MessageIdsFollowEachOtherInThirtyOneBits) {
    const uint32_t first = diag::GetUniqueMessageID();
    const uint32_t second = diag::GetUniqueMessageID();
    // The mask makes the check hold at the wrap as well, where 0x7FFFFFFF is followed by 0. Bit 31
    // stays free to mark exits.
    EXPECT_EQ(second, (first + 1) & 0x7FFFFFFFu);
    EXPECT_EQ(second & 0x80000000u, 0u);
}

TEST_F(RecorderTest, FileIsNamedByUtcMinuteAndSecondOfTheFirstWrite) {
    { DIAG_TRACE_FUNCTION("src", "fn"); }
    // The records were made at 14:07:42; the file is opened when the recorder first writes.
    SetClock("2024-03-05 14:59:03.000");
    RunRecorder();
    EXPECT_FALSE(std::filesystem::exists(LogPath()));
    const auto lines = SplitLines(ReadFile(LogPath("59_03")));
    ASSERT_EQ(lines.size(), 2u);
    // A record's time is taken when the scope runs, not when it is written: 14:07:42.123 UTC is
    // 37:42:123 here although the file is named 59_03.
    EXPECT_TRUE(lines[0].ends_with("\t37:42:123")) << lines[0];  // the record's own time
}

TEST_F(RecorderTest, ExistingFileIsOverwrittenFromItsStart) {
    // Far longer than the two new lines, and without a line end. An unchanged size of 4000
    // therefore rules out both appending and truncating, and what is left of the #'s becomes the
    // third line.
    const std::string old(4000, '#');
    std::ofstream(LogPath(), std::ios::binary) << old;
    { DIAG_TRACE_FUNCTION("src", "fn"); }
    RunRecorder();
    const std::string text = ReadFile(LogPath());
    ASSERT_EQ(text.size(), old.size()) << "appended or truncated";
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_TRUE(lines[0].starts_with("src\tfn\tEntering Function\t"));
    EXPECT_TRUE(lines[1].starts_with("src\tfn\tExiting Function\t"));
    EXPECT_EQ(lines[2], old.substr(0, lines[2].size()));
}

TEST_F(RecorderTest, SymbolicLinkAtTheLogPathIsNotFollowed) {
    const std::string target = _dir + "/target";
    std::ofstream(target) << "keep";
    std::filesystem::create_symlink(target, LogPath());
    { DIAG_TRACE_FUNCTION("src", "fn"); }
    RunRecorder();
    EXPECT_EQ(ReadFile(target), "keep");
    EXPECT_EQ(diag::QueuedTraceRecordCountForTesting(), 2u) << "records must wait for a file";

    // Once the path is free the waiting records are written, to a private file.
    std::filesystem::remove(LogPath());
    RunRecorder();
    EXPECT_EQ(SplitLines(ReadFile(LogPath())).size(), 2u);
    struct stat st {};
    // lstat, because stat would follow a link and report its target as a regular file.
    ASSERT_EQ(::lstat(LogPath().c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(RecorderTest, QueueIsBoundedWithoutTempAndDropsTheOldest) {
    platform::DebugOutputCapture debug;
    {
        // Without TEMP the recorder runs but has no place for its file, so the records pile up in
        // the queue.
        ScopedEnv noTemp("TEMP", nullptr);
        ASSERT_TRUE(diag::StartEventRecorder());
        // 5001 scopes make 10002 records: the two of scope 0 are dropped.
        for (uint32_t i = 0; i <= 5000; ++i) diag::FunctionTraceScope scope("src", "fn", i);
        EXPECT_EQ(diag::QueuedTraceRecordCountForTesting(), diag::kMaxQueuedTraceRecords);
        // Stops while TEMP is still unset, so nothing is written yet. The 10000 kept records go
        // out in the RunRecorder call after the block, when TEMP is back.
        diag::StopEventRecorder();
    }
    RunRecorder();

    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), diag::kMaxQueuedTraceRecords);
    // The loop index was passed as the line number, so it identifies the scope. The file starting
    // at 1 and ending at 5000 shows that the oldest records were dropped, not the newest.
    EXPECT_TRUE(lines.front().starts_with("src\tfn\tEntering Function\t1\t")) << lines.front();
    EXPECT_TRUE(lines.back().starts_with("src\tfn\tExiting Function\t5000\t")) << lines.back();

    const auto texts = debug.Texts();
    const auto count = [&](const std::string& part) {
        return std::count_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(part) != std::string::npos; });
    };
    // Two records were dropped, yet the full queue is reported once; the number lost appears in a
    // separate text.
    EXPECT_EQ(count("Trace record queue full (10000 records)"), 1);
    EXPECT_EQ(count("Trace records dropped while the log file could not be written: 2"), 1);
}

TEST_F(RecorderTest, ConcurrentScopesAreEachWrittenOnceInTheirThreadsOrder) {
    constexpr int kThreads = 4;
    constexpr uint32_t kScopes = 300;
    // Started before the threads, so that records are written while others are still being queued.
    ASSERT_TRUE(diag::StartEventRecorder());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([] {
            for (uint32_t i = 0; i < kScopes; ++i) diag::FunctionTraceScope scope("src", "fn", i);
        });
    }
    // Joining before the stop makes sure all 4 * 300 * 2 = 2400 records are queued by then. That
    // is well under the queue limit, so none may be missing.
    for (auto& t : threads) t.join();
    diag::StopEventRecorder();

    // Per thread id, the lines must be Entering i, Exiting i for i = 0, 1, ...
    std::map<std::string, uint32_t> nextLine;
    std::map<std::string, bool> entered;
    const auto lines = SplitLines(ReadFile(LogPath()));
    ASSERT_EQ(lines.size(), kThreads * kScopes * 2);
    // The time is a constant because the fixed clock gives each record the same one.
    const std::regex form(R"(src\tfn\t(Entering|Exiting) Function\t(\d+)\t(\d+)\t37:42:123)");
    for (const std::string& line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line;
        const std::string tid = m[3];
        const bool entering = m[1] == "Entering";
        // A thread seen for the first time has false in the map, so its first line must be an
        // entry; after that entries and exits must alternate.
        ASSERT_EQ(entering, !entered[tid]) << line;
        ASSERT_EQ(std::stoul(m[2]), nextLine[tid]) << line;
        // Advances only after the exit, so both lines of scope i are checked against the same i.
        // Lines of different threads may be mixed in any way.
        if (!entering) ++nextLine[tid];
        entered[tid] = entering;
    }
    EXPECT_EQ(nextLine.size(), static_cast<size_t>(kThreads));
}

TEST_F(RecorderTest, StartIsIdempotentAndStopWithoutStartIsHarmless) {
    diag::StopEventRecorder();
    ASSERT_TRUE(diag::StartEventRecorder());
    // A second start must succeed without adding a second writer; the file would otherwise be at
    // risk of holding more than the two lines expected at the end.
    ASSERT_TRUE(diag::StartEventRecorder());
    { DIAG_TRACE_FUNCTION("src", "fn"); }
    diag::StopEventRecorder();
    diag::StopEventRecorder();
    // One thread wrote each record once.
    EXPECT_EQ(SplitLines(ReadFile(LogPath())).size(), 2u);
}

}  // namespace
