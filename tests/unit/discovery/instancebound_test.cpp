// Which instance gives way when a new one comes to a full interface.
#include "discovery/instancebound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/cache/recordcache.h"

using discovery::InstanceBound;

namespace {

// One call made on the bound before the question is asked. The interface matters to Add alone and
// defaults to 2, so {S::Add, 1} puts id 1 on interface 2.
struct Step {
    enum Kind { Add, Resolve, Unresolve, Forget } kind;
    uint64_t id;
    uint32_t interfaceIndex = 2;
};

// A row of the table: the two bounds, the calls that build up the state, and the full answer
// expected for one more instance on admitOn. The order of the displaced ids counts too.
struct Case {
    const char* what;
    size_t maxTracked, maxUnresolved;
    std::vector<Step> steps;
    uint32_t admitOn;
    bool admitted;
    std::vector<uint64_t> displaced;
    bool unresolvedBoundHit, trackedBoundHit;
};

class Admission : public ::testing::TestWithParam<Case> {};

TEST_P(Admission, OfANewInstance) {
    const Case& c = GetParam();
    InstanceBound bound(c.maxTracked, c.maxUnresolved);
    for (const Step& s : c.steps) {
        switch (s.kind) {
            case Step::Add: bound.Add(s.interfaceIndex, s.id); break;
            case Step::Resolve: bound.SetResolved(s.id, true); break;
            case Step::Unresolve: bound.SetResolved(s.id, false); break;
            case Step::Forget: bound.Forget(s.id); break;
        }
    }
    const InstanceBound::Admission a = bound.Admit(c.admitOn);
    EXPECT_EQ(a.admitted, c.admitted) << c.what;
    EXPECT_EQ(a.displace, c.displaced) << c.what;
    EXPECT_EQ(a.unresolvedBoundHit, c.unresolvedBoundHit) << c.what;
    EXPECT_EQ(a.trackedBoundHit, c.trackedBoundHit) << c.what;
}

using S = Step;
// A new instance needs a place of its own, so a bound of 2 with ids 1 and 2 unresolved would
// become 3, and id 1 goes. Age runs from the moment an instance became unresolved, not from its
// Add. In the withdrawals row the order is therefore 3, 1, 2; with the new one that makes four
// against a bound of 2, so 3 and 1 go and 2 stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, Admission,
    ::testing::Values(
        Case{"an interface with room takes it", 3, 2, {{S::Add, 1}}, 2, true, {}, false, false},
        Case{"beyond the unresolved bound the oldest unresolved one goes",
             8, 2, {{S::Add, 1}, {S::Add, 2}}, 2, true, {1}, true, false},
        Case{"a resolved instance is never displaced, however old",
             8, 2, {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Add, 3}}, 2, true, {2}, true, false},
        Case{"an instance that lost its data counts from then on",
             8, 3, {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Add, 3}, {S::Unresolve, 1}}, 2, true, {2}, true,
             false},
        Case{"at the tracked bound the oldest unresolved one goes",
             3, 8, {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Add, 3}, {S::Resolve, 3}}, 2, true, {2}, false,
             true},
        Case{"at the tracked bound with all resolved the new one is not taken",
             3, 2, {{S::Add, 1}, {S::Add, 2}, {S::Add, 3}, {S::Resolve, 1}, {S::Resolve, 2}, {S::Resolve, 3}}, 2,
             false, {}, false, true},
        Case{"withdrawals beyond the bound: as many go as needed to take the new one",
             8, 2,
             {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Resolve, 2}, {S::Add, 3}, {S::Unresolve, 1},
              {S::Unresolve, 2}},
             2, true, {3, 1}, true, false},
        Case{"a full interface leaves another one free",
             2, 2, {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Resolve, 2}}, 3, true, {}, false, false},
        Case{"a forgotten instance frees its place",
             2, 2, {{S::Add, 1}, {S::Resolve, 1}, {S::Add, 2}, {S::Resolve, 2}, {S::Forget, 1}}, 2, true, {}, false,
             false},
        Case{"forgetting an unresolved one takes it out of the order",
             8, 2, {{S::Add, 1}, {S::Add, 2}, {S::Forget, 1}, {S::Add, 3}}, 2, true, {2}, true, false},
        Case{"adding an id twice counts it once",
             2, 2, {{S::Add, 1}, {S::Add, 1}, {S::Resolve, 1}}, 2, true, {}, false, false}));

TEST(InstanceBoundCounts, FollowTheInstances) {
    InstanceBound bound(10, 10);
    bound.Add(2, 1);
    bound.Add(2, 2);
    bound.Add(3, 3);
    // The 2 here is an instance id, while the 2 passed to Tracked and Unresolved below is an
    // interface. Interface 2 holds ids 1 and 2, of which only id 1 is still unresolved.
    bound.SetResolved(2, true);
    EXPECT_EQ(bound.Tracked(2), 2u);
    EXPECT_EQ(bound.Unresolved(2), 1u);
    EXPECT_EQ(bound.TrackedInAll(), 3u);
    bound.Forget(1);
    bound.Forget(1);  // unknown by now: ignored
    EXPECT_EQ(bound.Tracked(2), 1u);
    // Id 2 is the one left on this interface and it is resolved. The second Forget must not lower
    // the counts again.
    EXPECT_EQ(bound.Unresolved(2), 0u);
    bound.Clear();
    EXPECT_EQ(bound.TrackedInAll(), 0u);
    EXPECT_EQ(bound.Tracked(3), 0u);
}

// The tracked bound turns a resolved instance away only if the record cache holds more of
// them than it can: each holds two records there at least (its PTR, and its TXT or SRV). A
// larger cache would let a flood of resolved fakes keep a real peer out of the tables.
TEST(InstanceBoundAndCache, ResolvedInstancesTheCacheCanHoldAndTheUnresolvedFitTheTrackedBound) {
    // Half the record limit is the largest number of resolved instances the cache can back, and
    // the unresolved ones come on top. Raising the cache limit by 2 records therefore calls for
    // room for one more tracked instance, unless there is slack.
    EXPECT_GE(InstanceBound::kMaxTrackedPerInterface,
              tmdns::recordcache::kMaxRecordsPerInterface / 2 + InstanceBound::kMaxUnresolvedPerInterface);
}

}  // namespace
