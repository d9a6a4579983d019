// The housekeeping of a receive-loop pass: the next wait, the keep-alive schedule against
// the real record cache under an injected clock, the keep-alive query itself, the cache
// trace, and containment of failing steps.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "engine/core/engine/keepalive.h"
#include "engine/core/engine/multilinetrace.h"
#include "engine/core/engine/receiveloop.h"
#include "engine/dns/dnsa.h"
#include "test_support.h"

namespace tmdns {
namespace {

receiveloop::Hooks QuietHooks() {
    receiveloop::Hooks h;
    h.isLocal = [](uint32_t, const SockAddress&) { return true; };
    h.isOwnAddress = [](const SockAddress&) { return false; };
    h.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
    h.updateCache = [](uint32_t, const DnsMessage&) {};
    h.findAnswers = [](uint32_t, const SockAddress&, const std::shared_ptr<DnsMessage>&) {};
    h.collectKeepAlive = [](CacheRecordList&) {};
    h.keepAlive = [](const CacheRecordPtr&) {};
    h.sweep = [] {};
    h.dump = [] { return std::string(); };
    h.runDueTasks = [] { return -1; };
    return h;
}

TEST(Housekeeping, NextWaitIsTheSchedulersDeadlineWhenShorterThanTwoSeconds) {
    struct Case {
        int32_t dueInMs;
        int32_t timeoutMs;
    } const cases[] = {
        {-1, 2000}, {0, 0}, {150, 150}, {1999, 1999}, {2000, 2000}, {5000, 2000},
    };
    for (const auto& c : cases) {
        auto hooks = QuietHooks();
        hooks.runDueTasks = [&] { return c.dueInMs; };
        receiveloop loop(hooks);
        EXPECT_EQ(loop.Housekeeping(), c.timeoutMs) << c.dueInMs;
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

// A cached record is asked for again at about 80, 85, 90 and 95 % of its lifetime, and at
// most four times, whether the loop passes every second or every two (its idle period).
TEST(Housekeeping, KeepAliveQueriesComeAt80To95PercentOfTheLifetimeAtMostFourTimes) {
    for (int passMs : {1000, 2000}) {
        test::FakeClock clock;
        recordcache cache;
        auto interest = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) {
            return true;
        });
        cache.RegisterInterest(2, dnsname("a.local"), dnstype::A, interest);
        DnsResponseMessage response;
        response.AddRecord(Answers, std::make_shared<dnsa>(dnsname("a.local"), dnsclass::IN, true, 100,
                                                           dnsa::Address{198, 18, 0, 2}));
        cache.UpdateFromResponse(2, response);

        std::vector<int64_t> queriedAtMs;
        auto hooks = QuietHooks();
        hooks.collectKeepAlive = [&](CacheRecordList& out) { cache.CollectKeepAlive(out); };
        int64_t elapsedMs = 0;
        hooks.keepAlive = [&](const CacheRecordPtr& record) {
            auto query = BuildKeepAliveQuery(*record);
            EXPECT_EQ(query->SectionSize(Questions), 1u);
            queriedAtMs.push_back(elapsedMs);
        };
        hooks.sweep = [&] { cache.Sweep(); };
        receiveloop loop(hooks);
        for (elapsedMs = 0; elapsedMs <= 100'000; elapsedMs += passMs) {
            loop.Housekeeping();
            clock.AdvanceMs(passMs);
        }

        ASSERT_EQ(queriedAtMs.size(), 4u) << "pass every " << passMs << " ms";
        const int64_t points[] = {80'000, 85'000, 90'000, 95'000};
        for (size_t i = 0; i < 4; ++i) {
            EXPECT_GE(queriedAtMs[i], points[i] - 3000) << i << " pass " << passMs;
            EXPECT_LE(queriedAtMs[i], points[i]) << i << " pass " << passMs;
        }
        EXPECT_EQ(cache.RecordCount(2), 0u);  // expired and swept at the end of its lifetime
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
