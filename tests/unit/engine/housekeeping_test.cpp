// The housekeeping of a receive-loop pass: the next wait, the keep-alive schedule against
// the real record cache under an injected clock, the keep-alive query itself, the cache
// trace, and containment of failing steps.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/keepalive.h"
#include "engine/core/multilinetrace.h"
#include "engine/core/receiveloop.h"
#include "engine/dns/dnsa.h"
#include "test_support.h"

namespace tmdns {
namespace {

receiveloop::Hooks QuietHooks() {
    receiveloop::Hooks h;
    h.isLocal = [](uint32_t, const SockAddress&) { return true; };
    h.isOwnAddress = [](const SockAddress&) { return false; };
    h.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
    h.updateCache = [](uint32_t, const DnsMessage&, const SockAddress&) {};
    h.findAnswers = [](uint32_t, const SockAddress&, const std::shared_ptr<DnsMessage>&) {};
    h.collectKeepAlive = [](CacheRecordList&) {};
    h.keepAlive = [](const CacheRecordPtr&) {};
    h.sweep = [] {};
    h.dump = [] { return std::string(); };
    h.runDueTasks = [] { return -1; };
    return h;
}

TEST(Housekeeping, NextWaitIsTheEarliestOfTaskCacheEventAndTwoSeconds) {
    struct Case {
        int32_t dueInMs;    // next task
        int32_t cacheInMs;  // next keep-alive point or end of life in the cache
        int32_t timeoutMs;
    } const cases[] = {
        {-1, -1, 2000}, {0, -1, 0}, {150, -1, 150}, {1999, -1, 1999}, {2000, -1, 2000}, {5000, -1, 2000},
        {-1, 300, 300}, {150, 300, 150}, {300, 150, 150}, {-1, 2500, 2000}, {5000, 1999, 1999},
    };
    for (const auto& c : cases) {
        auto hooks = QuietHooks();
        hooks.runDueTasks = [&] { return c.dueInMs; };
        hooks.nextCacheEventMs = [&] { return c.cacheInMs; };
        receiveloop loop(hooks);
        EXPECT_EQ(loop.Housekeeping(), c.timeoutMs) << c.dueInMs << " " << c.cacheInMs;
    }
}

TEST(Housekeeping, AFailingStepIsTracedAndTheOthersStillRun) {
    test::Trace trace(2);
    auto hooks = QuietHooks();
    int keepAlives = 0;
    bool tasksRan = false;
    hooks.collectKeepAlive = [](CacheRecordList& out) {
        out.push_back(nullptr);
        out.push_back(nullptr);
    };
    hooks.keepAlive = [&](const CacheRecordPtr&) {
        if (++keepAlives == 1) throw std::runtime_error("no route");
    };
    hooks.sweep = [] { throw std::runtime_error("sweep broke"); };
    hooks.runDueTasks = [&] {
        tasksRan = true;
        return 300;
    };
    receiveloop loop(hooks);
    EXPECT_EQ(loop.Housekeeping(), 300);
    EXPECT_EQ(keepAlives, 2);
    EXPECT_TRUE(tasksRan);
    EXPECT_EQ(trace.Count(2, "receive loop: a keep-alive query failed: no route"), 1u);
    EXPECT_EQ(trace.Count(2, "receive loop: the cache sweep failed: sweep broke"), 1u);
}

// The keep-alive queries and the due tasks of one pass send inside one batch, which ends
// with the pass: their datagrams leave together.
TEST(Housekeeping, KeepAlivesAndDueTasksSendInOneBatchOfThePass) {
    auto hooks = QuietHooks();
    std::vector<std::string> events;
    int open = 0;
    hooks.beginSendBatch = [&](bool behind) -> std::shared_ptr<void> {
        ++open;
        events.push_back(behind ? "begin behind" : "begin");
        return std::shared_ptr<void>(nullptr, [&](void*) {
            --open;
            events.push_back("end");
        });
    };
    hooks.collectKeepAlive = [](CacheRecordList& out) { out.push_back(nullptr); };
    hooks.keepAlive = [&](const CacheRecordPtr&) { events.push_back(open == 1 ? "keep-alive in batch" : "keep-alive"); };
    hooks.runDueTasks = [&] {
        events.push_back(open == 1 ? "tasks in batch" : "tasks");
        return 40;
    };
    receiveloop loop(hooks);
    EXPECT_EQ(loop.Housekeeping(), 40);
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "keep-alive in batch", "tasks in batch", "end"}));
}

TEST(Housekeeping, CacheDumpIsTracedLineByLineWithATrailingEmptyLine) {
    test::Trace trace(5);
    auto hooks = QuietHooks();
    hooks.dump = [] { return std::string("cache for index: 2\n  a.local.\n     A ..."); };
    receiveloop loop(hooks);
    loop.Housekeeping();
    std::vector<std::string> lines;
    for (const auto& e : trace.Events()) {
        if (e.level == 5) lines.push_back(e.text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"cache for index: 2", "  a.local.", "     A ...", ""}));
}

TEST(Housekeeping, MultiLineTraceWritesNothingWhenNobodyListensAtThatLevel) {
    test::Trace trace(4);
    TraceMultiLine(5, "one\ntwo");
    EXPECT_TRUE(trace.Events().empty());
    TraceMultiLine(4, "one\ntwo\n");
    std::vector<std::string> lines;
    for (const auto& e : trace.Events()) lines.push_back(e.text);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", "two", ""}));
}

// A cached record is asked for again at 80, 85, 90 and 95 % of its lifetime, at most four times,
// and is swept at its end: the loop, idle or not, wakes for each of these moments. Regression:
// with only the 2 s idle pass, a record of a few seconds' lifetime was never asked for.
TEST(Housekeeping, KeepAliveQueriesComeAt80To95PercentOfAnyLifetime) {
    for (const uint32_t ttl : {100u, 10u, 4u, 2u}) {
        SCOPED_TRACE(ttl);
        test::FakeClock clock;
        recordcache cache;
        auto interest = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) {
            return true;
        });
        cache.RegisterInterest(2, dnsname("a.local"), dnstype::A, interest);
        DnsResponseMessage response;
        response.AddRecord(Answers, std::make_shared<dnsa>(dnsname("a.local"), dnsclass::IN, true, ttl,
                                                           dnsa::Address{198, 18, 0, 2}));
        cache.UpdateFromResponse(2, response, SockAddress());

        std::vector<int64_t> queriedAtMs;
        auto hooks = QuietHooks();
        hooks.collectKeepAlive = [&](CacheRecordList& out) { cache.CollectKeepAlive(out); };
        int64_t elapsedMs = 0;
        int64_t removedAtMs = -1;
        hooks.keepAlive = [&](const CacheRecordPtr& record) {
            auto query = BuildKeepAliveQuery(*record);
            EXPECT_EQ(query->SectionSize(Questions), 1u);
            queriedAtMs.push_back(elapsedMs);
        };
        hooks.sweep = [&] {
            cache.Sweep();
            if (removedAtMs < 0 && cache.RecordCount(2) == 0) removedAtMs = elapsedMs;
        };
        hooks.nextCacheEventMs = [&] { return cache.MillisecondsToNextEvent(); };
        receiveloop loop(hooks);
        // The receive loop with no traffic: it waits as long as the housekeeping says.
        while (elapsedMs <= int64_t{ttl} * 1000 + 2000) {
            const int32_t wait = loop.Housekeeping();
            ASSERT_GT(wait, 0);
            ASSERT_LE(wait, receiveloop::kDefaultTimeoutMs);
            clock.AdvanceMs(wait);
            elapsedMs += wait;
        }

        const int64_t lifetime = int64_t{ttl} * 1000;
        EXPECT_EQ(queriedAtMs, (std::vector<int64_t>{lifetime * 80 / 100, lifetime * 85 / 100, lifetime * 90 / 100,
                                                     lifetime * 95 / 100}));
        EXPECT_EQ(removedAtMs, lifetime);
    }
}

TEST(KeepAlive, QueryAsksForTheRecordWithoutUnicastBitAndWithoutKnownAnswers) {
    // A cache-flush record: its top class bit must not turn into the unicast-response bit.
    dnsa record(dnsname("a.local"), dnsclass::IN, true, 120, dnsa::Address{198, 18, 0, 2});
    auto query = BuildKeepAliveQuery(record);
    const auto datagrams = query->Serialize();
    ASSERT_EQ(datagrams.size(), 1u);
    const std::vector<uint8_t> expected = {
        0x00, 0x00,                     // id
        0x00, 0x00,                     // flags: standard query
        0x00, 0x01,                     // qdcount
        0x00, 0x00,                     // ancount: no known answers
        0x00, 0x00,                     // nscount
        0x00, 0x00,                     // arcount
        0x01, 'a',                      // label "a"
        0x05, 'l', 'o', 'c', 'a', 'l',  // label "local"
        0x00,                           // root
        0x00, 0x01,                     // type A
        0x00, 0x01,                     // class IN, QU bit clear
    };
    EXPECT_EQ(datagrams[0], expected);
}

}  // namespace
}  // namespace tmdns
