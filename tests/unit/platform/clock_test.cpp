// One clock reading shared by the work of a scope, on its own thread only.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <thread>

namespace {

using boost::posix_time::ptime;
using boost::posix_time::seconds;

TEST(ClockReadingScope, HoldsTheOutermostReadingOnItsThreadUntilItEnds) {
    ptime now = boost::posix_time::time_from_string("2026-01-01 00:00:00");
    platform::SetSteadyClockForTesting([&] { return now; });
    {
        platform::ClockReadingScope outer;
        now += seconds(5);
        // The clock now stands at 00:00:05 and the expected value is 00:00:00, so the reading is
        // taken when the scope is constructed, not at the first query.
        EXPECT_EQ(platform::SteadyNow(), now - seconds(5));
        {
            platform::ClockReadingScope inner;  // keeps the outer reading
            now += seconds(5);
            // A fresh reading by the inner scope would give 00:00:05 here, not 00:00:00.
            EXPECT_EQ(platform::SteadyNow(), now - seconds(10));
        }
        EXPECT_EQ(platform::SteadyNow(), now - seconds(10)) << "the inner scope's end does not release it";
        ptime other;
        // Joining before the comparison makes the write to other visible here.
        std::thread([&] { other = platform::SteadyNow(); }).join();
        EXPECT_EQ(other, now) << "other threads read the clock";
    }
    EXPECT_EQ(platform::SteadyNow(), now);
    // The installed clock refers to a local variable, so it must be removed before the test
    // returns.
    platform::SetSteadyClockForTesting({});
}

}  // namespace
