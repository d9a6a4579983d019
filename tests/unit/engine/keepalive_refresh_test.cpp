// Keep-alive queries of a running query and browse, end to end on the fake clock: the receive
// loop's housekeeping over a real record cache and real queriers, waiting as long as the loop
// says; the record's owner answers the loop's keep-alive questions (or does not). Regression:
// a TXT record of 10 s or a PTR record of 4 s got no question before it expired and was
// reported removed although its owner was alive.
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/receiveloop.h"
#include "engine/dns/dnsrecords.h"
#include "engine/query/browsequerier.h"
#include "engine/query/querierenv.h"
#include "engine/query/queryquerier.h"
#include "engine/sched/taskscheduler.h"
#include "test_support.h"

namespace tmdns {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

const dnsname kServiceType("_zel-qa._tcp.local");
const dnsname kInstance = dnsname::FromLabel("Peer") + kServiceType;

std::vector<NotificationState> g_notes;

void OnQuery(uint64_t, TMDNS_Status, NotificationState state, uint32_t, const char*, uint16_t, uint16_t, uint32_t,
             uint16_t, const void*, void*) {
    g_notes.push_back(state);
}
void OnBrowse(uint64_t, TMDNS_Status, NotificationState state, uint32_t, const char*, const char*, const char*, void*) {
    g_notes.push_back(state);
}

// The queriers' side of the engine: the test's cache and scheduler, notifications delivered
// at once, questions forgotten (nobody answers them but the keep-alive questions).
class LoopEnvironment : public QuerierEnvironment {
public:
    LoopEnvironment(recordcache& cache, taskscheduler& scheduler) : _cache(cache), _scheduler(scheduler) {}
    std::vector<uint32_t> InterfaceIndices() override { return {2}; }
    bool HasInterface(uint32_t ifindex) override { return ifindex == 2; }
    bool Send(uint32_t, uint16_t, const std::shared_ptr<DnsMessage>&) override { return true; }
    void RegisterInterest(uint32_t i, const dnsname& n, uint16_t t, const InterestCallback& cb) override {
        _cache.RegisterInterest(i, n, t, cb);
    }
    void UnregisterInterest(uint32_t i, const dnsname& n, uint16_t t, const InterestCallback& cb) override {
        _cache.UnregisterInterest(i, n, t, cb);
    }
    bool GetRecords(uint32_t i, const dnsname& n, uint16_t t, CacheRecordList& out) override {
        return _cache.GetRecords(i, n, t, out);
    }
    void Enqueue(CallbackPtr callback) override { (*callback)(); }
    void WaitForQueuedCallbacks() override {}
    taskscheduler& Scheduler() override { return _scheduler; }

private:
    recordcache& _cache;
    taskscheduler& _scheduler;
};

struct Case {
    const char* label;
    bool browse;       // a browse holding a PTR, else a query holding a TXT
    uint32_t ttl;
    bool answered;     // the owner answers every keep-alive question 50 ms later
};

TEST(KeepAliveRefresh, EveryLifetimeIsAskedForAt80To95PercentAndAnAnswerKeepsTheRecord) {
    const std::vector<Case> cases = {
        {"query, TXT of 10 s, answered", false, 10, true},
        {"query, TXT of 10 s, owner gone", false, 10, false},
        {"browse, PTR of 4 s, answered", true, 4, true},
        {"browse, PTR of 4 s, owner gone", true, 4, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        g_notes.clear();
        test::FakeClock clock;
        const ptime start = clock.Now();
        recordcache cache;
        taskscheduler scheduler;
        scheduler.RegisterRunningThread();
        auto env = std::make_shared<LoopEnvironment>(cache, scheduler);

        const CacheRecordPtr owned =
            c.browse ? CacheRecordPtr(std::make_shared<dnsptr>(kServiceType, dnsclass::IN, false, c.ttl, kInstance))
                     : CacheRecordPtr(std::make_shared<dnstxt>(kInstance, dnsclass::IN, true, c.ttl,
                                                               std::string("\x03" "a=1", 4)));
        const auto answer = [&] {
            DnsResponseMessage response;
            response.AddRecord(Answers, owned);
            return response.Serialize().front();
        }();
        const SockAddress owner = SockAddress::FromString("198.18.0.2", 5353);

        std::optional<ptime> answerAt = start + milliseconds(100);  // the first answer
        std::vector<ptime> answeredAt, askedAt;
        receiveloop::Hooks hooks;
        hooks.isLocal = [](uint32_t, const SockAddress&) { return true; };
        hooks.isOwnAddress = [](const SockAddress&) { return false; };
        hooks.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
        hooks.updateCache = [&](uint32_t i, const DnsMessage& m, const SockAddress& s) { cache.UpdateFromResponse(i, m, s); };
        hooks.findAnswers = [](uint32_t, const SockAddress&, const std::shared_ptr<DnsMessage>&) {};
        hooks.collectKeepAlive = [&](CacheRecordList& out) { cache.CollectKeepAlive(out); };
        hooks.keepAlive = [&](const CacheRecordPtr& record) {
            ASSERT_TRUE(SameRecordEntry(*record, *owned)) << record->ToString();
            askedAt.push_back(clock.Now());
            if (c.answered) answerAt = clock.Now() + milliseconds(50);
        };
        hooks.sweep = [&] { cache.Sweep(); };
        hooks.nextCacheEventMs = [&] { return cache.MillisecondsToNextEvent(); };
        hooks.dump = [] { return std::string(); };
        hooks.runDueTasks = [&] { return scheduler.RunDueTasks(); };
        receiveloop loop(hooks);

        QuerierPtr querier = c.browse ? QuerierPtr(browsequerier::Create(2, "_zel-qa._tcp", "", "local", &OnBrowse,
                                                                         nullptr, env))
                                      : QuerierPtr(queryquerier::Create(2, dnstype::TXT, dnsclass::IN, kInstance,
                                                                        SplitQueryName(kInstance), &OnQuery, nullptr, env));
        querier->Start();

        // The receive loop: a pass, then a wait as long as the pass says, cut short by a datagram.
        const ptime end = start + milliseconds(60'000);
        while (clock.Now() < end) {
            const int32_t wait = loop.Housekeeping();
            ASSERT_GT(wait, 0);
            const ptime next = clock.Now() + milliseconds(wait);
            if (answerAt && *answerAt <= next) {
                clock.Set(*answerAt);
                answeredAt.push_back(*answerAt);
                answerAt.reset();
                loop.HandleDatagram(2, answer.data(), answer.size(), owner);
                continue;
            }
            clock.Set(next);
        }
        querier->StopWork();

        const int64_t lifetimeMs = int64_t{c.ttl} * 1000;
        const auto sinceAnswer = [&](const ptime& t) {
            ptime last = answeredAt.front();
            for (const auto& a : answeredAt) {
                if (a <= t) last = a;
            }
            return (t - last).total_milliseconds();
        };
        std::vector<int64_t> asked;
        for (const auto& t : askedAt) asked.push_back(sinceAnswer(t));
        if (c.answered) {
            // Once per lifetime, at 80 %: each answer starts the next lifetime.
            ASSERT_GE(asked.size(), 60'000 / (lifetimeMs * 80 / 100 + 50) - 1);
            for (const int64_t ms : asked) EXPECT_EQ(ms, lifetimeMs * 80 / 100);
            EXPECT_EQ(g_notes, (std::vector<NotificationState>{Added, Removed})) << "Removed only by the stop";
        } else {
            EXPECT_EQ(asked, (std::vector<int64_t>{lifetimeMs * 80 / 100, lifetimeMs * 85 / 100, lifetimeMs * 90 / 100,
                                                   lifetimeMs * 95 / 100}));
            EXPECT_EQ(g_notes, (std::vector<NotificationState>{Added, Removed}));
            EXPECT_EQ(cache.RecordCount(2), 0u);
        }
    }
}

}  // namespace
}  // namespace tmdns
