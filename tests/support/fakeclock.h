#pragma once
// The engine's clocks for tests: protocol time frozen at a fixed point until the test moves
// it, so protocol timers of seconds to hours run without waiting, and a wall clock that
// follows it and can also be stepped on its own (as NTP or an operator steps a real one).
// Installed for the object's lifetime.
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
        platform::SetSteadyClockForTesting([this] { return Now(); });
        platform::SetUtcClockForTesting([this] { return WallNow(); });
    }
    ~FakeClock() {
        platform::SetSteadyClockForTesting({});
        platform::SetUtcClockForTesting({});
    }
    FakeClock(const FakeClock&) = delete;
    FakeClock& operator=(const FakeClock&) = delete;

    // Protocol time (platform::SteadyNow).
    ptime Now() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _now;
    }
    // Wall-clock time (platform::UtcNow): protocol time plus every step of the wall clock.
    ptime WallNow() const {
        std::lock_guard<std::mutex> lock(_mutex);
        return _now + _wallOffset;
    }
    void Set(ptime t) {
        std::lock_guard<std::mutex> lock(_mutex);
        _now = t;
    }
    // Time passes: both clocks move.
    void Advance(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(_mutex);
        _now += d;
    }
    void AdvanceMs(int64_t ms) { Advance(boost::posix_time::milliseconds(ms)); }
    void AdvanceUs(int64_t us) { Advance(boost::posix_time::microseconds(us)); }
    // The wall clock is set forward (positive) or back (negative); protocol time does not move.
    void StepWallClock(boost::posix_time::time_duration d) {
        std::lock_guard<std::mutex> lock(_mutex);
        _wallOffset += d;
    }

private:
    mutable std::mutex _mutex;  // the engine thread may read while the test advances
    ptime _now;
    boost::posix_time::time_duration _wallOffset;
};

}  // namespace testsupport
