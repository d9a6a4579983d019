#include "engine/sched/callbackmgr.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>

#include "diag/clog.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {

struct State {
    std::mutex mutex;  // guards queue and shutdown; never held while a callback runs
    std::condition_variable wakeup;
    std::deque<CallbackPtr> queue;  // oldest first
    bool shutdown = false;          // a cancel request is pending
};

// Callback loops running now; the state is not freed while one is.
std::atomic<int> g_activeRuns{0};

State& GetState() {
    // Not a static object: a caller's thread may still sit in Run at process exit. Freed by
    // ReleaseProcessState once the engine has stopped.
    return platform::ReleasableObject<State>::Get();
}

void Invoke(const CallbackPtr& item) {
    if (!item || !*item) return;  // an empty function object is skipped silently
    try {
        (*item)();
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "Caught a std::exception while executing callback: %s", e.what());
    } catch (...) {
        TMDNS_LOG(2, "Caught an unknown exception while executing callback.");
    }
}

}  // namespace

void callbackmgr::Enqueue(CallbackPtr item) {
    TraceScope trace(5, "void __cdecl tmdns::callbackmgr::Enqueue(class std::shared_ptr<class std::function<void __cdecl(void)> >)");
    if (!item) return;
    State& state = GetState();
    CallbackPtr dropped;  // released after the lock: its destructor may call back in
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.shutdown) {
            dropped = std::move(item);
        } else {
            state.queue.push_back(std::move(item));
        }
    }
    state.wakeup.notify_one();
}

void callbackmgr::Run() {
    TraceScope trace(5, "void __cdecl tmdns::callbackmgr::Run(void)");
    g_activeRuns.fetch_add(1);
    struct Leave {
        ~Leave() { g_activeRuns.fetch_sub(1); }
    } leave;
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.shutdown = false;
    }
    for (;;) {
        CallbackPtr item;
        {
            std::unique_lock<std::mutex> lock(state.mutex);
            while (state.queue.empty()) {
                if (state.shutdown) return;
                state.wakeup.wait(lock);
            }
            item = std::move(state.queue.front());
            state.queue.pop_front();
        }
        Invoke(item);
    }
}

void callbackmgr::Shutdown() {
    TraceScope trace(5, "void __cdecl tmdns::callbackmgr::Shutdown(void)");
    State& state = GetState();
    {
        std::lock_guard<std::mutex> lock(state.mutex);
        state.shutdown = true;
    }
    state.wakeup.notify_one();
}

void callbackmgr::WaitForQueuedCallbacks() {
    TraceScope trace(5, "void __cdecl tmdns::callbackmgr::WaitForQueuedCallbacks(void)");
    WaitForQueuedCallbacks(kQueuedCallbacksWaitLimit);
}

void callbackmgr::WaitForQueuedCallbacks(std::chrono::milliseconds limit) {
    // A marker queued behind everything queued so far; once the loop has run it, they have run.
    // Its state is shared, so a marker that runs after the wait gave up touches nothing freed.
    struct Marker {
        std::mutex mutex;
        std::condition_variable reached;
        bool done = false;
    };
    auto marker = std::make_shared<Marker>();
    Enqueue(std::make_shared<CallbackFunction>([marker] {
        std::lock_guard<std::mutex> lock(marker->mutex);
        marker->done = true;
        marker->reached.notify_all();
    }));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::unique_lock<std::mutex> lock(marker->mutex);
    marker->reached.wait_until(lock, deadline, [&] { return marker->done; });
}

bool callbackmgr::IsRunActive() { return g_activeRuns.load() != 0; }

void callbackmgr::ReleaseProcessState() { platform::ReleasableObject<State>::Release(); }

}  // namespace tmdns
