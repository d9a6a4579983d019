// The engine's background threads against the real kernel: the process moves itself into a
// private network namespace (only its own loopback, which carries the wake-up socket) before
// any test runs, so nothing it opens is visible outside and all of it goes with the process.
// Needs root; without it the run is skipped (77).
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "diag/clog.h"
#include "engine/api/tmdns.h"
#include "engine/core/mdnscore.h"
#include "engine/sched/taskscheduler.h"
#include "platform/event_trace.h"

namespace tmdns {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

size_t CountLines(const platform::TraceCapture& capture, uint8_t level, const std::string& text) {
    size_t n = 0;
    for (const auto& e : capture.Events()) n += (e.level == level && e.text == text) ? 1 : 0;
    return n;
}

// Runs a task on the receive thread and waits for it: proof that the loop and its scheduler run.
bool TaskRunsOnTheEngineThread() {
    auto done = std::make_shared<std::promise<bool>>();
    auto result = done->get_future();
    taskscheduler::Instance().Schedule(0, std::make_shared<TaskFunction>([done](bool) {
        done->set_value(taskscheduler::Instance().IsRunningThread());
        return false;
    }));
    return result.wait_for(5s) == std::future_status::ready && result.get();
}

TEST(EngineThreads, FirstStartStartsTheReceiveThreadSecondStartsNothing) {
    platform::TraceCapture trace(LogProviderMdns::kProviderGuid, 5);
    ASSERT_EQ(TmdnsInitialize(), TMDNS_Success);
    // No system bus here: the power thread cannot start, and the start does not wait for it.
    const auto start = Clock::now();
    EXPECT_EQ(mdnscore::EnsureBackgroundThreadsAreRunning(), TMDNS_Failure);
    EXPECT_LT(Clock::now() - start, 2s);
    EXPECT_TRUE(mdnscore::IsReceiveThreadRunning());
    EXPECT_FALSE(mdnscore::IsPowerThreadRunning());
    mdnscore::EnsureBackgroundThreadsAreRunning();
    EXPECT_EQ(CountLines(trace, 5, "HandleTarvomDnsProc running..."), 1u);
    EXPECT_TRUE(TaskRunsOnTheEngineThread());
    EXPECT_EQ(TmdnsUninitialize(), TMDNS_Success);
    EXPECT_FALSE(mdnscore::IsReceiveThreadRunning());
}

TEST(EngineThreads, ConcurrentFirstStartsStartOneReceiveThread) {
    platform::TraceCapture trace(LogProviderMdns::kProviderGuid, 5);
    ASSERT_EQ(TmdnsInitialize(), TMDNS_Success);
    std::atomic<bool> go{false};
    std::vector<std::thread> starters;
    for (int i = 0; i < 8; ++i) {
        starters.emplace_back([&] {
            while (!go.load()) std::this_thread::yield();
            mdnscore::EnsureBackgroundThreadsAreRunning();
        });
    }
    go.store(true);
    for (auto& t : starters) t.join();
    EXPECT_EQ(CountLines(trace, 5, "HandleTarvomDnsProc running..."), 1u);
    TmdnsUninitialize();
}

TEST(EngineThreads, LastUninitializeEndsAThreadBlockedInItsWaitAtOnce) {
    ASSERT_EQ(TmdnsInitialize(), TMDNS_Success);
    mdnscore::EnsureBackgroundThreadsAreRunning();
    std::this_thread::sleep_for(300ms);  // the loop is now waiting (2 s time-out, no traffic)
    platform::TraceCapture trace(LogProviderMdns::kProviderGuid, 5);
    const auto start = Clock::now();
    TmdnsUninitialize();
    const auto took = Clock::now() - start;
    EXPECT_LT(took, 500ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(CountLines(trace, 5, "HandleTarvomDnsProc exited"), 1u);
    EXPECT_EQ(CountLines(trace, 3, "mdnscore::ShutdownTarvomDnsThread waiting for thread to exit timed out"), 0u);
    EXPECT_FALSE(mdnscore::IsReceiveThreadRunning());
}

TEST(EngineThreads, ThreadsKeepRunningUntilTheLastReferenceGoes) {
    TmdnsInitialize();
    TmdnsInitialize();
    mdnscore::EnsureBackgroundThreadsAreRunning();
    TmdnsUninitialize();
    EXPECT_TRUE(mdnscore::IsReceiveThreadRunning());
    EXPECT_TRUE(TaskRunsOnTheEngineThread());
    TmdnsUninitialize();
    EXPECT_FALSE(mdnscore::IsReceiveThreadRunning());
}

TEST(EngineThreads, AnotherInitializeAfterTeardownStartsAfresh) {
    for (int round = 0; round < 3; ++round) {
        platform::TraceCapture trace(LogProviderMdns::kProviderGuid, 5);
        ASSERT_EQ(TmdnsInitialize(), TMDNS_Success) << round;
        EXPECT_FALSE(mdnscore::IsReceiveThreadRunning());  // no thread before the first start
        mdnscore::EnsureBackgroundThreadsAreRunning();
        EXPECT_TRUE(TaskRunsOnTheEngineThread()) << round;
        TmdnsUninitialize();
        EXPECT_EQ(CountLines(trace, 5, "HandleTarvomDnsProc running..."), 1u) << round;
        EXPECT_EQ(CountLines(trace, 5, "HandleTarvomDnsProc exited"), 1u) << round;
    }
}

// A task that throws is contained by the scheduler: the loop goes on.
TEST(EngineThreads, ATaskThatThrowsDoesNotEndTheReceiveThread) {
    TmdnsInitialize();
    mdnscore::EnsureBackgroundThreadsAreRunning();
    taskscheduler::Instance().Schedule(0, std::make_shared<TaskFunction>([](bool) -> bool {
        throw std::runtime_error("task failed");
    }));
    EXPECT_TRUE(TaskRunsOnTheEngineThread());
    TmdnsUninitialize();
}

}  // namespace
}  // namespace tmdns

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (geteuid() != 0 || unshare(CLONE_NEWNET) != 0) {
        std::printf("SKIP: a private network namespace needs root\n");
        return 77;
    }
    if (std::system("ip link set lo up") != 0) {
        std::printf("SKIP: cannot bring up the loopback of the private namespace\n");
        return 77;
    }
    // No system bus inside the test, whatever the machine has.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tmdns-engine-test", 1);
    return RUN_ALL_TESTS();
}
