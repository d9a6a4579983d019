#pragma once
// Time sources: the monotonic tick count and the system's UTC clock. The UTC clock can be
// replaced by tests so that protocol timers of seconds to hours run without waiting.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>

namespace platform {

// Milliseconds since an arbitrary fixed point (steady; never goes back).
uint64_t TickCountMs();

// Raw steady-clock reading in nanoseconds, for fine measurements.
uint64_t PerformanceCounterNs();

// Current UTC time with microsecond resolution (the engine's clock).
boost::posix_time::ptime UtcNow();

// Replaces the UTC clock (tests only); an empty function restores the system clock.
void SetUtcClockForTesting(std::function<boost::posix_time::ptime()> clock);

// While one lives on a thread, UtcNow() on that thread returns the reading taken when the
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
