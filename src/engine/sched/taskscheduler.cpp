#include "engine/sched/taskscheduler.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <condition_variable>
#include <exception>
#include <limits>
#include <vector>

#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {
using boost::posix_time::milliseconds;
using boost::posix_time::microseconds;
using boost::posix_time::ptime;

// How far ahead the receive loop is assumed to look before the first run of due tasks.
constexpr int64_t kInitialExpectedWakeupUs = 3'600'000'000;  // one hour

int32_t ClampToInt32(int64_t value) {
    if (value > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (value < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(value);
}
}  // namespace

taskscheduler::taskscheduler(WakeFunction wake)
    : _expectedWakeup(platform::SteadyNow() + microseconds(kInitialExpectedWakeupUs)), _wake(std::move(wake)) {}

taskscheduler& taskscheduler::Instance() {
    // Not a static object: a receive thread may still touch it at exit. Freed by
    // mdnscore::ReleaseProcessState once the engine has stopped.
    return platform::ReleasableObject<taskscheduler>::Get();
}

void taskscheduler::ReleaseInstance() { platform::ReleasableObject<taskscheduler>::Release(); }

namespace {
// Created while the library loads, so the first expected wake-up lies one hour after load.
[[maybe_unused]] const bool g_instanceCreatedAtLoad = (taskscheduler::Instance(), true);
}  // namespace

void taskscheduler::SetWakeFunction(WakeFunction wake) {
    std::lock_guard<std::mutex> lock(_mutex);
    _wake = std::move(wake);
}

void taskscheduler::SetCallerTaskScope(TaskScope scope) {
    std::lock_guard<std::mutex> lock(_mutex);
    _callerScope = std::move(scope);
}

void taskscheduler::Schedule(int32_t delayMs, TaskPtr task) {
    if (!task) return;
    const ptime now = platform::SteadyNow();
    const ptime deadline = now + microseconds(static_cast<int64_t>(delayMs) * 1000);

    WakeFunction wake;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Of equal deadlines the newest runs first: insertion numbers count down.
        const TaskFunction* identity = task.get();
        const auto entry = _tasks.emplace(Key{deadline, UINT64_MAX - _insertions++}, std::move(task)).first;
        _entriesOfTask.emplace(identity, entry);

        const bool earlierThanExpected = deadline <= _expectedWakeup || _expectedWakeup < now;
        if (earlierThanExpected && std::this_thread::get_id() != _runningThread) wake = _wake;
    }
    if (wake) wake();
}

void taskscheduler::Cancel(const TaskPtr& task) {
    std::vector<TaskPtr> removed;  // released after the lock: a task's destructor may call back in
    std::lock_guard<std::mutex> lock(_mutex);
    const auto [first, last] = _entriesOfTask.equal_range(task.get());
    for (auto it = first; it != last; ++it) {
        removed.push_back(std::move(it->second->second));
        _tasks.erase(it->second);
    }
    _entriesOfTask.erase(first, last);
}

size_t taskscheduler::PendingCount() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _tasks.size();
}

void taskscheduler::EraseLocked(Queue::iterator entry) {
    const auto [first, last] = _entriesOfTask.equal_range(entry->second.get());
    for (auto it = first; it != last; ++it) {
        if (it->second == entry) {
            _entriesOfTask.erase(it);
            break;
        }
    }
    _tasks.erase(entry);
}

void taskscheduler::RunOnEngineThread(const TaskPtr& task) {
    if (!task) return;
    TaskScope scope;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        scope = _callerScope;
    }
    // The task and then the end of its scope.
    auto run = [task, scope] {
        const std::shared_ptr<void> held = scope ? scope() : nullptr;
        (*task)(false);
    };
    if (IsRunningThread()) {
        run();
        return;
    }

    struct Completion {
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
        std::exception_ptr error;
    };
    auto completion = std::make_shared<Completion>();
    auto wrapper = std::make_shared<TaskFunction>([run, completion](bool) {
        std::exception_ptr error;
        try {
            run();
        } catch (...) {
            // Handed to the waiting caller; left here it would also leave the caller waiting forever.
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(completion->mutex);
        completion->error = std::move(error);
        completion->finished = true;
        completion->done.notify_all();
        return false;
    });
    Schedule(0, wrapper);

    std::unique_lock<std::mutex> lock(completion->mutex);
    completion->done.wait(lock, [&] { return completion->finished; });
    // Moved here from the engine thread, the exception is freed on this thread after its
    // catch: its reference count lives in the C++ runtime, which ThreadSanitizer cannot see
    // into, so a free on the engine thread would look like a race with the catch's reads.
    const std::exception_ptr error = std::move(completion->error);
    lock.unlock();
    if (error) std::rethrow_exception(error);
}

void taskscheduler::RunOne(const TaskPtr& task) {
    // Nothing a task throws may leave the receive thread: that would end the process.
    try {
        (*task)(false);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "Caught a std::exception while executing task: %s", e.what());
    } catch (...) {
        TMDNS_LOG(2, "Caught an unknown exception while executing task.");
    }
}

int32_t taskscheduler::RunDueTasks() {
    std::unique_lock<std::mutex> lock(_mutex);
    ptime now = platform::SteadyNow();
    while (!_tasks.empty()) {
        const auto first = _tasks.begin();
        if (first->first.deadline >= now + milliseconds(kToleranceMs)) break;
        TaskPtr task = first->second;  // a copy: EraseLocked finds the index entry by this pointer
        EraseLocked(first);
        lock.unlock();
        RunOne(task);
        task.reset();  // released outside the lock as well
        lock.lock();
        now = platform::SteadyNow();
    }

    const int32_t result = WaitMsLocked(now);
    // With -1 this lies in the past, so the next Schedule from another thread wakes the loop.
    _expectedWakeup = now + milliseconds(result);
    return result;
}

int32_t taskscheduler::MillisecondsToNextTask() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return WaitMsLocked(platform::SteadyNow());
}

int32_t taskscheduler::WaitMsLocked(const ptime& now) const {
    if (_tasks.empty()) return -1;
    int32_t result = ClampToInt32((_tasks.begin()->first.deadline - now).total_milliseconds());
    if (result > kEarlyWakeMs) result -= kEarlyWakeMs;
    return result;
}

void taskscheduler::RegisterRunningThread() {
    std::lock_guard<std::mutex> lock(_mutex);
    _runningThread = std::this_thread::get_id();
}

bool taskscheduler::IsRunningThread() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::this_thread::get_id() == _runningThread;
}

}  // namespace tmdns
