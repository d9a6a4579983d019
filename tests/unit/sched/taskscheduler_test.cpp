/*
 * Checks the order, timing, cancelling, wake-ups and error handling of taskscheduler against a
 * FakeClock that the tests advance by hand. They queue tasks with Schedule, move the clock, call
 * RunDueTasks themselves and compare the names in ran, the returned wait and the count of wake
 * calls. A task runs once its deadline is less than 16 ms away; otherwise the run returns the time
 * to the first deadline minus 8 ms, or -1 for an empty queue. For RunOnEngineThread the test
 * thread registers as the running thread and, when another thread calls, serves the queue through
 * ServeUntil.
 */
#include "engine/sched/taskscheduler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/event_trace.h"
#include "support/fakeclock.h"

namespace tmdns {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;

using testsupport::FakeClock;

class SchedulerTest : public ::testing::Test {
protected:
    // The task keeps a plain pointer to the fixture and appends without a lock, so it has to run
    // on the test thread.
    TaskPtr Recorder(std::string name) {
        return std::make_shared<TaskFunction>([this, name](bool) {
            ran.push_back(name);
            return false;
        });
    }

    FakeClock clock;  // before the scheduler: its expected wake-up time is read from this clock
    // Atomic because RunOnEngineThread may trigger the wake call from a second thread. Declared
    // before the scheduler, whose wake function uses it.
    std::atomic<int> wakes{0};
    taskscheduler scheduler{[this] { ++wakes; }};
    std::vector<std::string> ran;
};

struct OrderCase {
    const char* name;
    std::vector<std::pair<std::string, int32_t>> schedule;  // task name, delay in ms, in call order
    std::vector<std::string> expected;
};

TEST_F(SchedulerTest, RunsInDeadlineOrderNewestFirstAmongEqualDeadlines) {
    const std::vector<OrderCase> cases = {
        {"equal delays: the later call runs first", {{"a", 0}, {"b", 0}}, {"b", "a"}},
        {"three equal delays", {{"a", 40}, {"b", 40}, {"c", 40}}, {"c", "b", "a"}},
        {"ascending deadlines whatever the call order", {{"a", 100}, {"b", 50}, {"c", 200}}, {"b", "a", "c"}},
        {"equal pair around a later one", {{"a", 50}, {"b", 100}, {"c", 50}}, {"c", "a", "b"}},
        {"negative delay is already due", {{"a", 0}, {"b", -20}}, {"b", "a"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        // The clock stands still between these calls, so equal delays give exactly equal
        // deadlines. With a at 50, b at 100 and c at 50, c and a tie and the later call, c, goes
        // first.
        for (const auto& [name, delay] : c.schedule) scheduler.Schedule(delay, Recorder(name));
        clock.AdvanceMs(1000);
        // -1 means that nothing is left pending, so the next case starts with an empty queue.
        EXPECT_EQ(scheduler.RunDueTasks(), -1);
        EXPECT_EQ(ran, c.expected);
    }
}

struct ToleranceCase {
    const char* name;
    int32_t delayMs;
    // Needs 64 bits: the long timer case moves the clock by 3,599,000,000 us, beyond the range of
    // int32_t.
    int64_t advanceUs;  // clock movement between Schedule and RunDueTasks
    bool runs;
    // Milliseconds until the next run is wanted, or -1 once the queue is empty. For a 20 ms delay
    // after 500 us, 19.5 ms remain; less 8 ms and without the fraction that gives 11.
    int32_t result;
};

TEST_F(SchedulerTest, RunsTasksDueWithinToleranceAndReportsTimeToNext) {
    const std::vector<ToleranceCase> cases = {
        {"due now", 0, 0, true, -1},
        {"due in 10 ms runs in this run", 10, 0, true, -1},
        {"due in 15.999 ms runs", 16, 1, true, -1},
        {"due in exactly 16 ms waits; told 8 ms early", 16, 0, false, 8},
        {"due in 17 ms", 17, 0, false, 9},
        {"due in 1 s", 1000, 0, false, 992},
        {"fraction of a millisecond dropped", 20, 500, false, 11},
        {"long timer after the clock moved", 3'600'000, 3'599'000'000, false, 992},
        {"overdue", 5, 50'000, true, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ran.clear();
        scheduler.Schedule(c.delayMs, Recorder("t"));
        clock.AdvanceUs(c.advanceUs);
        EXPECT_EQ(scheduler.RunDueTasks(), c.result);
        EXPECT_EQ(ran.size(), c.runs ? 1u : 0u);
        // Further than the longest delay, 3,600,000 ms, so a task that was left waiting runs now
        // and cannot affect the next case's result.
        clock.AdvanceMs(4'000'000);  // empty the queue for the next case
        scheduler.RunDueTasks();
    }
}

TEST_F(SchedulerTest, ReportsTheFirstDeadlineNotYetDue) {
    scheduler.Schedule(5000, Recorder("late"));
    scheduler.Schedule(0, Recorder("now"));
    scheduler.Schedule(300, Recorder("soon"));
    // "now" has run and "soon" is the nearest deadline left: 300 - 8 = 292, although "late" was
    // queued first.
    EXPECT_EQ(scheduler.RunDueTasks(), 292);
    EXPECT_EQ(ran, std::vector<std::string>{"now"});
    clock.AdvanceMs(300);
    // 300 ms have passed, so "late" is 4700 ms away: 4700 - 8 = 4692.
    EXPECT_EQ(scheduler.RunDueTasks(), 4692);
    EXPECT_EQ(ran, (std::vector<std::string>{"now", "soon"}));
}

TEST_F(SchedulerTest, CancelRemovesEveryEntryOfThatTaskAndReleasesIt) {
    auto tracked = std::make_shared<int>(0);
    std::weak_ptr<int> watch = tracked;
    auto a = std::make_shared<TaskFunction>([this, tracked](bool) {
        ran.push_back("a");
        return false;
    });
    // Leaves the lambda's copy as the sole owner, so watch expires exactly when the last copy of
    // the task is gone.
    tracked.reset();
    scheduler.Schedule(10, a);
    scheduler.Schedule(20, Recorder("b"));
    scheduler.Schedule(30, a);
    // Entries are matched by task pointer, so the one call removes both the 10 ms and the 30 ms
    // entry.
    scheduler.Cancel(a);
    a.reset();
    EXPECT_TRUE(watch.expired());  // the scheduler kept no copy of the cancelled task

    scheduler.Cancel(std::make_shared<TaskFunction>());  // never queued: changes nothing
    scheduler.Cancel(nullptr);
    clock.AdvanceMs(100);
    EXPECT_EQ(scheduler.RunDueTasks(), -1);
    EXPECT_EQ(ran, std::vector<std::string>{"b"});
}

// A flood of scheduled work: 100000 pending tasks, a third of them cancelled, are run in
// deadline order (newest first among equal deadlines). (A queue that inserts by walking a
// sorted list needs some billions of steps for this.)
TEST_F(SchedulerTest, HundredThousandPendingTasksKeepTheirOrderAndCancel) {
    constexpr int kTasks = 100'000;
    struct Run {
        int32_t delayMs;
        int index;
    };
    std::vector<Run> order;
    order.reserve(kTasks);
    std::vector<TaskPtr> tasks;
    tasks.reserve(kTasks);
    // A fixed seed gives the same delays on each run. The unsigned multiplication below wraps
    // around by definition.
    uint32_t seed = 6762;
    for (int i = 0; i < kTasks; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // The shift drops the low bits, which vary least in this kind of generator. 100000 tasks
        // share 5000 possible delays, about 20 to each, so the rule for equal deadlines is
        // exercised heavily.
        const int32_t delay = static_cast<int32_t>((seed >> 8) % 5000);  // many equal deadlines
        tasks.push_back(std::make_shared<TaskFunction>([&order, delay, i](bool) {
            order.push_back({delay, i});
            return false;
        }));
        scheduler.Schedule(delay, tasks.back());
    }
    EXPECT_EQ(scheduler.PendingCount(), static_cast<size_t>(kTasks));
    for (int i = 0; i < kTasks; i += 3) scheduler.Cancel(tasks[i]);
    // Indices 0, 3, ... 99999 are cancelled, which is (100000 + 2) / 3 = 33334 tasks, so 66666
    // remain.
    const size_t kept = kTasks - (kTasks + 2) / 3;
    EXPECT_EQ(scheduler.PendingCount(), kept);

    // The longest delay is 4999 ms, so this makes the whole queue due.
    clock.AdvanceMs(5000);
    EXPECT_EQ(scheduler.RunDueTasks(), -1);
    ASSERT_EQ(order.size(), kept);
    for (size_t k = 1; k < order.size(); ++k) {
        const Run& a = order[k - 1];
        const Run& b = order[k];
        ASSERT_NE(b.index % 3, 0) << "a cancelled task ran";
        // The comparison is strict, so it also rules out a task that ran twice. Holding for each
        // neighbouring pair, it holds for the whole sequence.
        ASSERT_TRUE(a.delayMs < b.delayMs || (a.delayMs == b.delayMs && a.index > b.index))
            << "task " << a.index << " (" << a.delayMs << " ms) ran before task " << b.index << " (" << b.delayMs
            << " ms)";
    }
    EXPECT_EQ(scheduler.PendingCount(), 0u);
}

TEST_F(SchedulerTest, TaskMayScheduleAndCancelWhileRunning) {
    auto victim = Recorder("victim");
    auto follower = Recorder("follower");
    // RunDueTasks has to look at the queue afresh after each task. Working from a list of due
    // tasks taken at the start would still run victim, due in 5 ms and so within the tolerance,
    // and would miss follower.
    scheduler.Schedule(0, std::make_shared<TaskFunction>([&](bool) {
        ran.push_back("first");
        scheduler.Cancel(victim);          // due later in this same run
        scheduler.Schedule(0, follower);   // due within this run as well
        scheduler.Schedule(500, Recorder("later"));
        return false;
    }));
    scheduler.Schedule(5, victim);
    // "later" alone is left: 500 - 8 = 492.
    EXPECT_EQ(scheduler.RunDueTasks(), 492);
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "follower"}));
}

struct ThrowCase {
    const char* name;
    TaskFunction task;
    // Compared as a prefix because the message of the exception thrown by calling an empty
    // function is the library's own wording.
    std::string expectedPrefix;
};

TEST_F(SchedulerTest, ThrowingTaskIsContainedReportedAndTheRunGoesOn) {
    const std::vector<ThrowCase> cases = {
        {"std::exception", [](bool) -> bool { throw std::runtime_error("boom"); },
         "Caught a std::exception while executing task: boom"},
        {"anything else", [](bool) -> bool { throw 42; }, "Caught an unknown exception while executing task."},
        {"slot without a function", TaskFunction{}, "Caught a std::exception while executing task: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
        ran.clear();
        scheduler.Schedule(0, std::make_shared<TaskFunction>(c.task));
        // The 1 ms delay puts this behind the throwing task. With equal deadlines the newer task
        // would run first and prove nothing about the run going on.
        scheduler.Schedule(1, Recorder("next"));
        EXPECT_EQ(scheduler.RunDueTasks(), -1);
        EXPECT_EQ(ran, std::vector<std::string>{"next"});
        const auto events = capture.Events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, 2);
        EXPECT_EQ(events[0].text.rfind(c.expectedPrefix, 0), 0u) << events[0].text;
    }
}

struct WakeCase {
    const char* name;
    int32_t pendingMs;      // < 0: no run before; 0: a run with an empty queue; else a run with a task this far ahead
    int64_t advanceMs;      // clock movement after that run
    int32_t delayMs;        // of the new task
    bool fromRunningThread;
    bool wakes;
};

// A new scheduler expects its first look within an hour, 3,600,000 ms. A run that leaves a task
// 5000 ms ahead returns 4992, so that is the next expected look: a new deadline at 4992 still
// wakes the loop, one at 4993 does not. Once the expected look has passed, or after a run that
// left the queue empty, even a distant deadline wakes it. The running thread does not wake itself.
TEST_F(SchedulerTest, WakesTheReceiveLoopOnlyForADeadlineBeforeItsExpectedLook) {
    const std::vector<WakeCase> cases = {
        {"first task within the initial hour", -1, 0, 1000, false, true},
        {"first task beyond the initial hour", -1, 0, 3'600'001, false, false},
        {"earlier than the pending wait", 5000, 0, 1000, false, true},
        {"exactly at the expected look", 5000, 0, 4992, false, true},
        {"after the expected look", 5000, 0, 4993, false, false},
        {"expected look already passed", 5000, 6000, 100'000, false, true},
        {"queue was empty at the last run", 0, 0, 100'000, false, true},
        {"from the running thread itself", 0, 0, 0, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeClock caseClock;  // fresh time line per case
        wakes = 0;
        taskscheduler s([this] { ++wakes; });
        if (c.fromRunningThread) s.RegisterRunningThread();
        if (c.pendingMs >= 0) {
            if (c.pendingMs > 0) s.Schedule(c.pendingMs, std::make_shared<TaskFunction>([](bool) { return false; }));
            s.RunDueTasks();
        }
        caseClock.AdvanceMs(c.advanceMs);
        // Scheduling the earlier task may have woken the loop too; just the call below is to be
        // counted.
        wakes = 0;
        s.Schedule(c.delayMs, std::make_shared<TaskFunction>([](bool) { return false; }));
        EXPECT_EQ(wakes.load(), c.wakes ? 1 : 0);
    }
}

TEST_F(SchedulerTest, RunOnEngineThreadFromATaskRunsAtOnce) {
    scheduler.RegisterRunningThread();
    scheduler.Schedule(0, std::make_shared<TaskFunction>([&](bool) {
        ran.push_back("outer begins");
        // The task has to run inline here: waiting for the queue would block the very thread that
        // serves it.
        scheduler.RunOnEngineThread(Recorder("inner"));
        ran.push_back("outer ends");
        return false;
    }));
    EXPECT_EQ(scheduler.RunDueTasks(), -1);
    EXPECT_EQ(ran, (std::vector<std::string>{"outer begins", "inner", "outer ends"}));
}

// Serves the queue from the test thread, as the receive loop would, until `done` or 5 s.
template <typename Pred>
bool ServeUntil(taskscheduler& s, Pred done) {
    // Measured in real time, because the fake clock does not advance while the queue is being
    // served.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done()) {
        if (std::chrono::steady_clock::now() > limit) return false;
        s.RunDueTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

TEST_F(SchedulerTest, RunOnEngineThreadFromAnotherThreadWaitsForTheRunningThread) {
    scheduler.RegisterRunningThread();
    std::atomic<bool> taskRan{false};
    std::atomic<bool> returned{false};
    std::atomic<bool> returnedBeforeRun{false};
    // A plain variable will do, since the task runs on the test thread, which also reads it.
    std::thread::id ranOn;
    auto task = std::make_shared<TaskFunction>([&](bool) {
        ranOn = std::this_thread::get_id();
        taskRan = true;
        return false;
    });
    std::thread caller([&] {
        scheduler.RunOnEngineThread(task);
        // Checked right after the call returns, while the caller thread is the one to notice that
        // the task has not run yet.
        if (!taskRan) returnedBeforeRun = true;
        returned = true;
    });
    ASSERT_TRUE(ServeUntil(scheduler, [&] { return returned.load(); }));
    caller.join();
    EXPECT_FALSE(returnedBeforeRun.load());
    EXPECT_EQ(ranOn, std::this_thread::get_id());
    EXPECT_GE(wakes.load(), 1);  // the loop is woken for the wrapped task
}

// The caller task scope wraps the task and ends before RunOnEngineThread returns, on the
// running thread itself and from another one.
TEST_F(SchedulerTest, RunOnEngineThreadEndsTheTaskScopeBeforeTheCallerGoesOn) {
    scheduler.RegisterRunningThread();
    // The caller thread adds "returned" while the test thread adds the other events.
    std::mutex mutex;
    std::vector<std::string> events;
    auto note = [&](const std::string& e) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back(e);
    };
    scheduler.SetCallerTaskScope([&]() -> std::shared_ptr<void> {
        note("open");
        // A shared_ptr runs its deleter even for a null pointer, so "close" is noted when the
        // scheduler drops its last copy of the scope.
        return std::shared_ptr<void>(nullptr, [&](void*) { note("close"); });
    });
    auto task = std::make_shared<TaskFunction>([&](bool) {
        note("task");
        return false;
    });
    // The test thread is the running thread, so this first call completes without the queue being
    // served.
    scheduler.RunOnEngineThread(task);
    note("returned");
    std::atomic<bool> returned{false};
    std::thread caller([&] {
        scheduler.RunOnEngineThread(task);
        note("returned");
        returned = true;
    });
    ASSERT_TRUE(ServeUntil(scheduler, [&] { return returned.load(); }));
    caller.join();
    const std::vector<std::string> once = {"open", "task", "close", "returned"};
    std::vector<std::string> twice = once;
    twice.insert(twice.end(), once.begin(), once.end());
    // If the waiting caller were released before the scope was dropped, "returned" could come
    // ahead of "close" in the second half.
    EXPECT_EQ(events, twice);
    // The scheduler belongs to the fixture and outlives this body, while the scope function refers
    // to the local events and mutex.
    scheduler.SetCallerTaskScope({});
}

TEST_F(SchedulerTest, RunOnEngineThreadHandsAThrowToItsCallerInsteadOfHanging) {
    scheduler.RegisterRunningThread();
    std::atomic<bool> done{false};
    // Written by the caller thread and read after join, which orders the two accesses.
    std::string caught;
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
    std::thread caller([&] {
        try {
            scheduler.RunOnEngineThread(
                std::make_shared<TaskFunction>([](bool) -> bool { throw std::runtime_error("stop failed"); }));
        } catch (const std::runtime_error& e) {
            caught = e.what();
        }
        done = true;
    });
    const bool finished = ServeUntil(scheduler, [&] { return done.load(); });
    if (!finished) {
        // Destroying a joinable std::thread terminates the process, so the thread is let go for
        // the failure to be reported.
        caller.detach();
        FAIL() << "RunOnEngineThread never returned";
    }
    caller.join();
    EXPECT_EQ(caught, "stop failed");
    // Unlike a throw from a task queued with Schedule, this one is not traced: the caller receives
    // the exception itself.
    EXPECT_TRUE(capture.Events().empty());
}

}  // namespace
}  // namespace tmdns
