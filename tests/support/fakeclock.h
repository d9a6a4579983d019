#pragma once
// The engine clock for tests: frozen at a fixed time until the test moves it, so protocol
// timers of seconds to hours run without waiting. Installed for the object's lifetime.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace testsupport {

class FakeClock {
public:
    using ptime = boost::posix_time::ptime;

    explicit FakeClock(ptime start = ptime(boost::gregorian::date(2024, 5, 1), boost::posix_time::hours(12)))
        : _now(start) {
        platform::SetUtcClockForTesting([this] { return Now(); });
    }
    ~FakeClock() { platform::SetUtcClockForTesting({}); }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    ptime Now() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _now;
    }
    void Set(ptime t) {
        std::lock_guard<std::mutex> lock(_mutex);
        _now = t;
    }
    void Advance(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(_mutex);
        _now += d;
    }
    void AdvanceMs(int64_t ms) { Advance(boost::posix_time::milliseconds(ms)); }
    void AdvanceUs(int64_t us) { Advance(boost::posix_time::microseconds(us)); }

private:
    mutable std::mutex _mutex;  // the engine thread may read while the test advances
    ptime _now;
};

}  // namespace testsupport
