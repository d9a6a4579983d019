// Record queries and browses on a fake environment and a fake clock: the question schedule,
// the cache short-cut, known answers, the known-records rules, stop and interface changes.
#include <gtest/gtest.h>

#include "engine/query/browsequerier.h"
#include "engine/query/queryquerier.h"
#include "fakeenv.h"

namespace tmdns::testing {
namespace {

struct BrowseSeen {
    NotificationState state;
    uint32_t ifindex;
    std::string instance, type, domain;
};
struct QuerySeen {
    NotificationState state;
    uint32_t ifindex;
    std::string name;
    uint16_t type, rrclass;
    uint32_t ttl;
    std::vector<uint8_t> data;
};
std::vector<BrowseSeen> g_browse;
std::vector<QuerySeen> g_query;

void OnBrowse(uint64_t, TMDNS_Status, NotificationState state, uint32_t ifindex, const char* instance,
              const char* type, const char* domain, void*) {
    g_browse.push_back({state, ifindex, instance, type, domain});
}
void OnQuery(uint64_t, TMDNS_Status, NotificationState state, uint32_t ifindex, const char* name, uint16_t type,
             uint16_t rrclass, uint32_t ttl, uint16_t length, const void* data, void*) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    g_query.push_back({state, ifindex, name, type, rrclass, ttl, std::vector<uint8_t>(bytes, bytes + length)});
}

constexpr const char* kType = "_http._tcp.local";
constexpr const char* kHost = "myhost.local";

class QuerierTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_browse.clear();
        g_query.clear();
    }
    void TearDown() override { _env->queued.clear(); }

    std::shared_ptr<browsequerier> Browse(uint32_t ifindex = 0, const std::string& subtype = "") {
        return browsequerier::Create(ifindex, "_http._tcp", subtype, "local", &OnBrowse, nullptr, _env);
    }
    std::shared_ptr<queryquerier> Query(const std::string& name, uint16_t type, uint32_t ifindex = 0) {
        const dnsname n(name);
        return queryquerier::Create(ifindex, type, dnsclass::IN, n, SplitQueryName(n), &OnQuery, nullptr, _env);
    }
    std::vector<int64_t> QuestionTimes(uint32_t ifindex) const {
        std::vector<int64_t> out;
        for (const auto& s : _env->sent) {
            if (s.ifindex == ifindex) out.push_back((s.at - _start).total_milliseconds());
        }
        return out;
    }
    std::vector<NotificationState> BrowseStates() {
        _env->DeliverCallbacks();
        std::vector<NotificationState> out;
        for (const auto& b : g_browse) out.push_back(b.state);
        return out;
    }

    testsupport::FakeClock _clock;
    std::shared_ptr<FakeQuerierEnv> _env = std::make_shared<FakeQuerierEnv>(_clock);
    const ptime _start = _clock.Now();
};

TEST(Backoff, DoublesFromOneSecondTo2048SecondsThenStaysAtAnHour) {
    uint8_t k = 0;
    std::vector<int32_t> intervals;
    for (int i = 0; i < 15; ++i) intervals.push_back(basequerier::NextBackoffMs(k));
    const std::vector<int32_t> expected = {1000,   2000,   4000,    8000,    16000,   32000,   64000,  128000,
                                           256000, 512000, 1024000, 2048000, 3600000, 3600000, 3600000};
    EXPECT_EQ(intervals, expected);
}

TEST_F(QuerierTest, AnUnansweredQueryAsksAtOnceThenWithDoublingIntervalsUpToAnHour) {
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(int64_t{15120} * 1000);  // to the second hourly question
    const auto times = QuestionTimes(2);
    ASSERT_GE(times.size(), 15u);
    // The first question is due 5 ms after the start (served within the scheduler's tolerance).
    EXPECT_LE(times[0], taskscheduler::kToleranceMs);
    std::vector<int64_t> gaps;
    for (size_t i = 1; i < times.size(); ++i) gaps.push_back(times[i] - times[i - 1]);
    uint8_t k = 0;
    for (size_t i = 0; i < gaps.size(); ++i) {
        EXPECT_NEAR(gaps[i], basequerier::NextBackoffMs(k), taskscheduler::kToleranceMs) << "gap " << i;
    }
    const auto& question = *_env->sent.front().message;
    ASSERT_EQ(question.SectionSize(Questions), 1u);
    EXPECT_EQ(question.GetRecord(Questions, 0)->Name(), dnsname(kHost));
    EXPECT_EQ(question.GetRecord(Questions, 0)->Type(), dnstype::A);
    EXPECT_FALSE(question.GetRecord(Questions, 0)->CacheFlush()) << "no unicast-response bit";
    EXPECT_EQ(question.SectionSize(Answers), 0u);
    EXPECT_EQ(_env->sent.front().family, 0);
}

TEST_F(QuerierTest, TheFirstAnswerStopsTheQuestionsOnThatInterfaceOnly) {
    _env->indices = {2, 3};
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(1500);
    _env->Report(2, CacheEvent_Added, A(kHost, "198.18.0.9"));
    _env->RunFor(60000);
    EXPECT_EQ(QuestionTimes(2).size(), 2u);
    EXPECT_EQ(QuestionTimes(3).size(), 6u);  // 0, 1, 3, 7, 15, 31 s; 63 s is not reached
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 1u);
    EXPECT_EQ(g_query[0].state, Added);
    EXPECT_EQ(g_query[0].ifindex, 2u);
    EXPECT_EQ(g_query[0].name, kHost);
    EXPECT_EQ(g_query[0].data, (std::vector<uint8_t>{198, 18, 0, 9}));
}

TEST_F(QuerierTest, AQueryAnsweredByTheCacheSendsNothingAndReportsAddedInOnePass) {
    _env->cache[FakeQuerierEnv::Key(2, dnsname(kHost), dnstype::A)] = {A(kHost, "198.18.0.7")};
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(taskscheduler::kToleranceMs);
    EXPECT_TRUE(_env->sent.empty());
    ASSERT_EQ(_env->queued.size(), 1u);
    _env->RunFor(10000);
    EXPECT_TRUE(_env->sent.empty()) << "no repetition either";
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 1u);
    EXPECT_EQ(g_query[0].state, Added);
    EXPECT_EQ(g_query[0].ttl, 120u);
}

TEST_F(QuerierTest, ABrowseReportsCachedInstancesAndCarriesThemAsKnownAnswersWithTheirRemainingTtl) {
    auto one = Ptr(kType, "One", 100);
    auto two = Ptr(kType, "Two", 4500);
    _env->cache[FakeQuerierEnv::Key(2, dnsname(kType), dnstype::PTR)] = {one, two};
    _env->RunFor(30000);  // `one` has 70 of its 100 s left
    auto b = Browse();
    b->Start();
    _env->RunFor(taskscheduler::kToleranceMs);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added, Added}));
    ASSERT_EQ(_env->sent.size(), 1u);
    const auto& query = *_env->sent[0].message;
    ASSERT_EQ(query.SectionSize(Answers), 2u);
    const auto k0 = std::dynamic_pointer_cast<dnsptr>(query.GetRecord(Answers, 0));
    const auto k1 = std::dynamic_pointer_cast<dnsptr>(query.GetRecord(Answers, 1));
    EXPECT_EQ(k0->Target(), one->Target());
    EXPECT_EQ(k0->Ttl(), 70u);
    EXPECT_EQ(k1->Ttl(), 4470u);
    EXPECT_EQ(g_browse[0].instance, "One");
    EXPECT_EQ(g_browse[0].type, "_http._tcp");
    EXPECT_EQ(g_browse[0].domain, "local");

    // Past half its lifetime a record is no known answer any more (RFC 6762 section 7.1),
    // and the browse keeps asking.
    _env->RunFor(35000);  // the question at 31 s after the start: 39 of 100 s left
    ASSERT_GE(_env->sent.size(), 5u);
    const auto& later = *_env->sent.back().message;
    ASSERT_EQ(later.SectionSize(Answers), 1u);
    EXPECT_EQ(std::dynamic_pointer_cast<dnsptr>(later.GetRecord(Answers, 0))->Target(), two->Target());
    EXPECT_EQ(BrowseStates().size(), 2u) << "a cached instance is reported once";
}

// A goodbye leaves a record in the cache for one more second with a TTL of 1: no answer to
// report from the cache, so the query asks the network instead.
TEST_F(QuerierTest, ARecordInItsGoodbyeSecondIsNoCachedAnswer) {
    _env->cache[FakeQuerierEnv::Key(2, dnsname(kHost), dnstype::A)] = {A(kHost, "198.18.0.7", 1)};
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(taskscheduler::kToleranceMs);
    EXPECT_TRUE(_env->queued.empty());
    EXPECT_EQ(_env->sent.size(), 1u);
}

TEST_F(QuerierTest, ChangedDataIsRemovedThenAddedAndARefreshIsNotReported) {
    const std::string instance = std::string("Printer.") + kType;
    auto q = Query(instance, dnstype::SRV);
    q->Start();
    _env->RunFor(20);
    const auto srv = [&](uint16_t port) {
        return std::make_shared<dnssrv>(dnsname(instance), dnsclass::IN, true, 120, 0, 0, htons(port), dnsname(kHost));
    };
    auto first = srv(80);
    auto second = srv(8080);
    _env->Report(2, CacheEvent_Added, first);
    _env->Report(2, CacheEvent_Refreshed, first);
    _env->Report(2, CacheEvent_Changed, second);
    _env->Report(2, CacheEvent_Removed, second);
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 4u);
    EXPECT_EQ(g_query[0].state, Added);
    EXPECT_EQ(g_query[1].state, Removed);
    EXPECT_EQ(g_query[1].data[5], 80) << "the old record goes";
    EXPECT_EQ(g_query[2].state, Added);
    EXPECT_EQ(g_query[2].data[5], 8080 & 0xff);
    EXPECT_EQ(g_query[3].state, Removed);
    EXPECT_TRUE(q->KnownRecords(2).empty());
}

// A host with two addresses of one family: both are known and reported, and one going leaves
// the other. Regression: the querier took the second address for a change of the first and
// reported them removed and added by turns.
TEST_F(QuerierTest, EachAddressOfAHostIsItsOwnKnownRecord) {
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(20);
    auto first = A(kHost, "198.18.0.5");
    auto second = A(kHost, "198.18.0.6");
    _env->Report(2, CacheEvent_Added, first);
    _env->Report(2, CacheEvent_Added, second);
    _env->Report(2, CacheEvent_Refreshed, first);
    _env->Report(2, CacheEvent_Removed, first);
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 3u);
    EXPECT_EQ(g_query[0].state, Added);
    EXPECT_EQ(g_query[1].state, Added);
    EXPECT_EQ(g_query[1].data, (std::vector<uint8_t>{198, 18, 0, 6}));
    EXPECT_EQ(g_query[2].state, Removed);
    EXPECT_EQ(g_query[2].data, (std::vector<uint8_t>{198, 18, 0, 5}));
    ASSERT_EQ(q->KnownRecords(2).size(), 1u);
    EXPECT_EQ(q->KnownRecords(2)[0], second);
}

TEST_F(QuerierTest, EachInstanceIsItsOwnKnownRecordAndNsecIsNotReported) {
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    _env->Report(2, CacheEvent_Added, Ptr(kType, "Two"));
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));  // the same entry again: nothing
    _env->Report(2,
                 CacheEvent_Added,
                 std::make_shared<dnsnsec>(dnsname(kType), dnsclass::IN, true, 120, dnsname(kType), 0, std::string(1, '\0')),
                 dnstype::PTR);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added, Added}));
    EXPECT_EQ(b->KnownRecords(2).size(), 2u);
}

// RFC 6763 section 4.1: a PTR record of a service type names <Instance>.<Service>.<Domain>.
// A target of another type, or with more or fewer labels, names no instance of the browsed
// type; taken apart by labels it would be reported as a different instance or type.
TEST_F(QuerierTest, ABrowseReportsOnlyTargetsThatAreInstancesOfItsType) {
    auto b = Browse(0, "_printer");
    b->Start();
    _env->RunFor(20);
    const dnsname asked("_printer._sub._http._tcp.local");
    const auto ptr = [&](const std::string& target) {
        return std::make_shared<dnsptr>(asked, dnsclass::IN, false, 4500, dnsname(target));
    };
    const struct {
        const char* target;
        bool reported;
    } cases[] = {
        {"Other._ipp._tcp.local", false},
        {"_http._tcp.local", false},
        {"x.Deep._http._tcp.local", false},
        {"One._http._tcp.example", false},
        {"Mixed._HTTP._TCP.LOCAL", true},
        {"Good._http._tcp.local", true},
    };
    for (const auto& c : cases) _env->Report(2, CacheEvent_Added, ptr(c.target));
    _env->DeliverCallbacks();
    std::vector<std::string> instances;
    for (const auto& seen : g_browse) instances.push_back(seen.instance);
    EXPECT_EQ(instances, (std::vector<std::string>{"Mixed", "Good"}));
    EXPECT_EQ(b->KnownRecords(2).size(), 2u) << "nothing else is kept";
}

TEST_F(QuerierTest, StopReportsEveryKnownRecordRemovedDropsTheInterestsAndAsksNoMore) {
    _env->indices = {2, 3};
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    _env->Report(3, CacheEvent_Added, Ptr(kType, "Two"));
    b->Stop();
    EXPECT_EQ(_env->waits, 1) << "Stop waits for the delivery";
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
    EXPECT_FALSE(_env->Interested(3, kType, dnstype::PTR));
    const size_t sent = _env->sent.size();
    _env->RunFor(100000);
    EXPECT_EQ(_env->sent.size(), sent);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added, Added, Removed, Removed}));
    EXPECT_TRUE(b->CapturedIndices().empty());
}

// Regression: the first question's task outlived a stop that came before it ran, so a
// suspended browse asked on and rescheduled itself for ever.
TEST_F(QuerierTest, AStopBeforeTheFirstQuestionLeavesNoQuestionBehind) {
    auto b = Browse();
    b->Start();
    b->StopWork();
    _env->RunFor(100000);
    EXPECT_TRUE(_env->sent.empty());
}

TEST_F(QuerierTest, ASubtypeBrowseAsksForTheSubtypeName) {
    auto b = Browse(0, "_printer");
    b->Start();
    _env->RunFor(20);
    ASSERT_EQ(_env->sent.size(), 1u);
    EXPECT_EQ(_env->sent[0].message->GetRecord(Questions, 0)->Name(), dnsname("_printer._sub._http._tcp.local"));
    EXPECT_TRUE(_env->Interested(2, "_printer._sub._http._tcp.local", dnstype::PTR));
}

TEST_F(QuerierTest, AnAddedAddressAsksThereAtOnceWithItsFamilyAndAgainASecondLater) {
    auto q = Query(kHost, dnstype::AAAA);
    q->Start();
    _env->RunFor(5000);
    _env->indices = {2, 4};
    q->OnInterfaceChange(true, 4, AF_INET6, AddressChangeScope::Interface);
    _env->RunFor(1500);
    const auto times = QuestionTimes(4);
    ASSERT_EQ(times.size(), 2u);
    EXPECT_EQ(times[0], 5000);
    EXPECT_NEAR(times[1], 6000, taskscheduler::kToleranceMs);
    const auto first = std::find_if(_env->sent.begin(), _env->sent.end(), [](const auto& s) { return s.ifindex == 4; });
    EXPECT_EQ(first->family, AF_INET6);
    EXPECT_TRUE(_env->Interested(4, kHost, dnstype::AAAA));
}

// Regression: losing one address of an interface (its IPv6 link-local one, say) dropped the
// interface, so instances found there over IPv4 were reported removed and no more asked for.
TEST_F(QuerierTest, AnInterfaceIsDroppedOnlyWhenItsLastAddressGoes) {
    _env->indices = {2, 3};
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    b->OnInterfaceChange(false, 2, AF_INET6, AddressChangeScope::Family);  // interface 2 still has sockets
    _env->RunFor(20);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added}));
    EXPECT_TRUE(_env->Interested(2, kType, dnstype::PTR));

    _env->indices = {3};
    b->OnInterfaceChange(false, 2, AF_INET, AddressChangeScope::Interface);
    _env->RunFor(20);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added, Removed}));
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
    EXPECT_EQ(b->CapturedIndices(), std::vector<uint32_t>{3});
    const size_t sent = QuestionTimes(2).size();
    _env->RunFor(10000);
    EXPECT_EQ(QuestionTimes(2).size(), sent);
}

// Regression: the core empties an interface's cache when its link comes back; an instance
// that had gone meanwhile was never heard again, never expired, and stayed reported for ever.
TEST_F(QuerierTest, AfterAnAddedAddressWhatIsNotHeardAgainIsReportedRemoved) {
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    auto one = Ptr(kType, "One");
    _env->Report(2, CacheEvent_Added, one);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "Two"));
    b->OnInterfaceChange(true, 2, AF_INET, AddressChangeScope::Interface);
    _env->RunFor(1000);
    _env->cache[FakeQuerierEnv::Key(2, dnsname(kType), dnstype::PTR)] = {one};  // heard again
    _env->RunFor(basequerier::kRecheckAfterAddressMs);
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added, Added, Removed}));
    EXPECT_EQ(g_browse[2].instance, "Two");
    ASSERT_EQ(b->KnownRecords(2).size(), 1u);
    EXPECT_EQ(b->KnownRecords(2)[0], one);
}

// A query falls quiet once answered. When the check after an added address reports its
// record removed (the one answer to the question at the address change was lost, say), it
// asks again: else a host that is still there would never be reported again.
TEST_F(QuerierTest, AQueryWhoseRecordWasNotHeardAgainAsksAgain) {
    auto q = Query(kHost, dnstype::A);
    q->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, A(kHost, "198.18.0.5"));
    q->OnInterfaceChange(true, 2, AF_INET, AddressChangeScope::Interface);
    _env->RunFor(basequerier::kRecheckAfterAddressMs);  // the question at the change: unanswered
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 2u);
    EXPECT_EQ(g_query[1].state, Removed);
    _env->RunFor(basequerier::kFirstQuestionDelayMs + 1000);
    const std::vector<int64_t> times = QuestionTimes(2);
    ASSERT_EQ(times.size(), 4u) << "the start, the address change, then again after the check and a second later";
    EXPECT_GE(times[2], times[1] + basequerier::kRecheckAfterAddressMs - taskscheduler::kToleranceMs);
    EXPECT_EQ(times[3] - times[2], 1000);
    _env->Report(2, CacheEvent_Added, A(kHost, "198.18.0.5"));
    _env->DeliverCallbacks();
    ASSERT_EQ(g_query.size(), 3u);
    EXPECT_EQ(g_query[2].state, Added);
}

// Regression: every address added to a link that stays restarted the questions there and,
// with the cache emptied, reported what was known removed when the churn outran the
// recheck: a peer list that emptied with every change of a flaky address.
TEST_F(QuerierTest, AnotherAddressOfAServedLinkKeepsTheScheduleAndWhatIsKnown) {
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    _env->RunFor(5000);
    const std::vector<int64_t> scheduled = QuestionTimes(2);
    _env->sent.clear();
    for (int i = 0; i < 10; ++i) {
        b->OnInterfaceChange(true, 2, AF_INET, AddressChangeScope::Address);
        _env->RunFor(500);
        b->OnInterfaceChange(false, 2, AF_INET, AddressChangeScope::Address);
        _env->RunFor(500);
    }
    _env->DeliverCallbacks();
    EXPECT_EQ(BrowseStates(), (std::vector<NotificationState>{Added})) << "nothing reported removed";
    // Only the back-off schedule asked meanwhile: at 7 s and 15 s after the start.
    EXPECT_EQ(QuestionTimes(2).size(), 2u);
    EXPECT_EQ(b->KnownRecords(2).size(), 1u);
    EXPECT_FALSE(scheduled.empty());
}

TEST_F(QuerierTest, ANewFamilyOfAServedLinkIsAskedOnOnce) {
    auto b = Browse();
    b->Start();
    _env->RunFor(5000);
    _env->sent.clear();
    b->OnInterfaceChange(true, 2, AF_INET6, AddressChangeScope::Family);
    _env->RunFor(1500);
    ASSERT_EQ(_env->sent.size(), 1u) << "one question on the new family, no restarted schedule";
    EXPECT_EQ(_env->sent[0].ifindex, 2u);
    EXPECT_EQ(_env->sent[0].family, AF_INET6);
}

TEST_F(QuerierTest, AStoppedQuerierIgnoresAnAddedAddress) {
    auto b = Browse();
    b->Start();
    b->StopWork();
    b->OnInterfaceChange(true, 2, AF_INET, AddressChangeScope::Interface);
    _env->RunFor(5000);
    EXPECT_TRUE(_env->sent.empty());
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
}

TEST_F(QuerierTest, AQuerierBoundToOneInterfaceIgnoresTheOthers) {
    _env->indices = {2, 3};
    auto q = Query(kHost, dnstype::A, 3);
    q->Start();
    q->OnInterfaceChange(true, 2, AF_INET, AddressChangeScope::Interface);
    _env->RunFor(20);
    EXPECT_TRUE(QuestionTimes(2).empty());
    EXPECT_EQ(QuestionTimes(3).size(), 1u);
}

TEST_F(QuerierTest, NamesAreReportedSoThatTheyParseBack) {
    // An instance label with a dot: the browse passes it as it is, the query escapes it.
    const dnsname instance = dnsname::FromLabel("My.Printer") + dnsname(kType);
    auto b = Browse();
    b->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, std::make_shared<dnsptr>(dnsname(kType), dnsclass::IN, false, 4500, instance));
    auto q = queryquerier::Create(0, dnstype::TXT, dnsclass::IN, instance, SplitQueryName(instance), &OnQuery,
                                  nullptr, _env);
    q->Start();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, std::make_shared<dnstxt>(instance, dnsclass::IN, true, 4500, std::string("\x03k=v", 4)));
    _env->DeliverCallbacks();
    ASSERT_EQ(g_browse.size(), 1u);
    EXPECT_EQ(g_browse[0].instance, "My.Printer");
    ASSERT_EQ(g_query.size(), 1u);
    EXPECT_EQ(g_query[0].name, "My\\.Printer._http._tcp.local");
    EXPECT_EQ(dnsname(g_query[0].name), instance);
    EXPECT_EQ(g_query[0].type, dnstype::TXT);
    EXPECT_EQ(g_query[0].data, (std::vector<uint8_t>{3, 'k', '=', 'v'}));
}

}  // namespace
}  // namespace tmdns::testing
