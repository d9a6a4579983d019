#pragma once
// The callback manager: user callbacks never run on an engine thread. Announcers and queriers
// wrap each notification, with copies of all its arguments, in a function object and queue it
// here; the thread that the caller parks in TmdnsProcessEvents (Run) calls them one at a time,
// in order, with no engine lock held. TmdnsCancelEvents (Shutdown) lets that thread go.
#include <chrono>
#include <functional>
#include <memory>

namespace tmdns {

using CallbackFunction = std::function<void()>;
using CallbackPtr = std::shared_ptr<CallbackFunction>;

class callbackmgr {
public:
    callbackmgr() = delete;

    // How long WaitForQueuedCallbacks waits at most.
    static constexpr std::chrono::milliseconds kQueuedCallbacksWaitLimit{2000};

    // Queues one callback, or drops it while a cancel request is pending. An empty pointer is
    // ignored.
    static void Enqueue(CallbackPtr item);

    // The callback loop. Clears a pending cancel request, then runs queued callbacks as they
    // come, blocking while the queue is empty; returns once a cancel request is pending and the
    // queue is empty. A callback that throws is reported at level 2 and the loop goes on.
    static void Run();

    // Requests the loop to end once it has run what is queued; until the next Run begins, new
    // callbacks are dropped.
    static void Shutdown();

    // Waits until every callback queued so far has been run, at most kQueuedCallbacksWaitLimit.
    // From inside a callback, with no Run active, or after Shutdown it waits the whole limit.
    static void WaitForQueuedCallbacks();
    static void WaitForQueuedCallbacks(std::chrono::milliseconds limit);

    // True while some thread is in Run.
    static bool IsRunActive();
    // Frees the queue's state (mdnscore::ReleaseProcessState); no Run may be active.
    static void ReleaseProcessState();
};

}  // namespace tmdns
