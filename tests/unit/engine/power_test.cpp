// Power events as the power thread delivers them (the injection hook), the suspended flag,
// the timing lines, and the platform source's behaviour without a system bus.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#include "engine/cache/recordcache.h"
#include "engine/core/mdnscore.h"
#include "engine/dns/dnsa.h"
#include "engine/sched/taskscheduler.h"
#include "platform/power_source.h"
#include "test_support.h"

namespace tmdns {
namespace {

using platform::PowerEvent;

void RunResumeTask() {
    // The resumption is a task for the receive thread; this test thread stands in for it.
    taskscheduler::Instance().RunDueTasks();
}

TEST(Power, SuspendAndResumeEachWriteOneStartEndAndTotalLine) {
    for (auto op : {&mdnscore::Suspend, &mdnscore::Suspend, &mdnscore::Resume, &mdnscore::Resume}) {
        test::Trace trace(5);
        op();
        EXPECT_EQ(trace.CountPrefix(5, "START {"), 1u);
        EXPECT_EQ(trace.CountPrefix(5, "END   {"), 1u);
        EXPECT_EQ(trace.CountPrefix(5, "TOTAL {"), 1u);
    }
    EXPECT_FALSE(mdnscore::IsSuspended());
}

TEST(Power, InjectedSuspendSetsTheFlagAndResumeRunsAsATaskThatForgetsTheCache) {
    auto interest = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) {
        return true;
    });
    auto& cache = recordcache::Instance();
    cache.RegisterInterest(0, dnsname("a.local"), dnstype::A, interest);
    DnsResponseMessage response;
    response.AddRecord(Answers, std::make_shared<dnsa>(dnsname("a.local"), dnsclass::IN, true, 120,
                                                       dnsa::Address{198, 18, 0, 2}));
    cache.UpdateFromResponse(2, response, SockAddress());
    ASSERT_EQ(cache.RecordCount(2), 1u);

    mdnscore::InjectPowerEventForTesting(PowerEvent::Suspend);
    EXPECT_TRUE(mdnscore::IsSuspended());
    mdnscore::InjectPowerEventForTesting(PowerEvent::Suspend);  // a second one changes nothing
    EXPECT_TRUE(mdnscore::IsSuspended());

    mdnscore::InjectPowerEventForTesting(PowerEvent::Resume);
    EXPECT_TRUE(mdnscore::IsSuspended());  // not before the receive thread runs it
    RunResumeTask();
    EXPECT_FALSE(mdnscore::IsSuspended());
    EXPECT_EQ(cache.RecordCount(2), 0u);

    // Resumption without suspension: the cache stays.
    cache.UpdateFromResponse(2, response, SockAddress());
    mdnscore::InjectPowerEventForTesting(PowerEvent::Resume);
    RunResumeTask();
    EXPECT_EQ(cache.RecordCount(2), 1u);
    cache.UnregisterInterest(0, dnsname("a.local"), dnstype::A, interest);
    cache.Flush(0);
}

TEST(PowerSource, WithoutASystemBusOpenFailsAtOnceWithAReason) {
    const char* old = std::getenv("DBUS_SYSTEM_BUS_ADDRESS");
    const std::string saved = old != nullptr ? old : "";
    setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/tmdns-test-bus", 1);
    std::string error;
    const auto start = std::chrono::steady_clock::now();
    auto source = platform::PowerSource::Open([](PowerEvent) {}, {}, error);
    const auto took = std::chrono::steady_clock::now() - start;
    if (old != nullptr) {
        setenv("DBUS_SYSTEM_BUS_ADDRESS", saved.c_str(), 1);
    } else {
        unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
    }
    EXPECT_EQ(source, nullptr);
    EXPECT_EQ(error.rfind("no system bus: ", 0), 0u) << error;
    EXPECT_LT(took, std::chrono::seconds(1));
}

}  // namespace
}  // namespace tmdns
