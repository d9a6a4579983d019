#pragma once
// Small fixtures shared by the engine tests: an injected UTC clock and a trace capture.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <mutex>
#include <string>
#include <vector>

#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/event_trace.h"
#include "support/fakeclock.h"

namespace tmdns::test {

// Starts at 2024-03-01 12:00 UTC.
class FakeClock : public testsupport::FakeClock {
public:
    FakeClock() : testsupport::FakeClock(boost::posix_time::time_from_string("2024-03-01 12:00:00.000")) {}
};

// The engine trace lines up to `level`.
class Trace {
public:
    explicit Trace(uint8_t level) : _capture(LogProviderMdns::kProviderGuid, level) {}
    std::vector<platform::TraceEvent> Events() const { return _capture.Events(); }
    // Lines of exactly this level whose text is `text`.
    size_t Count(uint8_t level, const std::string& text) const {
        size_t n = 0;
        for (const auto& e : _capture.Events()) n += (e.level == level && e.text == text) ? 1 : 0;
        return n;
    }
    // Lines of this level whose text starts with `prefix`.
    size_t CountPrefix(uint8_t level, const std::string& prefix) const {
        size_t n = 0;
        for (const auto& e : _capture.Events()) n += (e.level == level && e.text.rfind(prefix, 0) == 0) ? 1 : 0;
        return n;
    }
    void Clear() { _capture.Clear(); }

private:
    platform::TraceCapture _capture;
};

}  // namespace tmdns::test
