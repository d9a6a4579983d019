#pragma once
// Drives a private task scheduler on a fake clock, as the receive loop would: every task due
// up to a moment runs exactly at its deadline, and the clock is left at that moment. The test
// thread must be the scheduler's running thread.
#include <boost/date_time/posix_time/posix_time.hpp>

#include "engine/sched/taskscheduler.h"
#include "support/fakeclock.h"

namespace testsupport {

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

}  // namespace testsupport
