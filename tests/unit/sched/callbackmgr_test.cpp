/*
 * Drives the process-wide callback loop from the test thread and records which queued callbacks
 * run, in what order, and when the loop ends. A typical test calls StartLoop, which executes Run
 * on a second thread, queues Recorder callbacks, calls Shutdown and waits with LoopEnded before it
 * compares Calls. Items must be queued before Shutdown to be delivered, because a cancel drains
 * what is already there and drops what follows. Gate holds the loop inside a callback where a test
 * has to queue or cancel at a known moment.
 */
#include "engine/sched/callbackmgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diag/clog.h"
#include "platform/event_trace.h"

namespace tmdns {
namespace {

using namespace std::chrono_literals;

// Bound for everything that should happen promptly; only a broken manager reaches it.
constexpr auto kPrompt = 5s;

// The manager's state is process-wide; every test starts with no loop running and a cancel
// request pending (what a finished Run leaves) and ends the same way.
class CallbackMgrTest : public ::testing::Test {
protected:
    // LoopEnded waits without taking the result, so _loop stays valid after a loop has ended and
    // Shutdown is simply called once more here. The wait is bounded because the destructor of a
    // future from std::async blocks without limit until its thread is done.
    ~CallbackMgrTest() override {
        if (_loop.valid()) {
            callbackmgr::Shutdown();
            if (_loop.wait_for(kPrompt) != std::future_status::ready) std::abort();  // would hang the suite
        }
    }

    void Record(const std::string& what) {
        std::lock_guard<std::mutex> lock(_mutex);
        _calls.push_back(what);
    }
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _calls;
    }
    // The callback keeps a plain pointer to the fixture, so the loop has to end before the
    // fixture's members go away.
    CallbackPtr Recorder(std::string what) {
        return std::make_shared<CallbackFunction>([this, what] { Record(what); });
    }

    // Starts Run on a thread of its own and returns once it accepts callbacks: items queued
    // before Run has cleared the pending cancel request are dropped, so probe until one runs.
    void StartLoop() {
        _loop = std::async(std::launch::async, [] { callbackmgr::Run(); });
        const auto limit = std::chrono::steady_clock::now() + kPrompt;
        for (;;) {
            // Each probe owns a fresh promise through a shared_ptr: a slow probe may run after
            // this function has returned, and set_value on a promise that is already set would
            // throw.
            auto reached = std::make_shared<std::promise<void>>();
            auto done = reached->get_future();
            callbackmgr::Enqueue(std::make_shared<CallbackFunction>([reached] { reached->set_value(); }));
            if (done.wait_for(2ms) == std::future_status::ready) return;
            ASSERT_LT(std::chrono::steady_clock::now(), limit) << "Run never accepted a callback";
        }
    }
    bool LoopEnded(std::chrono::milliseconds within) { return _loop.wait_for(within) == std::future_status::ready; }

    // Declared first and so destroyed last. Its blocking destructor would come too late to protect
    // _mutex and _calls, which is why the fixture's destructor waits for the loop in its body.
    std::future<void> _loop;
    std::mutex _mutex;
    std::vector<std::string> _calls;
};

// Holds a callback inside the loop until the test opens it (or the gate goes away).
class Gate {
public:
    // Captures the shared promise and a copy of the shared future, not the Gate, so the callback
    // can outlive it. It is good for one run per Gate, since a second set_value would throw.
    CallbackPtr Blocker() {
        return std::make_shared<CallbackFunction>([entered = _entered, open = _open] {
            entered->set_value();
            open.wait_for(kPrompt);
        });
    }
    bool WaitEntered() { return _enteredFuture.wait_for(kPrompt) == std::future_status::ready; }
    void Open() { _openPromise.set_value(); }

private:
    std::shared_ptr<std::promise<void>> _entered = std::make_shared<std::promise<void>>();
    std::future<void> _enteredFuture = _entered->get_future();
    // If the Gate is destroyed unopened, the broken promise makes _open ready and the loop goes on
    // at once instead of waiting out kPrompt.
    std::promise<void> _openPromise;
    std::shared_future<void> _open = _openPromise.get_future().share();
};

TEST_F(CallbackMgrTest, RunClearsAnEarlierCancelAndBlocksUntilTheNextOne) {
    callbackmgr::Shutdown();  // no loop active
    StartLoop();
    // Had Run honoured the cancel from before it started, the loop would have ended by now.
    EXPECT_FALSE(LoopEnded(50ms));
    callbackmgr::Enqueue(Recorder("delivered"));
    callbackmgr::Shutdown();
    ASSERT_TRUE(LoopEnded(kPrompt));
    EXPECT_EQ(Calls(), std::vector<std::string>{"delivered"});
}

TEST_F(CallbackMgrTest, CancelDrainsWhatIsQueuedInOrderAndDropsWhatComesAfter) {
    StartLoop();
    Gate gate;
    callbackmgr::Enqueue(gate.Blocker());
    ASSERT_TRUE(gate.WaitEntered());
    // The loop is inside a callback: queueing and cancelling must not wait for it.
    callbackmgr::Enqueue(Recorder("1"));
    callbackmgr::Enqueue(Recorder("2"));
    callbackmgr::Enqueue(Recorder("3"));
    callbackmgr::Shutdown();
    // The loop is still held in the blocker and has not begun to drain, yet this item is dropped:
    // what counts is the moment of the cancel, not the end of Run.
    callbackmgr::Enqueue(Recorder("after cancel"));
    EXPECT_FALSE(LoopEnded(20ms));
    gate.Open();
    ASSERT_TRUE(LoopEnded(kPrompt));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"1", "2", "3"}));
}

TEST_F(CallbackMgrTest, ItemsQueuedBetweenCancelAndTheNextRunAreNeverCalled) {
    StartLoop();
    callbackmgr::Shutdown();
    ASSERT_TRUE(LoopEnded(kPrompt));
    callbackmgr::Enqueue(Recorder("while cancelled"));
    StartLoop();
    // If the item queued while cancelled had survived, it would be recorded ahead of this one.
    callbackmgr::Enqueue(Recorder("next run"));
    callbackmgr::Shutdown();
    ASSERT_TRUE(LoopEnded(kPrompt));
    EXPECT_EQ(Calls(), std::vector<std::string>{"next run"});
}

struct ThrowingCallbackCase {
    const char* name;
    CallbackFunction callback;
    std::vector<std::string> expectedTrace;  // level-2 lines
};

TEST_F(CallbackMgrTest, ThrowingOrEmptyCallbacksDoNotEndTheLoop) {
    const std::vector<ThrowingCallbackCase> cases = {
        {"std::exception", [] { throw std::runtime_error("bad handle"); },
         {"Caught a std::exception while executing callback: bad handle"}},
        {"an integer", [] { throw 7; }, {"Caught an unknown exception while executing callback."}},
        {"empty function object is skipped silently", CallbackFunction{}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
        // Needs no lock: the loop of the previous case has ended, and this one has not started.
        _calls.clear();
        StartLoop();
        callbackmgr::Enqueue(std::make_shared<CallbackFunction>(c.callback));
        // Queued behind the throwing callback, so its delivery shows that the loop went on.
        callbackmgr::Enqueue(Recorder("next"));
        callbackmgr::Shutdown();
        ASSERT_TRUE(LoopEnded(kPrompt));
        EXPECT_EQ(Calls(), std::vector<std::string>{"next"});
        std::vector<std::string> trace;
        for (const auto& e : capture.Events()) {
            EXPECT_EQ(e.level, 2);
            trace.push_back(e.text);
        }
        EXPECT_EQ(trace, c.expectedTrace);
    }
}

TEST_F(CallbackMgrTest, CallbackMayQueueMoreAndCancelTheLoop) {
    StartLoop();
    // "first" cancels only once "second" is queued, so the two do not race.
    auto secondQueued = std::make_shared<std::promise<void>>();
    std::shared_future<void> queued = secondQueued->get_future().share();
    callbackmgr::Enqueue(std::make_shared<CallbackFunction>([this, queued] {
        Record("first");
        queued.wait_for(kPrompt);
        // Has to precede Shutdown, as an item queued after the cancel would be dropped. It lands
        // behind "second", hence the expected order.
        callbackmgr::Enqueue(Recorder("queued by first"));
        callbackmgr::Shutdown();
    }));
    callbackmgr::Enqueue(Recorder("second"));
    secondQueued->set_value();
    ASSERT_TRUE(LoopEnded(kPrompt));
    EXPECT_EQ(Calls(), (std::vector<std::string>{"first", "second", "queued by first"}));
}

TEST_F(CallbackMgrTest, WaitForQueuedCallbacksReturnsOnceEarlierCallbacksRan) {
    StartLoop();
    std::atomic<bool> slowDone{false};
    callbackmgr::Enqueue(std::make_shared<CallbackFunction>([&] {
        std::this_thread::sleep_for(30ms);
        slowDone = true;
    }));
    const auto start = std::chrono::steady_clock::now();
    callbackmgr::WaitForQueuedCallbacks();
    EXPECT_TRUE(slowDone.load());
    // Staying below the limit shows that the return came from the callbacks having run and not
    // from the timeout.
    EXPECT_LT(std::chrono::steady_clock::now() - start, callbackmgr::kQueuedCallbacksWaitLimit);
}

TEST_F(CallbackMgrTest, WaitForQueuedCallbacksGivesUpAtItsLimitWhenNothingRunsTheMarker) {
    constexpr auto kLimit = 100ms;
    {
        SCOPED_TRACE("no loop active, cancel pending");
        const auto start = std::chrono::steady_clock::now();
        callbackmgr::WaitForQueuedCallbacks(kLimit);
        EXPECT_GE(std::chrono::steady_clock::now() - start, kLimit);
    }
    {
        SCOPED_TRACE("from inside a callback; the late marker runs safely afterwards");
        StartLoop();
        std::promise<std::chrono::steady_clock::duration> waited;
        // The loop thread waits here for a marker queued behind the very callback it is executing,
        // so the marker cannot run until the wait has given up.
        callbackmgr::Enqueue(std::make_shared<CallbackFunction>([&] {
            const auto start = std::chrono::steady_clock::now();
            callbackmgr::WaitForQueuedCallbacks(kLimit);
            waited.set_value(std::chrono::steady_clock::now() - start);
        }));
        auto result = waited.get_future();
        ASSERT_EQ(result.wait_for(kPrompt), std::future_status::ready);
        EXPECT_GE(result.get(), kLimit);
        // Sits behind the late marker in the queue, so its delivery shows that the marker did not
        // disturb the loop.
        callbackmgr::Enqueue(Recorder("after"));
        callbackmgr::Shutdown();
        ASSERT_TRUE(LoopEnded(kPrompt));
        EXPECT_EQ(Calls(), std::vector<std::string>{"after"});
    }
}

}  // namespace
}  // namespace tmdns
