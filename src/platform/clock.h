#pragma once
// Time sources. Protocol time (timers, record lifetimes, the sent history, scheduler
// deadlines) comes from SteadyNow, which never jumps when the wall clock is stepped; the
// UTC clock is only for times that are printed. Tests can replace either.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds since an arbitrary fixed point (steady; never goes back).
uint64_t TickCountMs();

// Raw steady-clock reading in nanoseconds, for fine measurements.
uint64_t PerformanceCounterNs();

// The engine's protocol time, microsecond resolution: CLOCK_BOOTTIME counted from a fixed
// origin (the value means nothing as a date; only differences do). Boot time rather than
// CLOCK_MONOTONIC because time asleep must count: a record's TTL runs on while the machine
// is suspended, and a deadline that passed during sleep is due at wake.
boost::posix_time::ptime SteadyNow();

// Milliseconds from `now` until `when`, rounded up (a wake-up or task timed by it never comes
// before `when`), 0 when `when` has come, at most INT32_MAX.
int32_t MillisecondsUntil(const boost::posix_time::ptime& when, const boost::posix_time::ptime& now);

// Current UTC time with microsecond resolution: for printed times only (it can step).
boost::posix_time::ptime UtcNow();

// Replace the protocol clock or the UTC clock (tests only); an empty function restores the
// system's clock.
void SetSteadyClockForTesting(std::function<boost::posix_time::ptime()> clock);
void SetUtcClockForTesting(std::function<boost::posix_time::ptime()> clock);

// While one lives on a thread, SteadyNow() on that thread returns the reading taken when the
// outermost one was made: work done together (a batch of received datagrams) shares one
// clock reading instead of reading the clock for every datagram and record.
class ClockReadingScope {
public:
    ClockReadingScope();
    ~ClockReadingScope();
    ClockReadingScope(const ClockReadingScope&) = delete;
    ClockReadingScope& operator=(const ClockReadingScope&) = delete;

private:
    bool _outermost;
};

}  // namespace platform
