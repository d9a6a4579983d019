// Summarising repeated trace lines: the throttle's windows on their own, and the engine trace
// logger under a flood of one kind of line.
#include "diag/tracethrottle.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "diag/clog.h"
#include "platform/event_trace.h"
#include "support/fakeclock.h"

namespace {

using tmdns::TraceThrottle;

constexpr const char* kParse = "parse error: ignoring packet (%s)";
constexpr const char* kDistant = "ignoring packet from distant address %u bytes from %s @%s";

TEST(TraceThrottle, FirstFivePerSecondThenOneCount) {
    TraceThrottle t;
    std::vector<TraceThrottle::Summary> due;
    int written = 0;
    // The last line comes at 99 * 5'000 = 495'000 us, so all 100 fall in the window opened at 0:
    // five are admitted and 95 are only counted.
    for (int i = 0; i < 100; ++i) written += t.Admit(kParse, 3, i * 5'000, due) ? 1 : 0;  // 100 lines in 0.5 s
    EXPECT_EQ(written, 5);
    EXPECT_TRUE(due.empty()) << "the count waits for the end of the second";
    EXPECT_TRUE(t.Admit(kDistant, 3, 600'000, due)) << "another kind has its own window";
    EXPECT_TRUE(due.empty());
    // One microsecond short of the full second of the window opened at 0, so the count must still
    // be held.
    t.Flush(999'999, false, due);
    EXPECT_TRUE(due.empty());
    t.Flush(1'000'000, false, due);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].format, kParse);
    EXPECT_EQ(due[0].level, 3);
    EXPECT_EQ(due[0].suppressed, 95u);
    EXPECT_EQ(due[0].windowUs, 1'000'000);
    // The window of kDistant, opened at 600'000, is not over yet, but none of its lines was held
    // back, so there is no count left to report.
    EXPECT_FALSE(t.HasPending());
    // A new second: five more are written.
    due.clear();
    written = 0;
    for (int i = 0; i < 10; ++i) written += t.Admit(kParse, 3, 1'100'000 + i, due) ? 1 : 0;
    EXPECT_EQ(written, 5);
    // The other five of the ten lines are counted and wait for a later Flush or Admit.
    EXPECT_TRUE(t.HasPending());
}

TEST(TraceThrottle, ALineOfTheKindAfterItsSecondWritesTheCountFirst) {
    TraceThrottle t;
    std::vector<TraceThrottle::Summary> due;
    for (int i = 0; i < 8; ++i) t.Admit(kParse, 2, 0, due);
    // No Flush is needed here: this one call puts the old window's count (8 lines less the 5
    // written) in due and also admits the new line.
    EXPECT_TRUE(t.Admit(kParse, 2, 2'500'000, due));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].suppressed, 3u);
    EXPECT_EQ(due[0].windowUs, 1'000'000) << "the window is one second long however late the next line comes";
}

TEST(TraceThrottle, ClockGoingBackStartsANewWindow) {
    TraceThrottle t;
    std::vector<TraceThrottle::Summary> due;
    for (int i = 0; i < 6; ++i) t.Admit(kParse, 3, 5'000'000, due);
    // The count of the old window is still reported. If that window were kept instead, lines would
    // be held back until the clock had passed 6'000'000 again.
    EXPECT_TRUE(t.Admit(kParse, 3, 1'000'000, due));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].suppressed, 1u);
}

// The engine trace under a flood of malformed datagrams: a few lines a second and a count,
// at levels 1 to 4; level 5 is written whole.
TEST(EngineLogSummaries, FloodOfOneKindWritesFiveLinesAndACount) {
    if (std::getenv("TMDNS_TRACE") != nullptr) GTEST_SKIP() << "TMDNS_TRACE adds a consumer";
    // The clock moves only through AdvanceMs, so the whole loop falls in one window however slowly
    // it runs.
    testsupport::FakeClock clock;
    platform::TraceCapture capture(tmdns::LogProviderMdns::kProviderGuid, 5);
    for (int i = 0; i < 1000; ++i) {
        TMDNS_LOG(3, "parse error: ignoring packet (%s)", "cut");
        TMDNS_LOG(3, "%s", "//////");
        TMDNS_LOG(5, "verbose %d", i);
    }
    auto* log = tmdns::EngineLog::Instance();
    ASSERT_NE(log, nullptr);
    log->FlushSummaries();  // the second is not over yet
    clock.AdvanceMs(1000);
    log->FlushSummaries();
    std::vector<std::string> level3;
    int level5 = 0;
    for (const auto& e : capture.Events()) {
        if (e.level == 3) level3.push_back(e.text);
        if (e.level == 5) ++level5;
    }
    EXPECT_EQ(level5, 1000);
    // Two kinds at level 3, each with 5 lines and 1 count: 2 * 6 = 12.
    ASSERT_EQ(level3.size(), 12u);
    for (int i = 0; i < 10; i += 2) {
        EXPECT_EQ(level3[i], "parse error: ignoring packet (cut)");
        EXPECT_EQ(level3[i + 1], "//////");
    }
    // The order of the two counts is not part of the contract, so they are sorted before the
    // comparison.
    std::vector<std::string> counts(level3.begin() + 10, level3.end());
    std::sort(counts.begin(), counts.end());
    // A kind is quoted by its format, except that a line logged through a bare "%s" is quoted by
    // its text, since the format would say nothing.
    EXPECT_EQ(counts, (std::vector<std::string>{"(995 more lines like \"//////\" in 1000 ms)",
                                                "(995 more lines like \"parse error: ignoring packet (%s)\" in 1000 ms)"}));
}

}  // namespace
