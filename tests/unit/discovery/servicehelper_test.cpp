// The service tables: three levels, one resolver per leaf, its queries, the valid flag and
// the events, over a fake of the engine's query entry points.
#include "discovery/bonjourservicehelper.h"

#include <gtest/gtest.h>

#include "engine/api/instancename.h"
#include "engine/api/queryargs.h"
#include "fake_queries.h"
#include "txt_bytes.h"

using namespace discovery;

namespace {

constexpr const char* kFull = "peer._zel-qa._tcp.local.";

struct Events {
    std::vector<uint32_t> kinds;
    static void Record(const ServiceEvent* e, void* context) { static_cast<Events*>(context)->kinds.push_back(e->kind); }
};

class ServiceTables : public ::testing::Test {
protected:
    void SetUp() override {
        FakeQueries::Instance().Clear();
        tables.SetCallback(&Events::Record, &events);
        events.kinds.clear();
    }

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
    uint64_t ResolverOf(const std::string& name, uint16_t rrtype) {
        auto running = FakeQueries::Instance().Running(name, rrtype);
        EXPECT_EQ(running.size(), 1u);
        return running.empty() ? 0 : static_cast<uint64_t>(reinterpret_cast<uintptr_t>(running[0].context));
    }

    BonjourServiceHelper tables;
    Events events;
};

const std::vector<std::string> kPeerTxt = {"AN=Peer", "V=1", "G=guid-1", "P=7", "MI1=02:4C:00:00:00:01&198.18.0.2",
                                           "S=`Abcdef"};

TEST_F(ServiceTables, SetCallbackRaisesOneUpdate) {
    Events fresh;
    tables.SetCallback(&Events::Record, &fresh);
    EXPECT_EQ(fresh.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_UPDATE_SERVICE}));
}

TEST_F(ServiceTables, AnAddStartsTheTxtQueryAndListsNothingUntilTheTxtArrives) {
    tables.AddService("peer", kServiceType, "local", 2);
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_ADD_SERVICE}));
    auto txt = FakeQueries::Instance().Running(kFull, 16);
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_EQ(txt[0].interfaceIndex, 2u);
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
    EXPECT_EQ(tables.GetNetworkAddress(2, "peer", kServiceType, "local").port, 7u);
}

TEST_F(ServiceTables, TxtChangesAndWithdrawalsRaiseUpdatesAndTheSameTxtDoesNot) {
    tables.AddService("peer", kServiceType, "local", 2);
    const uint64_t id = ResolverOf(kFull, 16);
    tables.HandleQueryNotification(Txt(id, Added, kPeerTxt));
    events.kinds.clear();
    tables.HandleQueryNotification(Txt(id, Added, kPeerTxt));  // announced again, unchanged
    EXPECT_TRUE(events.kinds.empty());
    std::vector<std::string> changed = kPeerTxt;
    changed[0] = "AN=Renamed";
    tables.HandleQueryNotification(Txt(id, Added, changed));
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_UPDATE_SERVICE}));
    tables.HandleQueryNotification(Txt(id, Removed, changed));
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
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>(3, BONJOUR_EVENT_ADD_SERVICE)));

    tables.RemoveService("peer", kServiceType, "other-domain", 3);  // the domain plays no part
    EXPECT_EQ(tables.LeafCount(), 1u);
    EXPECT_EQ(FakeQueries::Instance().Running(kFull, 16).size(), 1u);
    tables.RemoveService("peer", kServiceType, "local", 2);
    EXPECT_EQ(tables.LeafCount(), 0u);
    EXPECT_TRUE(FakeQueries::Instance().Running(kFull, 16).empty());
    tables.RemoveService("peer", kServiceType, "local", 2);  // not there: still an event
    EXPECT_EQ(events.kinds.back(), BONJOUR_EVENT_REMOVE_SERVICE);
    EXPECT_EQ(events.kinds.size(), 6u);
}

TEST_F(ServiceTables, OtherTypesAreSkipped) {
    tables.AddService("peer", "_http._tcp", "local", 2);
    EXPECT_EQ(tables.LeafCount(), 0u);
    EXPECT_TRUE(events.kinds.empty());
}

TEST_F(ServiceTables, ANotificationForARemovedResolverIsIgnored) {
    tables.AddService("peer", kServiceType, "local", 2);
    const uint64_t old = ResolverOf(kFull, 16);
    tables.RemoveService("peer", kServiceType, "local", 2);
    tables.AddService("peer", kServiceType, "local", 2);  // a new resolver for the same leaf
    events.kinds.clear();
    tables.HandleQueryNotification(Txt(old, Added, kPeerTxt));
    EXPECT_TRUE(events.kinds.empty());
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
    const std::vector<std::string> instances = {"Dot.Name", "Back\\slash", "My Printer", "Grüße [2]",
                                                "a.b\\.c\\", std::string(63, '.')};
    EXPECT_EQ(tmdns::InstanceFullName("Dot.Name", kServiceType, "local"), "Dot\\.Name._zel-qa._tcp.local.");
    uint64_t h = 0;
    for (const std::string& instance : instances) {
        SCOPED_TRACE(instance);
        FakeQueries::Instance().Clear();
        tables.AddService(instance, kServiceType, "local", 2);
        ASSERT_EQ(FakeQueries::Instance().started.size(), 1u);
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
        EXPECT_EQ(tables.GetNetworkAddress(2, instance, kServiceType, "local").port, 7u);  // the device list's look-up

        tables.RemoveService(instance, kServiceType, "local", 2);
        EXPECT_EQ(tables.LeafCount(), 0u);
        EXPECT_TRUE(FakeQueries::Instance().Running(txt.name, 16).empty());
        EXPECT_TRUE(FakeQueries::Instance().Running(txt.name, 33).empty());
    }
}

TEST_F(ServiceTables, GetNetworkAddressOfAnUnknownInstanceIsEmpty) {
    NetworkAddress a = tables.GetNetworkAddress(2, "nobody", kServiceType, "local");
    EXPECT_EQ(a.port, 0u);
    EXPECT_TRUE(a.hostAddress.empty());
}

}  // namespace
