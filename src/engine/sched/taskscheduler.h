#pragma once
// The engine's task scheduler: one queue of timed tasks, served by the receive thread at the
// end of every pass of its loop. Every timed action of the engine (probes, announcements,
// query repetitions, delayed responses, resumption, interface re-scans) is a task here, so all
// protocol work runs on one thread and needs no lock against received traffic.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace tmdns {

// A task takes one bool (always false when the scheduler runs it) and returns a bool that the
// scheduler does not use. Its identity, the shared object, is what Cancel compares.
using TaskFunction = std::function<bool(bool)>;
using TaskPtr = std::shared_ptr<TaskFunction>;

class taskscheduler {
public:
    // Makes the receive loop's select return at once (the wake-up socket of the network layer).
    using WakeFunction = std::function<void()>;

    // A task due within this window of a run is run in that run rather than after another wait.
    static constexpr int32_t kToleranceMs = 16;
    // The receive loop is told to wake this much before the next deadline, to absorb latency.
    static constexpr int32_t kEarlyWakeMs = 8;

    // The expected wake-up time starts one hour ahead.
    explicit taskscheduler(WakeFunction wake = {});
    taskscheduler(const taskscheduler&) = delete;
    taskscheduler& operator=(const taskscheduler&) = delete;

    // The process-wide scheduler, created while the library loads (or on an earlier first use).
    // It lives until the process ends, so a receive thread that outlives teardown never sees it
    // destroyed.
    static taskscheduler& Instance();
    // Frees the process-wide scheduler (mdnscore::ReleaseProcessState).
    static void ReleaseInstance();

    // Sets the function that wakes the receive loop; an empty function wakes nothing.
    void SetWakeFunction(WakeFunction wake);

    // Opens a scope around each task of RunOnEngineThread; the scope ends before the caller
    // is told the task has run. The engine holds its sends there: what the task sends has
    // left by then, also when the task runs in a pass whose other sends leave at its end.
    using TaskScope = std::function<std::shared_ptr<void>()>;
    void SetCallerTaskScope(TaskScope scope);

    // Adds a task due delayMs milliseconds from now (platform::SteadyNow). Among equal deadlines the
    // most recently added runs first. Wakes the receive loop when the new deadline is not later
    // than the time the loop expects to look again (or that time has passed), unless the caller
    // is the running thread itself. A null task is ignored.
    void Schedule(int32_t delayMs, TaskPtr task);

    // Removes every entry holding this very task object; a task running right now is not affected.
    // Schedule and Cancel cost O(log n) in the number n of pending entries (plus the entries of
    // this task), so no flood of scheduled work makes them quadratic.
    void Cancel(const TaskPtr& task);

    // The number of pending entries.
    size_t PendingCount() const;

    // Runs the task on the running thread and returns once it has run (within the caller
    // task scope). On the running thread itself the task is called at once. Elsewhere the caller blocks, without time limit, until
    // the receive loop's next run of due tasks has called it; whatever the task throws is thrown
    // again here, in the caller's thread.
    void RunOnEngineThread(const TaskPtr& task);

    // Runs every task due within the tolerance, then returns the milliseconds the receive loop
    // may wait for the next one (8 ms early above 8), or -1 when the queue is empty. A task that
    // throws is reported at level 2 and the run goes on. Called only by the receive loop.
    int32_t RunDueTasks();

    // The wait RunDueTasks would return now, without running anything. The receive loop asks
    // again after its own work before the wait (opening sockets may schedule tasks on its
    // thread, which wakes nobody).
    int32_t MillisecondsToNextTask() const;

    // Records the calling thread as the one that runs the tasks (the receive thread at its start).
    void RegisterRunningThread();

    // True when the calling thread is the registered running thread.
    bool IsRunningThread() const;

private:
    // Queue order: ascending deadline; among equal deadlines the newest first, which a
    // descending insertion number gives.
    struct Key {
        boost::posix_time::ptime deadline;
        uint64_t newestFirst;
        bool operator<(const Key& other) const {
            if (deadline != other.deadline) return deadline < other.deadline;
            return newestFirst < other.newestFirst;
        }
    };
    using Queue = std::map<Key, TaskPtr>;

    void RunOne(const TaskPtr& task);
    int32_t WaitMsLocked(const boost::posix_time::ptime& now) const;  // _mutex held
    void EraseLocked(Queue::iterator entry);                            // _mutex held

    mutable std::mutex _mutex;  // guards every member below; never held while a task runs
    Queue _tasks;
    // The queue entries of each task object, so Cancel finds them without a scan.
    std::unordered_multimap<const TaskFunction*, Queue::iterator> _entriesOfTask;
    uint64_t _insertions = 0;
    std::thread::id _runningThread;
    boost::posix_time::ptime _expectedWakeup;
    WakeFunction _wake;
    TaskScope _callerScope;
};

}  // namespace tmdns
