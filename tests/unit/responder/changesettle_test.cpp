/*
 * Checks how a burst of change reports becomes one due time: reports push it back until changes
 * pause, but not past a cap counted from the burst's start. The first test feeds a table of
 * offsets to Change and compares the final time with Due; the second shows that Settled ends the
 * burst and clears the due time.
 */
#include "engine/responder/changesettle.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <vector>

namespace tmdns {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

TEST(ChangeSettle, ABurstIsActedOnWhenQuietOrAtTheLatestTwoSecondsAfterItsStart) {
    struct Case {
        const char* name;
        std::vector<int64_t> changes;  // ms after the start
        int64_t due;                   // ms after the start
    };
    const Case cases[] = {
        {"one change", {0}, changesettle::kQuietMs},
        {"a netlink burst", {0, 3, 40, 41}, 41 + changesettle::kQuietMs},
        {"changes closer than the quiet time", {0, 400, 800, 1200}, 1200 + changesettle::kQuietMs},
        {"changes that never stop", {0, 400, 800, 1200, 1600, 2000, 2400}, changesettle::kLongestDelayMs},
        {"a change reported late counts from its own time", {100, 0}, 100 + changesettle::kQuietMs},
    };
    const ptime start(boost::gregorian::date(2026, 1, 1));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        changesettle settle;
        EXPECT_FALSE(settle.Pending());
        ptime due;
        // Only the last returned time is kept. For {100, 0} the second report is older than the
        // first, so the due time stays at 100 ms plus the quiet time.
        for (const int64_t t : c.changes) due = settle.Change(start + milliseconds(t));
        EXPECT_TRUE(settle.Pending());
        EXPECT_EQ((due - start).total_milliseconds(), c.due);
        EXPECT_EQ(settle.Due(), due);
    }
}

TEST(ChangeSettle, TheNextChangeAfterSettlingStartsANewBurst) {
    const ptime start(boost::gregorian::date(2026, 1, 1));
    changesettle settle;
    settle.Change(start);
    settle.Change(start + milliseconds(1900));
    settle.Settled();
    EXPECT_FALSE(settle.Pending());
    EXPECT_TRUE(settle.Due().is_not_a_date_time());
    // If the first burst were still open, its two-second cap would already have passed at 2100 ms.
    const ptime later = start + milliseconds(2100);
    EXPECT_EQ(settle.Change(later), later + milliseconds(changesettle::kQuietMs));
}

}  // namespace
}  // namespace tmdns
