#pragma once
// Helpers of the codec tests: byte strings, expected exceptions, injected clock, trace capture.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <string>
#include <vector>

#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/event_trace.h"

namespace tmdns::test {

inline std::string Bytes(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

inline const uint8_t* Data(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Runs `f` and returns the what() of the exception of type E it throws ("" when none; a
// different exception type fails the test).
template <typename E, typename F>
std::string ErrorOf(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

// Fixes the engine's protocol clock for the test's lifetime.
class FixedClock {
public:
    FixedClock() : _now(boost::posix_time::time_from_string("2024-03-01 12:00:00")) {
        platform::SetSteadyClockForTesting([this] { return _now; });
    }
    ~FixedClock() { platform::SetSteadyClockForTesting({}); }
    void Advance(boost::posix_time::time_duration d) { _now += d; }

private:
    boost::posix_time::ptime _now;
};

// Collects the engine's trace lines up to `level` while it exists.
class Traces {
public:
    explicit Traces(uint8_t level = 5) : _capture(LogProviderMdns::kProviderGuid, level) {
        (void)EngineLog::Instance();
    }
    bool Has(uint8_t level, const std::string& text) const {
        for (const auto& e : _capture.Events())
            if (e.level == level && e.text.find(text) != std::string::npos) return true;
        return false;
    }

private:
    platform::TraceCapture _capture;
};

}  // namespace tmdns::test
