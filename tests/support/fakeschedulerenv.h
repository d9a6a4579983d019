#pragma once
// The scheduling part of a fake engine environment: a private task scheduler that the test
// drives on a fake clock, and a notification queue that it delivers by hand.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/sched/schedulerenv.h"
#include "support/fakeclock.h"

namespace testsupport {

// Drives a private task scheduler on a fake clock, as the receive loop would: every task due
// up to a moment runs exactly at its deadline, and the clock is left at that moment. The test
// thread must be the scheduler's running thread.
inline void RunSchedulerUntil(tmdns::taskscheduler& scheduler, FakeClock& clock, FakeClock::ptime end) {
    for (;;) {
        const int32_t wait = scheduler.RunDueTasks();
        if (wait < 0) break;
        // After a run nothing is due within the tolerance, so the wait is the deadline minus
        // the early-wake margin.
        const FakeClock::ptime next =
            clock.Now() + boost::posix_time::milliseconds(wait + tmdns::taskscheduler::kEarlyWakeMs);
        if (next > end) break;
        clock.Set(next);
    }
    clock.Set(end);
}

// Environment is the responder's or the queriers' environment; the fake of the rest of it
// derives from this. The constructing thread runs the scheduler.
template <class Environment>
class FakeSchedulerEnvironment : public Environment {
public:
    explicit FakeSchedulerEnvironment(FakeClock& clock) : _clock(clock) { _scheduler.RegisterRunningThread(); }

    void Enqueue(tmdns::CallbackPtr callback) override { queued.push_back(std::move(callback)); }
    tmdns::taskscheduler& Scheduler() override { return _scheduler; }

    // Runs every task due up to `end`, each exactly at its deadline, and leaves the clock at `end`.
    void RunUntil(FakeClock::ptime end) { RunSchedulerUntil(_scheduler, _clock, end); }
    void RunFor(int64_t ms) { RunUntil(_clock.Now() + boost::posix_time::milliseconds(ms)); }
    // Delivers the queued notifications (what TmdnsProcessEvents would do).
    void DeliverCallbacks() {
        auto pending = std::move(queued);
        queued.clear();
        for (const auto& c : pending) (*c)();
    }

    std::vector<tmdns::CallbackPtr> queued;

protected:
    FakeClock& _clock;

private:
    tmdns::taskscheduler _scheduler;
};

}  // namespace testsupport
