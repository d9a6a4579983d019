// The service tables: three levels, one resolver per leaf, its queries, the valid flag and
// the events, over a fake of the engine's query entry points.
#include "discovery/bonjourservicehelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>

#include "diag/clog.h"
#include "engine/api/instancename.h"
#include "engine/api/queryargs.h"
#include "fake_queries.h"
#include "platform/event_trace.h"
#include "txt_bytes.h"

using namespace discovery;

// The program's bound observer (platform/bound_observer.h); the test binary exports it.
namespace {
// Guards the texts, which the observer below appends to and the tests clear and compare.
std::mutex g_boundTextsLock;
std::vector<std::string> g_boundTexts;
}  // namespace
// C linkage and default visibility keep the symbol findable under its plain name. The text is
// copied into a string, so the pointer need not outlive the call.
extern "C" __attribute__((visibility("default"))) void TmdnsBoundReached(const char* text) {
    std::lock_guard<std::mutex> hold(g_boundTextsLock);
    g_boundTexts.push_back(text);
}

namespace {

constexpr const char* kFull = "peer._zel-qa._tcp.local.";

// Keeps the kinds of the events in the order they arrive. The callback is a plain function
// pointer, so the object to fill travels in the context.
struct Events {
    std::vector<uint32_t> kinds;
    static void Record(const ServiceEvent* e, void* context) { static_cast<Events*>(context)->kinds.push_back(e->kind); }
};

class ServiceTables : public ::testing::Test {
protected:
    // Setting the callback raises an update event of its own. It is cleared last, so that a test
    // can compare the whole list with just the events it caused.
    void SetUp() override {
        FakeQueries::Instance().Clear();
        tables.SetCallback(&Events::Record, &events);
        events.kinds.clear();
    }

    // Builds the notification that the engine would deliver for a TXT record. The name is kFull
    // whatever the instance, because the tables find the resolver by its id.
    QueryNotification Txt(uint64_t resolverId, NotificationState state, const std::vector<std::string>& items) {
        QueryNotification n;
        n.state = state;
        n.rrtype = 16;
        n.rrclass = 1;
        n.name = kFull;
        n.data = TxtBytes(items);
        n.resolverId = resolverId;
        return n;
    }
    // The tables pass the resolver's id as the query's context pointer, so the id can be read back
    // from the recorded query. Exactly one such query must be running; with the same name on two
    // interfaces the expectation fails.
    uint64_t ResolverOf(const std::string& name, uint16_t rrtype) {
        auto running = FakeQueries::Instance().Running(name, rrtype);
        EXPECT_EQ(running.size(), 1u);
        return running.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(running[0].context));
    }

    BonjourServiceHelper tables;
    Events events;
};

// The name comes first because a test below replaces item 0 to rename the peer. P=7 is the port
// that the address look-ups return.
const std::vector<std::string> kPeerTxt = {"AN=Peer", "V=1", "G=guid-1", "P=7", "MI1=02:4C:00:00:00:01&198.18.0.2",
                                           "S=`Abcdef"};

TEST_F(ServiceTables, SetCallbackRaisesOneUpdate) {
    Events fresh;
    // A second recorder is used because the event from the fixture's own registration has already
    // been cleared.
    tables.SetCallback(&Events::Record, &fresh);
    EXPECT_EQ(fresh.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_UPDATE_SERVICE}));
}

TEST_F(ServiceTables, AnAddStartsTheTxtQueryAndListsNothingUntilTheTxtArrives) {
    tables.AddService("peer", kServiceType, "local", 2);
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_ADD_SERVICE}));
    auto txt = FakeQueries::Instance().Running(kFull, 16);
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(txt[0].interfaceIndex, 2u);
    // The SRV query waits for the TXT record; only the TXT query runs after the add.
    EXPECT_TRUE(FakeQueries::Instance().Running(kFull, 33).empty());
    // Valid but without TXT data: listed with empty fields, so the device merge skips it.
    auto records = tables.GetServiceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_TRUE(records[0].addresses.empty());

    tables.HandleQueryNotification(Txt(ResolverOf(kFull, 16), Added, kPeerTxt));
    EXPECT_EQ(events.kinds.back(), BONJOUR_EVENT_UPDATE_SERVICE);  // the host learns of the TXT data
    EXPECT_EQ(FakeQueries::Instance().Running(kFull, 33).size(), 1u);  // then the SRV query
    records = tables.GetServiceRecords();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].machineGuid, "guid-1");
    EXPECT_EQ(records[0].advertisedName, "Peer");
    EXPECT_EQ(records[0].fullName, kFull);
    EXPECT_EQ(records[0].interfaceIndex, 2u);
    // The port comes from the P item of the TXT data. The SRV query has been started, but no SRV
    // record was delivered.
    EXPECT_EQ(tables.GetNetworkAddress(2, "peer", kServiceType, "local").port, 7u);
}

TEST_F(ServiceTables, TxtChangesAndWithdrawalsRaiseUpdatesAndTheSameTxtDoesNot) {
    tables.AddService("peer", kServiceType, "local", 2);
    const uint64_t id = ResolverOf(kFull, 16);
    tables.HandleQueryNotification(Txt(id, Added, kPeerTxt));
    // Drops the add event and the update of the first TXT record, so the counts below cover only
    // what follows.
    events.kinds.clear();
    tables.HandleQueryNotification(Txt(id, Added, kPeerTxt));  // announced again, unchanged
    EXPECT_TRUE(events.kinds.empty());
    std::vector<std::string> changed = kPeerTxt;
    changed[0] = "AN=Renamed";
    tables.HandleQueryNotification(Txt(id, Added, changed));
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_UPDATE_SERVICE}));
    tables.HandleQueryNotification(Txt(id, Removed, changed));
    // One update for the new name and one for the withdrawal.
    EXPECT_EQ(events.kinds.size(), 2u);
    EXPECT_TRUE(tables.GetServiceRecords().empty());  // valid 0: left out, still in the table
    EXPECT_EQ(tables.LeafCount(), 1u);
}

TEST_F(ServiceTables, OneInstanceOnTwoInterfacesHasTwoResolvers) {
    tables.AddService("peer", kServiceType, "local", 2);
    tables.AddService("peer", kServiceType, "local", 3);
    tables.AddService("peer", kServiceType, "local", 3);  // again: no second resolver, another ADD
    EXPECT_EQ(tables.LeafCount(), 2u);
    EXPECT_EQ(FakeQueries::Instance().Running(kFull, 16).size(), 2u);
    // Three events for two resolvers: the repeated add is announced although it changes nothing in
    // the tables.
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>(3, BONJOUR_EVENT_ADD_SERVICE)));

    tables.RemoveService("peer", kServiceType, "other-domain", 3);  // the domain plays no part
    EXPECT_EQ(tables.LeafCount(), 1u);
    EXPECT_EQ(FakeQueries::Instance().Running(kFull, 16).size(), 1u);
    tables.RemoveService("peer", kServiceType, "local", 2);
    EXPECT_EQ(tables.LeafCount(), 0u);
    EXPECT_TRUE(FakeQueries::Instance().Running(kFull, 16).empty());
    tables.RemoveService("peer", kServiceType, "local", 2);  // not there: still an event
    EXPECT_EQ(events.kinds.back(), BONJOUR_EVENT_REMOVE_SERVICE);
    // Three adds and three removals, counting the removal that found nothing.
    EXPECT_EQ(events.kinds.size(), 6u);
}

TEST_F(ServiceTables, OtherTypesAreSkipped) {
    tables.AddService("peer", "_http._tcp", "local", 2);
    EXPECT_EQ(tables.LeafCount(), 0u);
    // An instance of another type is dropped before an event is raised, unlike the removal of an
    // unknown instance, which does raise one.
    EXPECT_TRUE(events.kinds.empty());
}

// A notification can arrive after its resolver has gone and the same instance has been added
// again. Names and interface then match the new leaf, so only the id tells the two resolvers
// apart.
TEST_F(ServiceTables, ANotificationForARemovedResolverIsIgnored) {
    tables.AddService("peer", kServiceType, "local", 2);
    const uint64_t old = ResolverOf(kFull, 16);
    tables.RemoveService("peer", kServiceType, "local", 2);
    tables.AddService("peer", kServiceType, "local", 2);  // a new resolver for the same leaf
    events.kinds.clear();
    tables.HandleQueryNotification(Txt(old, Added, kPeerTxt));
    EXPECT_TRUE(events.kinds.empty());
    // The one record belongs to the new resolver; the late TXT data must not have filled its
    // fields.
    EXPECT_TRUE(tables.GetServiceRecords()[0].machineGuid.empty());
    EXPECT_FALSE(tables.IsResolverValid(old));
}

TEST_F(ServiceTables, ResetStopsEveryQuery) {
    tables.AddService("a", kServiceType, "local", 2);
    tables.AddService("b", kServiceType, "local", 2);
    tables.Reset();
    EXPECT_EQ(tables.LeafCount(), 0u);
    EXPECT_TRUE(FakeQueries::Instance().Running("a._zel-qa._tcp.local.", 16).empty());
    EXPECT_TRUE(FakeQueries::Instance().Running("b._zel-qa._tcp.local.", 16).empty());
}

// Peers named "Dot.Name" or "Back\\slash" never reached the device list: the resolver asked
// for instance + "." + type, a name of other labels. RFC 6763 section 4.3: the label is
// escaped when the name is built, and the engine's split gives it back whole.
TEST_F(ServiceTables, InstancesWithDotsAndBackslashesAreResolvedListedAndRemoved) {
    // Covers a dot, a backslash, a space, characters beyond ASCII, a mix that ends in a backslash,
    // and 63 dots. 63 bytes is the longest label DNS allows, and here each of them needs an
    // escape, so the escaped form is twice as long.
    const std::vector<std::string> instances = {"Dot.Name", "Back\\slash", "My Printer", "Grüße [2]",
                                                "a.b\\.c\\", std::string(63, '.')};
    EXPECT_EQ(tmdns::InstanceFullName("Dot.Name", kServiceType, "local"), "Dot\\.Name._zel-qa._tcp.local.");
    uint64_t h = 0;
    for (const std::string& instance : instances) {
        SCOPED_TRACE(instance);
        // Empties the history as well, so that entry 0 is the TXT query of this round's instance.
        FakeQueries::Instance().Clear();
        tables.AddService(instance, kServiceType, "local", 2);
        ASSERT_EQ(FakeQueries::Instance().started.size(), 1u);
        // A copy, not a reference: the TXT record delivered below starts the SRV query, which
        // appends to the same vector and may move its entries.
        const FakeQuery txt = FakeQueries::Instance().started[0];
        // What the query entry point makes of the name it is given.
        tmdns::QueryRequest request;
        ASSERT_EQ(tmdns::CheckQueryArguments(&h, 0, txt.name.c_str(), 16, 1, {}, {}, request), TMDNS_Success);
        EXPECT_EQ(request.parts.instance, instance);
        EXPECT_EQ(request.parts.middle, kServiceType);

        tables.HandleQueryNotification(Txt(ResolverOf(txt.name, 16), Added, kPeerTxt));
        const auto records = tables.GetServiceRecords();
        ASSERT_EQ(records.size(), 1u);
        EXPECT_EQ(records[0].instanceName, instance);
        EXPECT_EQ(records[0].fullName, txt.name);
        EXPECT_EQ(records[0].machineGuid, "guid-1");
        // The look-up takes the instance name as the user sees it, without escapes.
        EXPECT_EQ(tables.GetNetworkAddress(2, instance, kServiceType, "local").port, 7u);  // the device list's look-up

        tables.RemoveService(instance, kServiceType, "local", 2);
        EXPECT_EQ(tables.LeafCount(), 0u);
        // Removal has to stop both queries of the resolver, and both run under the escaped name.
        EXPECT_TRUE(FakeQueries::Instance().Running(txt.name, 16).empty());
        EXPECT_TRUE(FakeQueries::Instance().Running(txt.name, 33).empty());
    }
}

// TXT data of instance `name` (an own GUID, so every instance is a device of its own).
std::vector<std::string> TxtOf(const std::string& name) {
    return {"AN=" + name, "G=guid-" + name, "P=7", "MI1=02:4C:00:00:00:01&198.18.0.2"};
}

// Joins the parts without escaping, so it fits only names without dots and backslashes, such as
// those of the tests below.
std::string FullNameOf(const std::string& name) { return name + "._zel-qa._tcp.local."; }

// Tables with room for 4 instances per interface, 2 of them unresolved.
class BoundedTables : public ::testing::Test {
protected:
    // The observed texts are shared by the whole test program, so those of earlier tests are
    // removed here.
    void SetUp() override {
        FakeQueries::Instance().Clear();
        std::lock_guard<std::mutex> hold(g_boundTextsLock);
        g_boundTexts.clear();
    }

    void Add(const std::string& name, uint32_t ifindex = 2) { tables.AddService(name, kServiceType, "local", ifindex); }
    // Delivering a TXT record is what makes an instance count as resolved. For a name without a
    // running TXT query the id is 0.
    void Resolve(const std::string& name) {
        QueryNotification n;
        n.state = Added;
        n.rrtype = 16;
        n.name = FullNameOf(name);
        n.data = TxtBytes(TxtOf(name));
        n.resolverId = Resolver(name);
        tables.HandleQueryNotification(n);
    }
    // Carries no data; the state alone says that the record is gone, and the instance counts as
    // unresolved again.
    void WithdrawTxt(const std::string& name) {
        QueryNotification n;
        n.state = Removed;
        n.rrtype = 16;
        n.name = FullNameOf(name);
        n.resolverId = Resolver(name);
        tables.HandleQueryNotification(n);
    }
    // Unlike ResolverOf above it accepts a missing query and answers 0. If the name runs on
    // several interfaces, the one started first is taken.
    uint64_t Resolver(const std::string& name) {
        auto running = FakeQueries::Instance().Running(FullNameOf(name), 16);
        return running.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(running[0].context));
    }
    // Judged by the running TXT query and not by the tables' own counts, so an instance that was
    // dropped without stopping its query would still show up as tracked.
    bool Tracked(const std::string& name) { return !FakeQueries::Instance().Running(FullNameOf(name), 16).empty(); }
    std::vector<std::string> Listed() {
        std::vector<std::string> names;
        for (const BonjourServiceRecord& r : tables.GetServiceRecords()) names.push_back(r.instanceName);
        return names;
    }

    BonjourServiceHelper tables{4, 2};
};

// Traced with a bound of 2 unresolved: f1 and f2 fit, f3 pushes out f1 and f4 pushes out f2. The
// resolved peer is passed over although it is the oldest.
TEST_F(BoundedTables, AFloodOfUnresolvedInstancesDisplacesTheOldestOnlyAndALaterPeerIsTaken) {
    Add("real");
    Resolve("real");
    for (const char* fake : {"f1", "f2", "f3", "f4"}) Add(fake);
    // Two unresolved at most: f1 and f2 went, each with its query stopped.
    EXPECT_FALSE(Tracked("f1"));
    EXPECT_FALSE(Tracked("f2"));
    EXPECT_TRUE(Tracked("f3"));
    EXPECT_TRUE(Tracked("f4"));
    EXPECT_EQ(tables.DisplacedCount(), 2u);
    EXPECT_EQ(tables.UnresolvedCount(2), 2u);
    // A peer joining later is taken, and once resolved it outlives the fakes after it.
    Add("late");
    // The add of this peer displaced f3. Once it is resolved, f4 is the only unresolved one left,
    // so f5 fits beside it and f6 then pushes out f4.
    Resolve("late");
    Add("f5");
    Add("f6");
    EXPECT_TRUE(Tracked("real"));
    EXPECT_TRUE(Tracked("late"));
    // Listed in the order they were added. f5 and f6 appear as well, since an instance without TXT
    // data is listed with empty fields.
    EXPECT_EQ(Listed(), (std::vector<std::string>{"real", "late", "f5", "f6"}));
    EXPECT_EQ(tables.RefusedCount(), 0u);
}

TEST_F(BoundedTables, WithAllResolvedANewInstanceIsNotTrackedUntilOneLeaves) {
    for (const char* peer : {"p1", "p2", "p3", "p4"}) {
        Add(peer);
        Resolve(peer);
    }
    Add("p5");
    EXPECT_FALSE(Tracked("p5"));
    EXPECT_EQ(tables.LeafCount(2), 4u);
    // A refused instance is counted but not remembered: when a place becomes free it has to be
    // added again, as happens below.
    EXPECT_EQ(tables.RefusedCount(), 1u);
    tables.RemoveService("p2", kServiceType, "local", 2);
    Add("p5");
    EXPECT_TRUE(Tracked("p5"));
    Resolve("p5");
    // A peer whose TXT record was withdrawn has nothing to show and gives way.
    WithdrawTxt("p1");
    // The tables hold p1, p3, p4 and p5, so the bound of 4 is reached while the unresolved one is
    // not. p1 is the only unresolved instance and makes room.
    Add("p6");
    EXPECT_FALSE(Tracked("p1"));
    EXPECT_TRUE(Tracked("p6"));
    EXPECT_EQ(tables.LeafCount(2), 4u);
}

TEST_F(BoundedTables, EachInterfaceHasItsOwnRoom) {
    for (const char* fake : {"f1", "f2", "f3"}) Add(fake, 2);
    Add("f1", 3);
    Add("f2", 3);
    EXPECT_EQ(tables.LeafCount(2), 2u);
    EXPECT_EQ(tables.LeafCount(3), 2u);
    // Only f3 on interface 2 displaced something. The same names on interface 3 are separate
    // instances and fit within its own two places.
    EXPECT_EQ(tables.DisplacedCount(), 1u);
}

TEST_F(BoundedTables, EachBoundIsReportedOnceAsAWarningAndToTheProgram) {
    platform::TraceCapture capture(tmdns::LogProviderMdns::kProviderGuid, 3);
    // f2 is the first to meet the unresolved bound. f3, f4 and f5 meet it again without a further
    // warning.
    for (int i = 0; i < 6; ++i) Add("f" + std::to_string(i));
    for (int i = 0; i < 4; ++i) {
        Add("p" + std::to_string(i));
        // By p3 the interface holds f5, p0, p1 and p2. This is where the bound of 4 is first met,
        // and f5 goes. The two refused instances after the loop meet it again and must stay
        // silent.
        Resolve("p" + std::to_string(i));
    }
    Add("p9");  // every tracked one resolved: not tracked
    Add("p10");
    std::vector<std::string> warnings;
    for (const platform::TraceEvent& e : capture.Events())
        if (e.level == 3 && e.text.rfind("discovery: ", 0) == 0) warnings.push_back(e.text);
    // Stops the test on a wrong count, because the next lines index both entries.
    ASSERT_EQ(warnings.size(), 2u);
    EXPECT_NE(warnings[0].find("2 instances without TXT data on interface 2"), std::string::npos) << warnings[0];
    EXPECT_NE(warnings[1].find("4 instances on interface 2"), std::string::npos) << warnings[1];
    std::lock_guard<std::mutex> hold(g_boundTextsLock);
    // The program is told the same texts as the trace, in the same order.
    EXPECT_EQ(g_boundTexts, warnings);
}

// 5000 instances on two interfaces, added and removed in another order: what the tables
// index (names, resolver ids, the bound's counts) stays in step with what they hold.
TEST(ServiceTablesAtScale, FiveThousandInstancesAddedAndRemovedKeepTheirOrderAndStopEveryQuery) {
    FakeQueries::Instance().Clear();
    BonjourServiceHelper tables;
    constexpr int kCount = 5000;
    for (int i = 0; i < kCount; ++i) {
        const std::string name = "peer " + std::to_string(i);
        // Even numbers go to interface 2 and odd ones to 3. Each is resolved before the next is
        // added, so the bound on unresolved instances does not come into play.
        tables.AddService(name, kServiceType, "local", i % 2 == 0 ? 2 : 3);
        QueryNotification n;
        n.state = Added;
        n.rrtype = 16;
        n.name = name + "._zel-qa._tcp.local.";
        n.data = TxtBytes({"G=g" + std::to_string(i)});
        {
            // The lock must be released before the notification is handled: that starts the SRV
            // query, and the fake takes the same mutex, which is not recursive. The last entry is
            // the TXT query that the add has just started.
            std::lock_guard<std::mutex> hold(FakeQueries::Instance().lock);
            n.resolverId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(FakeQueries::Instance().started.back().context));
        }
        tables.HandleQueryNotification(n);
        EXPECT_TRUE(tables.IsResolverValid(n.resolverId));
    }
    EXPECT_EQ(tables.LeafCount(), size_t{kCount});
    EXPECT_EQ(tables.UnresolvedCount(2) + tables.UnresolvedCount(3), 0u);
    // Every third one goes, from the end backwards.
    for (int i = kCount - 1; i >= 0; --i)
        if (i % 3 == 0) tables.RemoveService("peer " + std::to_string(i), kServiceType, "local", i % 2 == 0 ? 2 : 3);
    std::vector<BonjourServiceRecord> records = tables.GetServiceRecords();
    std::vector<int> order;
    // The number follows the five characters of "peer ".
    for (const BonjourServiceRecord& r : records) order.push_back(std::stoi(r.instanceName.substr(5)));
    std::vector<int> expected;
    for (int i = 0; i < kCount; ++i)
        if (i % 3 != 0) expected.push_back(i);
    // What is left keeps the order of adding across both interfaces, although the removals ran
    // backwards and left gaps.
    EXPECT_EQ(order, expected);
    EXPECT_EQ(tables.LeafCount(2) + tables.LeafCount(3), expected.size());
    // 4999 is odd, so it is on interface 3, and it is not divisible by 3, so it was kept. Its TXT
    // data holds only the G item.
    EXPECT_EQ(tables.GetNetworkAddress(3, "peer 4999", kServiceType, "local").port, 0u);  // no P item
    EXPECT_TRUE(tables.GetNetworkAddress(2, "peer 3", kServiceType, "local").hostAddress.empty());
    for (int i : expected) tables.RemoveService("peer " + std::to_string(i), kServiceType, "local", i % 2 == 0 ? 2 : 3);
    EXPECT_EQ(tables.LeafCount(), 0u);
    std::lock_guard<std::mutex> hold(FakeQueries::Instance().lock);
    EXPECT_TRUE(FakeQueries::Instance().running.empty());  // every TXT and SRV query stopped
    // One TXT and one SRV query for each instance, 10000 in all. Removing instances must not start
    // new ones.
    EXPECT_EQ(FakeQueries::Instance().started.size(), 2u * kCount);
}

// An unknown instance gives an empty address with port 0, so a caller can look up a peer that has
// just left.
TEST_F(ServiceTables, GetNetworkAddressOfAnUnknownInstanceIsEmpty) {
    NetworkAddress a = tables.GetNetworkAddress(2, "nobody", kServiceType, "local");
    EXPECT_EQ(a.port, 0u);
    EXPECT_TRUE(a.hostAddress.empty());
}

}  // namespace
