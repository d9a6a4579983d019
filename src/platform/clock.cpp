#include "platform/clock.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <mutex>

namespace platform {

namespace {
std::mutex g_clockMutex;
std::function<boost::posix_time::ptime()> g_testClock;
bool g_testClockSet = false;  // read without the lock on the fast path

// The reading of this thread's outermost ClockReadingScope, when one lives.
thread_local bool t_readingHeld = false;
thread_local boost::posix_time::ptime t_reading;

boost::posix_time::ptime ReadUtcClock() {
    if (__atomic_load_n(&g_testClockSet, __ATOMIC_ACQUIRE)) {
        std::lock_guard<std::mutex> lock(g_clockMutex);
        if (g_testClock) return g_testClock();
    }
    return boost::posix_time::microsec_clock::universal_time();
}
}  // namespace

uint64_t TickCountMs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

uint64_t PerformanceCounterNs() {
    using namespace std::chrono;
    return static_cast<uint64_t>(duration_cast<nanoseconds>(steady_clock::now().time_since_epoch()).count());
}

boost::posix_time::ptime UtcNow() { return t_readingHeld ? t_reading : ReadUtcClock(); }

ClockReadingScope::ClockReadingScope() : _outermost(!t_readingHeld) {
    if (!_outermost) return;
    t_reading = ReadUtcClock();
    t_readingHeld = true;
}

ClockReadingScope::~ClockReadingScope() {
    if (_outermost) t_readingHeld = false;
}

void SetUtcClockForTesting(std::function<boost::posix_time::ptime()> clock) {
    std::lock_guard<std::mutex> lock(g_clockMutex);
    g_testClock = std::move(clock);
    __atomic_store_n(&g_testClockSet, static_cast<bool>(g_testClock), __ATOMIC_RELEASE);
}

}  // namespace platform
