/*
 * Supplies protocol time, UTC time and raw steady counters. SteadyNow returns the calling thread's
 * held reading if there is one, else the installed substitute's time, else the kernel's boot-time
 * clock. UtcNow has its own substitute and ignores held readings. The held reading is
 * thread-local, so a scope on one thread changes nothing on another.
 */
#include "platform/clock.h"

#include <time.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>

namespace platform {

namespace {

// A replaceable clock: the fast path reads one flag; the function is read under the lock.
class TestableClock {
public:
    bool Replaced() const noexcept { return __atomic_load_n(&_set, __ATOMIC_ACQUIRE); }
    // Returns false when the substitute was removed after Replaced() said true; the caller then
    // reads the system clock. The substitute runs under the lock, so it must not call Replace on
    // the same clock.
    bool Read(boost::posix_time::ptime& out) const {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_clock) return false;
        out = _clock();
        return true;
    }
    void Replace(std::function<boost::posix_time::ptime()> clock) {
        std::lock_guard<std::mutex> lock(_mutex);
        _clock = std::move(clock);
        // Stored after the function is in place; the release pairs with the acquire in Replaced().
        __atomic_store_n(&_set, static_cast<bool>(_clock), __ATOMIC_RELEASE);
    }

private:
    mutable std::mutex _mutex;
    std::function<boost::posix_time::ptime()> _clock;
    bool _set = false;
};

TestableClock g_steadyClock;
TestableClock g_utcClock;

// Origin of protocol time: any fixed date works, differences are all that is used.
const boost::posix_time::ptime kSteadyOrigin(boost::gregorian::date(2000, 1, 1));

}  // namespace

// Reads steady_clock directly, so neither a substitute nor a ClockReadingScope affects it.
uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t PerformanceCounterNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

namespace {
// The reading of this thread's outermost ClockReadingScope, when one lives.
thread_local bool t_readingHeld = false;
thread_local boost::posix_time::ptime t_reading;

boost::posix_time::ptime ReadSteadyClock() {
    boost::posix_time::ptime now;
    if (g_steadyClock.Replaced() && g_steadyClock.Read(now)) return now;
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);  // cannot fail for a valid clock id and pointer
    return kSteadyOrigin + boost::posix_time::seconds(ts.tv_sec) + boost::posix_time::microseconds(ts.tv_nsec / 1000);
}
}  // namespace

boost::posix_time::ptime SteadyNow() { return t_readingHeld ? t_reading : ReadSteadyClock(); }

// A nested scope keeps the outer reading, and its destructor leaves the flag set, so time stays
// fixed until the outermost scope ends.
ClockReadingScope::ClockReadingScope() : _outermost(!t_readingHeld) {
    if (!_outermost) return;
    t_reading = ReadSteadyClock();
    t_readingHeld = true;
}

ClockReadingScope::~ClockReadingScope() {
    if (_outermost) t_readingHeld = false;
}

int32_t MillisecondsUntil(const boost::posix_time::ptime& when, const boost::posix_time::ptime& now) {
    const int64_t us = (when - now).total_microseconds();
    if (us <= 0) return 0;
    // Adding 999 rounds up: 1 us gives 1 ms, 1000 us gives 1, 1001 us gives 2. The cap comes
    // before the narrowing cast.
    return static_cast<int32_t>(std::min<int64_t>((us + 999) / 1000, std::numeric_limits<int32_t>::max()));
}

boost::posix_time::ptime UtcNow() {
    boost::posix_time::ptime now;
    if (g_utcClock.Replaced() && g_utcClock.Read(now)) return now;
    return boost::posix_time::microsec_clock::universal_time();
}

void SetSteadyClockForTesting(std::function<boost::posix_time::ptime()> clock) { g_steadyClock.Replace(std::move(clock)); }

void SetUtcClockForTesting(std::function<boost::posix_time::ptime()> clock) { g_utcClock.Replace(std::move(clock)); }

}  // namespace platform
