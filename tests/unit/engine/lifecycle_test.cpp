// Reference counting of the engine and the interface-change subscriber, without starting a
// thread or opening a socket (those run in the lab: engine_netns_tests, lab_engine_*).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "engine/api/tmdns.h"
#include "engine/cache/recordcache.h"
#include "engine/core/mdnscore.h"
#include "engine/dns/dnsa.h"
#include "engine/net/interfacemgr.h"
#include "engine/sched/callbackmgr.h"
#include "test_support.h"

namespace tmdns {
namespace {

using namespace std::chrono_literals;

TEST(Lifecycle, OnlyTheFirstAndTheLastReferenceSubscribeAndUnsubscribe) {
    ASSERT_EQ(mdnscore::RefCount(), 0);
    EXPECT_EQ(TmdnsInitialize(), TMDNS_Success);
    const uint32_t id = mdnscore::SubscriptionId();
    EXPECT_NE(id, mdnscore::kNoSubscription);
    EXPECT_EQ(TmdnsInitialize(), TMDNS_Success);
    EXPECT_EQ(mdnscore::RefCount(), 2);
    EXPECT_EQ(mdnscore::SubscriptionId(), id);  // the second reference subscribes nothing

    EXPECT_EQ(TmdnsUninitialize(), TMDNS_Success);
    EXPECT_EQ(mdnscore::RefCount(), 1);
    EXPECT_EQ(mdnscore::SubscriptionId(), id);

    test::Trace trace(5);
    EXPECT_EQ(TmdnsUninitialize(), TMDNS_Success);
    EXPECT_EQ(mdnscore::RefCount(), 0);
    EXPECT_EQ(mdnscore::SubscriptionId(), mdnscore::kNoSubscription);
    // No thread was ever started: nothing waits, nothing times out.
    EXPECT_EQ(trace.CountPrefix(3, "mdnscore::Shutdown"), 0u);
    EXPECT_FALSE(mdnscore::IsReceiveThreadRunning());
    EXPECT_FALSE(mdnscore::IsPowerThreadRunning());
}

TEST(Lifecycle, EveryFunctionFramesItselfAndTracesTheCountBeforeTheChange) {
    test::Trace trace(5);
    TmdnsInitialize();
    TmdnsInitialize();
    TmdnsUninitialize();
    TmdnsUninitialize();
    EXPECT_EQ(trace.Count(5, ">>> enum TMDNS_Status __cdecl TmdnsInitialize(void)"), 2u);
    EXPECT_EQ(trace.Count(5, "<<< enum TMDNS_Status __cdecl TmdnsInitialize(void)"), 2u);
    EXPECT_EQ(trace.Count(5, ">>> enum TMDNS_Status __cdecl TmdnsUninitialize(void)"), 2u);
    EXPECT_EQ(trace.Count(5, "<<< enum TMDNS_Status __cdecl TmdnsUninitialize(void)"), 2u);
    EXPECT_EQ(trace.Count(5, "mdnscore::Init() mdnscore::refcount 0"), 1u);
    EXPECT_EQ(trace.Count(5, "mdnscore::Init() mdnscore::refcount 1"), 1u);
    EXPECT_EQ(trace.Count(5, "mdnscore::Uninit() mdnscore::refcount 2"), 1u);
    EXPECT_EQ(trace.Count(5, "mdnscore::Uninit() mdnscore::refcount 1"), 1u);
}

// The engine's cache with one stored A record on each of interfaces 2 and 3.
class IfChangeTest : public ::testing::Test {
protected:
    IfChangeTest() {
        TmdnsInitialize();
        recordcache::Instance().Flush(0);
        for (uint32_t ifIndex : {2u, 3u}) {
            recordcache::Instance().RegisterInterest(ifIndex, dnsname("a.local"), dnstype::A, _interest);
            DnsResponseMessage response;
            response.AddRecord(Answers, std::make_shared<dnsa>(dnsname("a.local"), dnsclass::IN, true, 120,
                                                               dnsa::Address{198, 18, 0, 2}));
            recordcache::Instance().UpdateFromResponse(ifIndex, response, SockAddress());
        }
    }
    ~IfChangeTest() override {
        for (uint32_t ifIndex : {2u, 3u}) {
            recordcache::Instance().UnregisterInterest(ifIndex, dnsname("a.local"), dnstype::A, _interest);
        }
        recordcache::Instance().Flush(0);
        TmdnsUninitialize();
    }
    InterestCallback _interest = std::make_shared<InterestFunction>(
        [](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) { return true; });
};

TEST_F(IfChangeTest, ALinkThatComesFlushesThatInterfacesCache) {
    test::Trace trace(5);
    InterfaceMgr::Instance()->FireInterfaceAddressAddedEvent(2, AF_INET, AddressChangeScope::Interface);
    EXPECT_EQ(recordcache::Instance().RecordCount(2), 0u);
    EXPECT_EQ(recordcache::Instance().RecordCount(3), 1u);
    EXPECT_EQ(trace.Count(5, "OnInterfaceAddressAdded 2 2"), 1u);
}

// Regression: every address added to a link that stays emptied its cache, so the peers
// heard there looked gone (and came back) with each change of a churning address.
TEST_F(IfChangeTest, AnotherAddressOrFamilyOfALinkThatStaysKeepsTheCache) {
    for (const AddressChangeScope scope : {AddressChangeScope::Address, AddressChangeScope::Family}) {
        InterfaceMgr::Instance()->FireInterfaceAddressAddedEvent(2, AF_INET, scope);
        EXPECT_EQ(recordcache::Instance().RecordCount(2), 1u) << ScopeText(scope);
    }
}

TEST_F(IfChangeTest, ALinkThatComesOnInterfaceZeroFlushesEverything) {
    InterfaceMgr::Instance()->FireInterfaceAddressAddedEvent(0, AF_INET6, AddressChangeScope::Interface);
    EXPECT_EQ(recordcache::Instance().RecordCount(2), 0u);
    EXPECT_EQ(recordcache::Instance().RecordCount(3), 0u);
}

TEST_F(IfChangeTest, RemovedAddressLeavesTheCacheAlone) {
    test::Trace trace(5);
    for (const AddressChangeScope scope :
         {AddressChangeScope::Address, AddressChangeScope::Family, AddressChangeScope::Interface}) {
        InterfaceMgr::Instance()->FireInterfaceAddressRemovedEvent(2, AF_INET6, scope);
        EXPECT_EQ(recordcache::Instance().RecordCount(2), 1u) << ScopeText(scope);
    }
    EXPECT_EQ(trace.Count(5, "OnInterfaceAddressRemoved 2 10"), 3u);
}

TEST(Lifecycle, CancelBeforeProcessEventsIsClearedByTheNextProcessEvents) {
    EXPECT_EQ(TmdnsCancelEvents(), TMDNS_Success);
    auto loop = std::async(std::launch::async, [] { return TmdnsProcessEvents(); });
    // Still blocked: the earlier cancel request was cleared when the loop began.
    EXPECT_EQ(loop.wait_for(200ms), std::future_status::timeout);
    std::promise<void> ran;
    // Queue until the loop takes it (an item queued before the loop cleared the request is dropped).
    for (int i = 0; i < 500; ++i) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        callbackmgr::Enqueue(std::make_shared<CallbackFunction>([done] { done->store(true); }));
        std::this_thread::sleep_for(2ms);
        if (done->load()) break;
    }
    EXPECT_EQ(TmdnsCancelEvents(), TMDNS_Success);
    ASSERT_EQ(loop.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(loop.get(), TMDNS_Success);
}

}  // namespace
}  // namespace tmdns
