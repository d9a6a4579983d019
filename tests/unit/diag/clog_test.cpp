// Engine trace logger: filtering, the 1023-byte cut, the write retry policy, the lifetime
// object and the entry/exit scope.
#include "diag/clog.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/debug_output.h"
#include "platform/event_trace.h"

namespace {

using platform::DebugOutputCapture;
using platform::TraceCapture;
using platform::TraceEvent;

// Drives the trace logger through its macros and compares the exact events and debugger texts that
// come out. Most tests open a TraceCapture on this provider's GUID first, because the macro writes
// nothing unless a consumer listens, then log and compare. Write errors, registration errors and
// retry sleeps are injected through process-wide hooks, which the fixture resets after each test.
// The logger instance is shared by the tests as well, so one that leaves it unregistered has to
// replace it before it ends.
constexpr platform::EventGuid kGuid = tmdns::LogProviderMdns::kProviderGuid;

class EngineLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp keeps the test body from running. With an outside consumer the macro
        // would evaluate its arguments, and a check such as evaluated == 0 could no longer hold.
        if (std::getenv("TMDNS_TRACE") != nullptr) GTEST_SKIP() << "TMDNS_TRACE adds a consumer";
    }
    void TearDown() override {
        // Runs after a failed ASSERT too, so an injected error cannot leak into the next test.
        // Code 0 means that writes succeed again.
        platform::SetEventWriteFailureForTesting(0);
        platform::SetEventRegisterFailureForTesting(false);
        // The tests install lambdas that hold a reference to a local vector. The empty function
        // drops them before a later retry could call one with the vector gone.
        tmdns::SetTraceRetrySleepForTesting({});
    }
};

TEST_F(EngineLogTest, WithoutConsumerEveryLevelIsAcceptedSilentlyAndNotFormatted) {
    DebugOutputCapture debug;
    // Even a provider whose writes would fail stays silent when nobody listens.
    platform::SetEventWriteFailureForTesting(platform::kEventErrorNoMemory);
    // Counts how often the macro evaluates its argument. The direct Log call passes level instead,
    // since the arguments of a plain function call are evaluated whether or not anyone listens.
    int evaluated = 0;
    // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never
    // end.
    for (int level = 0; level <= 255; ++level) {
        TMDNS_LOG(static_cast<uint8_t>(level), "line %d", ++evaluated);
        tmdns::EngineLog::Instance()->Log(static_cast<uint8_t>(level), "direct %d", level);
    }
    EXPECT_EQ(evaluated, 0) << "arguments were evaluated for a line nobody listens to";
    EXPECT_TRUE(debug.Texts().empty());
}

TEST_F(EngineLogTest, LinesAboveThresholdOrConsumerLevelAreDropped) {
    // Two consumers listen at once and each is filtered by its own level. Of levels 1 to 7 this
    // one gets 1 to 3, while the one asking for 255 gets 1 to 5.
    TraceCapture upToThree(kGuid, 3);
    TraceCapture everything(kGuid, 255);
    for (int level = 1; level <= 7; ++level) TMDNS_LOG(static_cast<uint8_t>(level), "level %d", level);
    EXPECT_EQ(upToThree.Events(), (std::vector<TraceEvent>{{1, "level 1"}, {2, "level 2"}, {3, "level 3"}}));
    // The logger's threshold 5 holds whatever the consumer asks for.
    EXPECT_EQ(everything.Events().size(), 5u);
    EXPECT_EQ(everything.Events().back(), (TraceEvent{5, "level 5"}));
}

TEST_F(EngineLogTest, ConsumerOfAnotherProviderHearsNothing) {
    constexpr platform::EventGuid other{0xDCB20614, 0xDFA9, 0x4565, {0x9D, 0x72, 0xA8, 0xCA, 0x23, 0x46, 0x0E, 0xB8}};
    // Level 5 would let the line through, so only the different GUID can explain the silence.
    TraceCapture capture(other, 5);
    int evaluated = 0;
    TMDNS_LOG(1, "line %d", ++evaluated);
    EXPECT_EQ(evaluated, 0);
    EXPECT_TRUE(capture.Events().empty());
}

struct CutCase {
    const char* name;
    std::string message;
    // Counted in bytes, not characters: the length of the prefix of message that must arrive.
    size_t expectedLength;
};

TEST_F(EngineLogTest, LongMessagesAreCutTo1023BytesOnACharacterBoundary) {
    std::string twoThousand;
    // The running alphabet shows up text that is shifted or repeated, which a run of one letter
    // would hide.
    for (int i = 0; i < 2000; ++i) twoThousand.push_back(static_cast<char>('a' + i % 26));
    // A character that does not fit whole is dropped whole. With 1021 x's and a 3-byte character,
    // a plain cut at 1023 would keep two of its bytes, so the text ends at 1021. In the last case
    // 1019 + 4 is exactly 1023, so the character stays and only the y goes.
    const std::vector<CutCase> cases = {
        {"2000 ASCII characters", twoThousand, 1023},
        {"exactly 1023 bytes", std::string(1023, 'x'), 1023},
        {"2-byte character across the cut", std::string(1022, 'x') + "\xC3\xA9", 1022},          // é
        {"3-byte character across the cut", std::string(1021, 'x') + "\xE2\x82\xAC" "y", 1021},  // €
        {"4-byte character across the cut", std::string(1020, 'x') + "\xF0\x9F\x98\x80", 1020},  // U+1F600
        {"4-byte character ending at the cut", std::string(1019, 'x') + "\xF0\x9F\x98\x80" "y", 1023},
    };
    for (const CutCase& c : cases) {
        SCOPED_TRACE(c.name);
        TraceCapture capture(kGuid, 5);
        TMDNS_LOG(2, "%s", c.message.c_str());
        // ASSERT rather than EXPECT, since the next line indexes the list and it must not be
        // empty.
        ASSERT_EQ(capture.Events().size(), 1u);
        EXPECT_EQ(capture.Events()[0].text, c.message.substr(0, c.expectedLength));
    }
}

TEST_F(EngineLogTest, PersistentOutOfMemoryBacksOffEightTimesThenGivesUp) {
    TraceCapture capture(kGuid, 5);
    DebugOutputCapture debug;
    std::vector<uint32_t> sleeps;
    // Records each delay instead of waiting, so the test does not spend the 1 + 2 + ... + 128 =
    // 255 ms.
    tmdns::SetTraceRetrySleepForTesting([&](uint32_t ms) { sleeps.push_back(ms); });
    // Without a count the failure persists for every attempt;
    // LineIsDeliveredOnceWhenARetrySucceeds passes 2 to end it after two.
    platform::SetEventWriteFailureForTesting(platform::kEventErrorNoMemory);

    TMDNS_LOG(4, "lost line");

    std::vector<std::string> expected;
    // Doubling from 1 to 128 gives eight texts, one for each failed write, ahead of the single
    // closing text.
    for (uint32_t delay = 1; delay <= 128; delay *= 2) {
        expected.push_back("Error calling EventWriteString for enabled message.  result=8 Sleeping " +
                           std::to_string(delay) + "ms.\n");
    }
    expected.push_back("Error calling EventWriteString. could not succeed with retries.\n");
    EXPECT_EQ(debug.Texts(), expected);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 2, 4, 8, 16, 32, 64, 128}));
    EXPECT_TRUE(capture.Events().empty());
}

TEST_F(EngineLogTest, OtherErrorsRetryAtOnce) {
    TraceCapture capture(kGuid, 5);
    DebugOutputCapture debug;
    std::vector<uint32_t> sleeps;
    tmdns::SetTraceRetrySleepForTesting([&](uint32_t ms) { sleeps.push_back(ms); });
    // Any code other than kEventErrorNoMemory takes the path without a delay.
    platform::SetEventWriteFailureForTesting(87);

    TMDNS_LOG(4, "lost line");

    // The attempt limit is the same eight, but the text has no "Sleeping" part.
    std::vector<std::string> expected(8, "Error calling EventWriteString for enabled message.  result=87\n");
    expected.push_back("Error calling EventWriteString. could not succeed with retries.\n");
    EXPECT_EQ(debug.Texts(), expected);
    EXPECT_TRUE(sleeps.empty());
}

TEST_F(EngineLogTest, LineIsDeliveredOnceWhenARetrySucceeds) {
    TraceCapture capture(kGuid, 5);
    DebugOutputCapture debug;
    std::vector<uint32_t> sleeps;
    tmdns::SetTraceRetrySleepForTesting([&](uint32_t ms) { sleeps.push_back(ms); });
    // The first two writes fail and the third goes through, so delays 1 and 2 are used and no
    // give-up text follows.
    platform::SetEventWriteFailureForTesting(platform::kEventErrorNoMemory, 2);

    TMDNS_LOG(3, "kept line");

    EXPECT_EQ(debug.Texts().size(), 2u);
    EXPECT_EQ(sleeps, (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(capture.Events(), (std::vector<TraceEvent>{{3, "kept line"}}));
}

TEST_F(EngineLogTest, LifetimeWritesItsLinesAndALaterCallMakesANewLogger) {
    // Must be open before the lifetime object is built, or its "Creating" line would have no
    // listener.
    TraceCapture capture(kGuid, 5);
    { tmdns::CLogLifetime<tmdns::EngineLog> lifetime; }
    TMDNS_LOG(2, "after");
    EXPECT_EQ(capture.Events(),
              (std::vector<TraceEvent>{
                  {5, "Creating CLogLifetime __cdecl CLogLifetime<class CLog<struct LogProviderMdns> >::CLogLifetime(void)"},
                  {5, "Destroying CLogLifetime __cdecl CLogLifetime<class CLog<struct LogProviderMdns> >::~CLogLifetime(void)"},
                  {2, "after"}}));
}

TEST_F(EngineLogTest, FailedRegistrationReportsOnceAndDropsLines) {
    TraceCapture capture(kGuid, 5);
    DebugOutputCapture debug;
    { tmdns::CLogLifetime<tmdns::EngineLog> dropCurrentLogger; }
    // Removes the lines of the lifetime object above, so that the emptiness check below speaks
    // only of the two dropped lines.
    capture.Clear();

    // Set after the old logger is gone and before the next line is logged, because it is the
    // creation of a new logger that registers. Both lines then meet the same failed logger, hence
    // one report and not two.
    platform::SetEventRegisterFailureForTesting(true);
    TMDNS_LOG(1, "dropped one");
    TMDNS_LOG(1, "dropped two");
    platform::SetEventRegisterFailureForTesting(false);
    EXPECT_EQ(debug.Texts(), (std::vector<std::string>{"[CRITICAL] CLog failed to initialize\n"}));
    EXPECT_TRUE(capture.Events().empty());

    // Replace the unregistered logger so that later tests trace again.
    { tmdns::CLogLifetime<tmdns::EngineLog> dropFailedLogger; }
    TMDNS_LOG(1, "heard");
    ASSERT_FALSE(capture.Events().empty());
    // Compares only the last event, as the lifetime object above may have put lines of its own
    // ahead of it.
    EXPECT_EQ(capture.Events().back(), (TraceEvent{1, "heard"}));
}

}  // namespace

namespace tracetest {

// Lives in a named namespace because the scope prints the function's signature; an unnamed one
// would add compiler-specific text to it. Changing the name, return type or parameter means
// changing the expected signature in the test below.
int Traced(int wayOut) {
    // Stands ahead of every way out, so that its destructor writes the exit line on a return and
    // during unwinding alike.
    TMDNS_TRACE_SCOPE(5);
    if (wayOut == 1) return 1;
    if (wayOut == 2) throw std::runtime_error("thrown");
    TMDNS_LOG(4, "body");
    return 0;
}

}  // namespace tracetest

namespace {

TEST_F(EngineLogTest, TraceScopeWritesEntryAndExitOnEveryWayOut) {
    const std::string signature = "int tracetest::Traced(int)";
    struct Case {
        int wayOut;
        std::vector<TraceEvent> expected;
    };
    const std::vector<Case> cases = {
        {0, {{5, ">>> " + signature}, {4, "body"}, {5, "<<< " + signature}}},
        {1, {{5, ">>> " + signature}, {5, "<<< " + signature}}},  // early return
        {2, {{5, ">>> " + signature}, {5, "<<< " + signature}}},  // exception
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.wayOut);
        TraceCapture capture(kGuid, 5);
        // Only wayOut 2 throws. The stack is unwound before the handler is entered, so the exit
        // line is already captured when the events are compared.
        try {
            tracetest::Traced(c.wayOut);
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(capture.Events(), c.expected);
    }
}

}  // namespace
