#pragma once
// What the engine's protocol state machines (announcers, queriers) use of the scheduling
// floor: the task scheduler that times their work and the callback queue that delivers their
// notifications. The responder's and the queriers' environments extend it with what each
// needs of the layers between; unit tests put a private scheduler on a fake clock and a
// queue they deliver by hand in its place.
#include <type_traits>
#include <utility>

#include "engine/sched/callbackmgr.h"
#include "engine/sched/taskscheduler.h"

namespace tmdns {

class SchedulerEnvironment {
public:
    virtual ~SchedulerEnvironment() = default;

    // Queues a user notification (the callback manager).
    virtual void Enqueue(CallbackPtr callback) = 0;
    virtual taskscheduler& Scheduler() = 0;
};

// The running engine's part of an environment: the process-wide callback manager and task
// scheduler.
template <class Environment>
class SystemSchedulerEnvironment : public Environment {
    static_assert(std::is_base_of_v<SchedulerEnvironment, Environment>);

public:
    void Enqueue(CallbackPtr callback) override { callbackmgr::Enqueue(std::move(callback)); }
    taskscheduler& Scheduler() override { return taskscheduler::Instance(); }
};

}  // namespace tmdns
