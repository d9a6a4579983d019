#include "engine/core/sendresponse.h"

#include <gtest/gtest.h>

#include "engine/dns/dnsrecords.h"
#include "engine/responder/announcermgr.h"
#include "fakeenv.h"
#include "testutil.h"

namespace tmdns::testing {
namespace {

const dnsname kType("_zel-qa._tcp.local");
const dnsname kInst("Printer._zel-qa._tcp.local");
const dnsname kOther("Scanner._zel-qa._tcp.local");

std::shared_ptr<dnsptr> Ptr(const dnsname& target, uint32_t ttl) {
    return std::make_shared<dnsptr>(kType, dnsclass::IN, false, ttl, target);
}
std::shared_ptr<dnssrv> Srv(uint32_t ttl, uint16_t port = 8080) {
    return std::make_shared<dnssrv>(kInst, dnsclass::IN, true, ttl, 0, 0, htons(port), dnsname("myhost.local"));
}
std::shared_ptr<dnsa> A() {
    return std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120, V4("198.18.0.1"));
}

std::shared_ptr<DnsMessage> Response(std::vector<std::shared_ptr<dnsrecord>> answers,
                                     std::vector<std::shared_ptr<dnsrecord>> additional = {}) {
    auto m = std::make_shared<DnsResponseMessage>();
    for (auto& r : answers) m->AddRecord(Answers, r);
    for (auto& r : additional) m->AddRecord(Additional, r);
    return m;
}

std::shared_ptr<DnsMessage> Query(std::vector<std::shared_ptr<dnsrecord>> known = {}) {
    auto q = std::make_shared<DnsQueryMessage>();
    q->AddRecord(Questions, std::make_shared<dnsquestion>(kType, dnstype::PTR, dnsclass::IN, false));
    for (auto& k : known) q->AddRecord(Answers, k);
    return q;
}

TEST(KnownAnswers, SuppressionTable) {
    struct Case {
        const char* what;
        std::shared_ptr<dnsrecord> known;
        bool suppressed;
    };
    const std::vector<Case> cases = {
        {"same record, TTL exactly half", Ptr(kInst, 2250), true},
        {"same record, full TTL", Ptr(kInst, 4500), true},
        {"same record, TTL below half", Ptr(kInst, 2249), false},
        // Another instance's PTR of the same type: our PTR must still be answered.
        {"PTR to another instance", Ptr(kOther, 4500), false},
        {"another type, same name", std::make_shared<dnstxt>(kType, dnsclass::IN, false, 4500, std::string()), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto response = Response({Ptr(kInst, 4500)});
        SuppressKnownAnswers(*Query({c.known}), *response);
        EXPECT_EQ(response->SectionSize(Answers), c.suppressed ? 0u : 1u);
    }
}

TEST(KnownAnswers, AdditionalSectionIsSuppressedToo) {
    auto response = Response({Ptr(kInst, 4500)}, {Srv(120), A()});
    SuppressKnownAnswers(*Query({Srv(60), Srv(120, 9)}), *response);
    EXPECT_EQ(Describe(*response, Additional), std::vector<std::string>{"A myhost.local."});
    EXPECT_EQ(response->SectionSize(Answers), 1u);
}

// The draw leaves room for the scheduler running a task up to its tolerance early, so that
// the answer still leaves 20 to 120 ms after the query.
TEST(ResponseDelay, AlwaysWithinTwentyToHundredTwentyAfterTheSchedulersTolerance) {
    int32_t lowest = 1000, highest = -1;
    for (int i = 0; i < 20000; ++i) {
        const int32_t d = DrawResponseDelayMs();
        lowest = std::min(lowest, d);
        highest = std::max(highest, d);
    }
    EXPECT_EQ(lowest, 20 + taskscheduler::kToleranceMs);
    EXPECT_EQ(highest, 120);
}

TEST(SentRecords, PerInterfaceAndFamilyForOneSecond) {
    sentrecords memory;
    const ptime now = boost::posix_time::time_from_string("2026-01-01 00:00:00.000");
    memory.Add(2, AF_INET, Srv(120), now);
    memory.Add(2, 0, A(), now + milliseconds(300));  // 0: both families
    EXPECT_EQ(memory.LastMulticast(2, AF_INET, *Srv(60), now + milliseconds(999)), now) << "the TTL does not count";
    EXPECT_FALSE(memory.LastMulticast(2, AF_INET, *Srv(120), now + milliseconds(1000))) << "a second has passed";
    EXPECT_FALSE(memory.LastMulticast(2, AF_INET6, *Srv(120), now)) << "other family";
    EXPECT_FALSE(memory.LastMulticast(3, AF_INET, *Srv(120), now)) << "other interface";
    EXPECT_FALSE(memory.LastMulticast(2, AF_INET, *Srv(120, 9), now)) << "same name and type, other data";
    EXPECT_EQ(memory.LastMulticast(2, AF_INET6, *A(), now), now + milliseconds(300)) << "still to be sent";
    EXPECT_EQ(memory.LastMulticast(2, AF_INET, *A(), now), now + milliseconds(300));
    memory.Add(2, AF_INET, Srv(120), now + milliseconds(500));
    memory.Add(2, AF_INET, Srv(120), now + milliseconds(100));  // an earlier time does not replace a later one
    EXPECT_EQ(memory.LastMulticast(2, AF_INET, *Srv(120), now + milliseconds(1200)), now + milliseconds(500));
    EXPECT_EQ(memory.size(), 3u);
    memory.Purge(now + milliseconds(1300));
    EXPECT_EQ(memory.size(), 1u) << "only the SRV of 500 ms counts";
    memory.Purge(now + milliseconds(1500));
    EXPECT_TRUE(memory.empty());
}

TEST(SentRecords, BoundedWhateverIsAdded) {
    sentrecords memory;
    const ptime now = boost::posix_time::time_from_string("2026-01-01 00:00:00.000");
    for (size_t i = 0; i < sentrecords::kMaxEntries + 100; ++i) memory.Add(2, AF_INET, Srv(120, static_cast<uint16_t>(i + 1)), now);
    EXPECT_EQ(memory.size(), sentrecords::kMaxEntries);
}

class SendResponseTest : public ::testing::Test {
protected:
    struct Sent {
        int64_t atMs;
        uint32_t ifIndex;
        uint16_t family;
        std::shared_ptr<DnsMessage> message;
        std::shared_ptr<SockAddress> destination;
    };
    void SetUp() override {
        ResetAnsweringForTesting();
        _scheduler.RegisterRunningThread();
        ResponseHooks hooks = Sending();
        hooks.collect = [this](uint32_t, const std::shared_ptr<DnsMessage>&, std::vector<std::shared_ptr<DnsMessage>>& out) {
            if (_collectThrows) throw std::runtime_error("no addresses for interface");
            for (const auto& r : _responses) out.push_back(r);
        };
        // The responses here are made by hand, of names no announcer holds: every record may leave.
        hooks.prepare = [](uint32_t, DnsMessage&) {};
        SetResponseHooksForTesting(hooks);
    }
    // Sends recorded in _sent, tasks on _scheduler; the announcer manager answers and decides
    // what may leave (the system hooks).
    ResponseHooks Sending() {
        ResponseHooks hooks;
        hooks.scheduler = &_scheduler;
        hooks.send = [this](uint32_t i, uint16_t f, const std::shared_ptr<DnsMessage>& m,
                            const std::shared_ptr<SockAddress>& d) {
            _sent.push_back({(_clock.Now() - _start).total_milliseconds(), i, f, m, d});
            return true;
        };
        return hooks;
    }
    void TearDown() override {
        SetResponseHooksForTesting({});
        ResetAnsweringForTesting();
    }
    void RunFor(int64_t ms) {
        const ptime end = _clock.Now() + milliseconds(ms);
        for (;;) {
            const int32_t wait = _scheduler.RunDueTasks();
            if (wait < 0) break;
            const ptime next = _clock.Now() + milliseconds(wait + taskscheduler::kEarlyWakeMs);
            if (next > end) break;
            _clock.Set(next);
        }
        _clock.Set(end);
    }
    QueryContext Context(const char* source = "198.18.0.2", uint16_t port = 5353) {
        return QueryContext{Source(source, port), 2, Query()};
    }

    FakeClock _clock;
    const ptime _start = _clock.Now();
    taskscheduler _scheduler;
    std::vector<Sent> _sent;
    std::vector<std::shared_ptr<DnsMessage>> _responses;
    bool _collectThrows = false;
};

// Hosts started in the same second (seeded by the time alone) would all draw the same delays and
// answer a browse at the same instant; two generators made now must draw differently.
TEST(EngineRandomTest, GeneratorsMadeInTheSameSecondDrawDifferentDelays) {
    std::mt19937 a = MakeEngineRandom();
    std::mt19937 b = MakeEngineRandom();
    std::vector<uint32_t> drawsA, drawsB;
    for (int i = 0; i < 4; ++i) {
        drawsA.push_back(a());
        drawsB.push_back(b());
    }
    EXPECT_NE(drawsA, drawsB);
}

TEST_F(SendResponseTest, SharedAnswerIsMulticastAfterRandomDelay) {
    SendResponse(Context(), Response({Ptr(kInst, 4500)}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 1u);
    EXPECT_GE(_sent[0].atMs, 20);
    EXPECT_LE(_sent[0].atMs, 120);
    EXPECT_FALSE(_sent[0].destination) << "multicast";
    EXPECT_EQ(_sent[0].ifIndex, 2u);
    EXPECT_EQ(_sent[0].family, AF_INET);
}

TEST_F(SendResponseTest, UnicastAndProbeRepliesGoAtOnce) {
    auto unicast = Response({Ptr(kInst, 4500)});
    unicast->_replyMode = ReplyMode::LegacyUnicast;
    SendResponse(Context("198.18.0.7", 40000), unicast);
    auto probe = Response({Srv(120)});
    probe->_replyMode = ReplyMode::ProbeReply;
    SendResponse(Context("fe80::7", 5353), probe);
    // Sent from SendResponse itself, in the order answered: no task waits for the scheduler.
    ASSERT_EQ(_sent.size(), 2u);
    EXPECT_EQ(_scheduler.RunDueTasks(), -1) << "nothing scheduled";
    EXPECT_EQ(_sent[0].atMs, 0);
    ASSERT_TRUE(_sent[0].destination);
    EXPECT_EQ(_sent[0].destination->ToString(), "198.18.0.7");
    EXPECT_EQ(_sent[0].destination->Port(), 40000);
    EXPECT_EQ(_sent[1].atMs, 0);
    EXPECT_FALSE(_sent[1].destination);
    EXPECT_EQ(_sent[1].family, AF_INET6);
}

// RFC 6762 section 6: the one-second rule never delays a probe defence, a QU answer or a
// legacy reply, even for records just multicast and already waiting in a deferred response.
TEST_F(SendResponseTest, ProbeUnicastAndLegacyRepliesIgnoreTheOneSecondRule) {
    struct Case {
        const char* what;
        ReplyMode mode;
        uint16_t port;
        bool unicast;
    };
    const std::vector<Case> cases = {
        {"probe defence", ReplyMode::ProbeReply, 5353, false},
        {"QU answer", ReplyMode::Unicast, 5353, true},
        {"legacy unicast", ReplyMode::LegacyUnicast, 40000, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetAnsweringForTesting();
        _sent.clear();
        sentrecords::Instance().AddMessage(2, 0, *Response({Srv(120)}, {A()}), _clock.Now());
        SendResponse(Context(), Response({Srv(120)}, {A()}));
        ASSERT_EQ(DeferredResponseCount(), 1u) << "a multicast answer is held back";
        auto reply = Response({Srv(120)}, {A()});
        reply->_replyMode = c.mode;
        SendResponse(Context("198.18.0.7", c.port), reply);
        ASSERT_EQ(_sent.size(), 1u) << "sent from SendResponse itself";
        EXPECT_EQ(_sent[0].atMs, (_clock.Now() - _start).total_milliseconds());
        EXPECT_EQ(_sent[0].destination != nullptr, c.unicast);
        EXPECT_EQ(Describe(*_sent[0].message, Answers).size(), 1u);
        EXPECT_EQ(Describe(*_sent[0].message, Additional).size(), 1u);
        RunFor(1200);
    }
}

// A unicast reply reaches one querier only: the next multicast answer is not held back by it.
TEST_F(SendResponseTest, UnicastReplyDoesNotHoldBackTheNextMulticastAnswer) {
    auto unicast = Response({Ptr(kInst, 4500)});
    unicast->_replyMode = ReplyMode::Unicast;
    SendResponse(Context("198.18.0.7", 40000), unicast);
    RunFor(0);
    ASSERT_EQ(_sent.size(), 1u);
    SendResponse(Context(), Response({Ptr(kInst, 4500)}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 2u);
    EXPECT_LE(_sent[1].atMs, 120);
    EXPECT_FALSE(_sent[1].destination);
    EXPECT_EQ(Describe(*_sent[1].message, Answers).size(), 1u);
}

TEST_F(SendResponseTest, KnownAnswerLeavesNothingToSend) {
    QueryContext context = Context();
    context.query = Query({Ptr(kInst, 3000)});
    SendResponse(context, Response({Ptr(kInst, 4500)}));
    RunFor(5000);
    EXPECT_TRUE(_sent.empty());
}

TEST_F(SendResponseTest, RecordMulticastWithinASecondIsHeldBackUntilItMayGoAgain) {
    SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 1u);
    const int64_t firstAt = _sent[0].atMs;

    // 200 ms later the PTR and SRV are asked again, together with the new A record.
    SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}, {A()}));
    RunFor(2000);
    ASSERT_EQ(_sent.size(), 3u);
    const int64_t immediate = _sent[1].atMs;
    EXPECT_GE(immediate, 200 + 20);
    EXPECT_LE(immediate, 200 + 120);
    EXPECT_TRUE(Describe(*_sent[1].message, Answers).empty());
    EXPECT_EQ(Describe(*_sent[1].message, Additional), std::vector<std::string>{"A myhost.local."});
    // The held-back records follow as soon as a second has passed since they went out.
    EXPECT_GE(_sent[2].atMs, firstAt + 1000);
    EXPECT_LE(_sent[2].atMs, firstAt + 1000 + taskscheduler::kToleranceMs);
    EXPECT_EQ(Describe(*_sent[2].message, Answers).size(), 2u);
    EXPECT_TRUE(Describe(*_sent[2].message, Additional).empty()) << "the A record went out 1 s ago at most";
    EXPECT_FALSE(_sent[2].destination);

    // Another interface has its own memory.
    QueryContext other = Context();
    other.ifIndex = 3;
    SendResponse(other, Response({Ptr(kInst, 4500)}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 4u);
    EXPECT_EQ(Describe(*_sent[3].message, Answers).size(), 1u);
}

// Queries asked while an answer waits for its delay: the pending answer serves them all.
TEST_F(SendResponseTest, PendingAnswerIsNotRepeatedForTheNextQuery) {
    SendResponse(Context(), Response({Ptr(kInst, 4500)}));
    RunFor(10);
    SendResponse(Context(), Response({Ptr(kInst, 4500)}));
    SendResponse(Context("198.18.0.9"), Response({Ptr(kInst, 4500)}));
    RunFor(3000);
    ASSERT_EQ(_sent.size(), 1u);
    EXPECT_EQ(DeferredResponseCount(), 0u);
}

// RFC 6762 section 6 against a querier that repeats a question ten times a second: at most
// one multicast per second and record, one deferred response gathering every repeat, and the
// scheduler's queue stays small.
TEST_F(SendResponseTest, RepeatedQueriesGetOneMulticastPerSecond) {
    size_t mostPending = 0;
    for (int i = 0; i < 100; ++i) {
        SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}, {A()}));
        EXPECT_LE(DeferredResponseCount(), 1u);
        mostPending = std::max(mostPending, _scheduler.PendingCount());
        RunFor(100);
    }
    RunFor(2000);
    EXPECT_LE(mostPending, 2u);
    ASSERT_GE(_sent.size(), 9u);
    EXPECT_LE(_sent.size(), 11u);
    for (size_t i = 1; i < _sent.size(); ++i) {
        EXPECT_GE(_sent[i].atMs - _sent[i - 1].atMs, 1000) << "response " << i;
        EXPECT_EQ(Describe(*_sent[i].message, Answers).size(), 2u) << "response " << i;
        EXPECT_EQ(Describe(*_sent[i].message, Additional).size(), 1u) << "response " << i;
    }
    // Every query was answered within its delay plus the one second the rule may make it wait.
    EXPECT_GE(_sent.back().atMs, 9900 - 1000 - 120);
}

// One record of an answer multicast on its own (a TXT update and its repeat) puts the records
// out of step: the deferred response must not wait for the last of them to be free, or each
// query's fresh records push it on and a held-back record waits for seconds.
TEST_F(SendResponseTest, RecordsOutOfStepDoNotPushTheDeferredResponseOn) {
    std::vector<int64_t> ptrOut;  // when the PTR was multicast, by answers or on its own
    for (int i = 0; i < 60; ++i) {
        const int64_t at = i * 100;
        if (at % 1000 == 500) {
            sentrecords::Instance().AddMessage(2, 0, *Response({Ptr(kInst, 4500)}), _clock.Now());
            ptrOut.push_back(at);
        }
        SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}));
        RunFor(100);
    }
    RunFor(2000);
    for (const auto& sent : _sent) {
        // The PTR may stand anywhere among the answers: a deferred response gathers its records
        // in the order they were held back.
        const std::vector<std::string> answers = Describe(*sent.message, Answers);
        if (std::any_of(answers.begin(), answers.end(), [](const std::string& a) { return a.rfind("PTR", 0) == 0; }))
            ptrOut.push_back(sent.atMs);
    }
    std::sort(ptrOut.begin(), ptrOut.end());
    for (int i = 0; i < 60; ++i) {
        const int64_t askedAt = i * 100;
        const auto next = std::upper_bound(ptrOut.begin(), ptrOut.end(), askedAt - 1);
        ASSERT_NE(next, ptrOut.end()) << "query at " << askedAt << " ms unanswered";
        EXPECT_LE(*next - askedAt, 1000 + 120 + taskscheduler::kToleranceMs) << "query at " << askedAt << " ms";
    }
}

// An announcement is a multicast of its records: a query right after it waits for the second.
TEST_F(SendResponseTest, QueryRightAfterAnAnnouncementIsHeldBack) {
    sentrecords::Instance().AddMessage(2, 0, *Response({Ptr(kInst, 4500), Srv(120)}), _clock.Now());
    SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}));
    RunFor(3000);
    ASSERT_EQ(_sent.size(), 1u);
    EXPECT_GE(_sent[0].atMs, 1000);
    EXPECT_LE(_sent[0].atMs, 1000 + taskscheduler::kToleranceMs);
}

// A deferred response looks at the memory again when it leaves: what went out meanwhile (a
// later announcement) is not repeated.
TEST_F(SendResponseTest, DeferredResponseLeavesOutWhatWentOutMeanwhile) {
    SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 1u);
    SendResponse(Context(), Response({Ptr(kInst, 4500), Srv(120)}));  // deferred
    RunFor(100);
    ASSERT_EQ(DeferredResponseCount(), 1u);
    _clock.AdvanceMs(850);  // past the first answer's second, before the deferred task runs
    sentrecords::Instance().AddMessage(2, 0, *Response({Srv(120)}), _clock.Now());
    RunFor(2000);
    ASSERT_EQ(_sent.size(), 2u);
    EXPECT_EQ(Describe(*_sent[1].message, Answers), std::vector<std::string>{"PTR _zel-qa._tcp.local.>Printer._zel-qa._tcp.local."});
    EXPECT_EQ(DeferredResponseCount(), 0u);
}

// A TXT answer held back before an update is compared with the memory as the data it will
// carry: the update's own multicast of the new data went out less than a second ago, so the
// deferred response must not repeat it (RFC 6762 section 6).
TEST_F(SendResponseTest, DeferredTxtAnswerLeavesOutTheUpdateThatWentOutMeanwhile) {
    auto env = std::make_shared<FakeEnv>(_clock);
    SetResponderEnvironmentForTesting(env);
    SetResponseHooksForTesting(Sending());
    auto txt = [](const std::string& wire) {
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        return data;
    };
    uint64_t handle = 0;
    ASSERT_EQ(announcermgr::Start(&handle, 0, "Printer", "_zel-qa._tcp", nullptr, 8080, txt("\x03" "v=1"),
                                  &RecordingCallback, nullptr),
              TMDNS_Success);
    env->RunFor(10000);  // probes and announcements
    const int64_t begin = (_clock.Now() - _start).total_milliseconds();
    auto old = [] { return std::make_shared<dnstxt>(kInst, dnsclass::IN, true, 4500, "\x03" "v=1"); };

    SendResponse(Context(), Response({old()}));
    RunFor(200);
    ASSERT_EQ(_sent.size(), 1u);
    SendResponse(Context(), Response({old()}));
    ASSERT_EQ(DeferredResponseCount(), 1u);
    RunFor(300);
    ASSERT_EQ(announcermgr::UpdateTextRecord(handle, txt("\x03" "v=2")), TMDNS_Success);
    env->RunFor(0);
    ASSERT_FALSE(env->remembered.empty());
    // What the engine's environment does with the update's multicast.
    sentrecords::Instance().AddMessage(2, 0, *env->remembered.back().message, _clock.Now());
    const int64_t updatedAt = (_clock.Now() - _start).total_milliseconds();
    RunFor(2000);
    for (size_t i = 1; i < _sent.size(); ++i) {
        EXPECT_GE(_sent[i].atMs, updatedAt + 1000) << "TXT again " << _sent[i].atMs - updatedAt << " ms after the update";
    }
    EXPECT_EQ(DeferredResponseCount(), 0u);
    EXPECT_GE(updatedAt, begin);

    announcermgr::Suspend();
    announcermgr::Clear();
    SetResponderEnvironmentForTesting(nullptr);
    env->queued.clear();
}

// Known answers against what an advertised instance really answers: the announcer builds the
// responses, and what leaves is what the querier did not know. Guards against the fault where
// a browse query listing our PTR still drew the SRV, TXT and address records that only the PTR
// had brought along: every browse then cost one needless response per host on the link.
class KnownAnswerTest : public SendResponseTest {
protected:
    void SetUp() override {
        SendResponseTest::SetUp();
        SetResponderEnvironmentForTesting(_env);
        ASSERT_EQ(announcermgr::Start(&_handle, 0, "Printer", "_zel-qa._tcp", nullptr, 8080, nullptr, &RecordingCallback,
                                      nullptr),
                  TMDNS_Success);
        _env->RunFor(5000);  // probes and the first announcements: it answers now
        ASSERT_EQ(announcermgr::Snapshot().at(0)->State(), Announcing);
        SetResponseHooksForTesting(Sending());
    }
    void TearDown() override {
        announcermgr::Suspend();
        announcermgr::Clear();
        SetResponderEnvironmentForTesting(nullptr);
        _env->queued.clear();
        SendResponseTest::TearDown();
    }
    // What leaves for the query: "TYPE owner" of every record sent, answers then additional.
    std::vector<std::string> Answered(std::vector<std::shared_ptr<dnsrecord>> questions,
                                      std::vector<std::shared_ptr<dnsrecord>> known) {
        ResetAnsweringForTesting();
        _sent.clear();
        auto query = std::make_shared<DnsQueryMessage>();
        for (auto& q : questions) query->AddRecord(Questions, q);
        for (auto& k : known) query->AddRecord(Answers, k);
        query->_source = Source("198.18.0.2", 5353);
        AnswerQuery(2, *query->_source, query);
        RunFor(200);
        std::vector<std::string> out;
        for (const auto& sent : _sent) {
            for (const MessageSection section : {Answers, Additional}) {
                for (const auto& d : Describe(*sent.message, section)) out.push_back(d);
            }
        }
        return out;
    }
    static std::shared_ptr<dnsrecord> Ask(const dnsname& name, uint16_t type) {
        return std::make_shared<dnsquestion>(name, type, dnsclass::IN, false);
    }
    static std::shared_ptr<dnsrecord> KnownTxt(uint32_t ttl) {
        return std::make_shared<dnstxt>(kInst, dnsclass::IN, true, ttl, std::string());
    }

    std::shared_ptr<FakeEnv> _env = std::make_shared<FakeEnv>(_clock);
    uint64_t _handle = 0;
};

TEST_F(KnownAnswerTest, TableOfKnownAnswersAgainstTheRecordSet) {
    const std::vector<std::string> instanceAdditional = {"NSEC Printer._zel-qa._tcp.local.", "A myhost.local.",
                                                         "AAAA myhost.local.", "NSEC myhost.local."};
    auto with = [&](std::vector<std::string> answers) {
        answers.insert(answers.end(), instanceAdditional.begin(), instanceAdditional.end());
        return answers;
    };
    const std::vector<std::string> fullBrowseAnswer =
        with({"PTR _zel-qa._tcp.local.>Printer._zel-qa._tcp.local.",
              "PTR _services._dns-sd._udp.local.>_zel-qa._tcp.local.", "SRV Printer._zel-qa._tcp.local.",
              "TXT Printer._zel-qa._tcp.local."});
    struct Case {
        const char* what;
        std::vector<std::shared_ptr<dnsrecord>> questions;
        std::vector<std::shared_ptr<dnsrecord>> known;
        std::vector<std::string> sent;
    };
    const std::vector<Case> cases = {
        {"browse, PTR known: nothing at all", {Ask(kType, dnstype::PTR)}, {Ptr(kInst, 4500)}, {}},
        {"browse, PTR known with less than half its TTL: the full answer",
         {Ask(kType, dnstype::PTR)}, {Ptr(kInst, 2249)}, fullBrowseAnswer},
        {"browse, another instance's PTR known: the full answer",
         {Ask(kType, dnstype::PTR)}, {Ptr(kOther, 4500)}, fullBrowseAnswer},
        {"browse and SRV asked, PTR known: SRV and TXT",
         {Ask(kType, dnstype::PTR), Ask(kInst, dnstype::SRV)}, {Ptr(kInst, 4500)},
         with({"SRV Printer._zel-qa._tcp.local.", "TXT Printer._zel-qa._tcp.local."})},
        {"SRV asked and known: nothing, the TXT it brings goes too",
         {Ask(kInst, dnstype::SRV)}, {Srv(120)}, {}},
        {"ANY for the instance, SRV known: the TXT",
         {Ask(kInst, dnstype::ANY)}, {Srv(120)}, with({"TXT Printer._zel-qa._tcp.local."})},
        {"ANY for the instance, SRV and TXT known: nothing",
         {Ask(kInst, dnstype::ANY)}, {Srv(120), KnownTxt(4500)}, {}},
        {"host address asked and known: nothing", {Ask(dnsname("myhost.local"), dnstype::A)},
         {std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120, V4("198.18.0.1"))}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Answered(c.questions, c.known), c.sent);
    }
}

// A response built for a query waits before it leaves: its random delay, or the one-second rule
// holds it back. When the announcer gives its name up meanwhile (a conflict and a rename, a stop,
// a suspension), the response leaves without that name's records: sent, they would claim a name
// another host may have won. Guards against the fault where a deferred response re-asserted
// the records of a name lost to a peer.
TEST_F(SendResponseTest, HeldBackResponseLeavesWithoutTheRecordsOfANameGivenUp) {
    enum class Held { ByDelay, ByOneSecondRule };
    enum class Action { ConflictAndRename, Stop, Suspend };
    struct Case {
        const char* what;
        Held held;
        Action action;
        bool scannerStays;  // the other instance's records still leave
        uint32_t scannerIf = 0;  // the other instance's interface (0: all)
    };
    const std::vector<Case> cases = {
        {"delay, conflict", Held::ByDelay, Action::ConflictAndRename, true},
        {"delay, stop", Held::ByDelay, Action::Stop, true},
        {"delay, suspend", Held::ByDelay, Action::Suspend, false},
        {"one-second rule, conflict and rename", Held::ByOneSecondRule, Action::ConflictAndRename, true},
        {"one-second rule, stop", Held::ByOneSecondRule, Action::Stop, true},
        {"one-second rule, suspend", Held::ByOneSecondRule, Action::Suspend, false},
        // The host records and the enumeration PTR are the other instance's too, but it does not
        // answer on this interface: nothing is left.
        {"delay, stop, the other instance on another interface", Held::ByDelay, Action::Stop, false, 3},
    };
    const std::string printer = "Printer._zel-qa._tcp.local.";
    const std::string scanner = "Scanner._zel-qa._tcp.local.";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ResetAnsweringForTesting();
        _sent.clear();
        auto env = std::make_shared<FakeEnv>(_clock);
        env->indices = {2, 3};
        SetResponderEnvironmentForTesting(env);
        SetResponseHooksForTesting(Sending());
        uint64_t printerHandle = 0, scannerHandle = 0;
        ASSERT_EQ(announcermgr::Start(&printerHandle, 0, "Printer", "_zel-qa._tcp", nullptr, 8080, nullptr,
                                      &RecordingCallback, nullptr),
                  TMDNS_Success);
        ASSERT_EQ(announcermgr::Start(&scannerHandle, c.scannerIf, "Scanner", "_zel-qa._tcp", nullptr, 8081, nullptr,
                                      &RecordingCallback, nullptr),
                  TMDNS_Success);
        // Both schedulers on the one clock: the announcers' steps and the responses' sends.
        auto run = [&](int64_t ms) {
            for (int64_t i = 0; i < ms; ++i) {
                _scheduler.RunDueTasks();
                env->RunFor(1);
            }
            _scheduler.RunDueTasks();
        };
        run(5000);  // probes and the first announcements: both answer now
        const SockAddress source = SockAddress::FromString("198.18.0.2", 5353);
        auto browse = [&] {
            auto query = std::make_shared<DnsQueryMessage>();
            query->AddRecord(Questions, std::make_shared<dnsquestion>(kType, dnstype::PTR, dnsclass::IN, false));
            query->_source = std::make_shared<SockAddress>(source);
            AnswerQuery(2, source, query);
        };
        browse();
        if (c.held == Held::ByOneSecondRule) {
            run(200);
            ASSERT_FALSE(_sent.empty()) << "the first answer left";
            browse();
            ASSERT_EQ(DeferredResponseCount(), 1u) << "the repeat is held back";
        }
        const size_t before = _sent.size();
        // Another host's SRV for our instance name, as the cache reports it to the announcer.
        auto conflict = [&] {
            for (auto it = env->interests.rbegin(); it != env->interests.rend(); ++it) {
                if (!it->registered || it->name != printer) continue;
                (*it->callback)(2, CacheEvent_Added,
                                std::make_shared<dnssrv>(dnsname(printer), dnsclass::IN, true, 120, 0, 0, htons(9999),
                                                         dnsname("otherhost.local")));
                return;
            }
            FAIL() << "no interest of the instance";
        };
        switch (c.action) {
            case Action::ConflictAndRename:
                conflict();  // probing again
                run(100);
                conflict();  // the peer defends it: the name is lost
                run(300);
                EXPECT_EQ(announcermgr::Snapshot().at(0)->InstanceLabel(), "Printer [2]");
                break;
            case Action::Stop:
                ASSERT_EQ(announcermgr::Stop(printerHandle), TMDNS_Success);
                break;
            case Action::Suspend:
                announcermgr::Suspend();
                break;
        }
        run(2000);
        bool scannerLeft = false;
        for (size_t i = before; i < _sent.size(); ++i) {
            for (const MessageSection section : {Answers, Authorities, Additional}) {
                for (const auto& d : Describe(*_sent[i].message, section)) {
                    EXPECT_EQ(d.find(printer), std::string::npos) << d;
                    scannerLeft = scannerLeft || d.find(scanner) != std::string::npos;
                }
            }
        }
        EXPECT_EQ(scannerLeft, c.scannerStays);
        if (!c.scannerStays) {
            EXPECT_EQ(_sent.size(), before) << "nothing of ours is left to send";
        }
        EXPECT_EQ(DeferredResponseCount(), 0u);

        announcermgr::Suspend();
        announcermgr::Clear();
        SetResponderEnvironmentForTesting(nullptr);
        env->queued.clear();
    }
}

TEST_F(SendResponseTest, AnswerQueryContainsFailuresAndSendsEveryResponse) {
    _collectThrows = true;
    const SockAddress source = SockAddress::FromString("198.18.0.2", 5353);
    EXPECT_NO_THROW(AnswerQuery(2, source, Query()));
    _collectThrows = false;
    AnswerQuery(2, source, Query());
    RunFor(500);
    EXPECT_TRUE(_sent.empty()) << "no announcer answered";

    _responses = {Response({Ptr(kInst, 4500)}), Response({Srv(120)})};
    AnswerQuery(2, source, Query());
    RunFor(500);
    EXPECT_EQ(_sent.size(), 2u);
}

TEST_F(SendResponseTest, SendFailureIsContained) {
    ResponseHooks hooks;
    hooks.scheduler = &_scheduler;
    hooks.send = [](uint32_t, uint16_t, const std::shared_ptr<DnsMessage>&, const std::shared_ptr<SockAddress>&) -> bool {
        throw std::runtime_error("sendto failed");
    };
    SetResponseHooksForTesting(hooks);
    auto r = Response({Ptr(kInst, 4500)});
    r->_replyMode = ReplyMode::Unicast;
    SendResponse(Context(), r);
    EXPECT_NO_THROW(RunFor(10));
}

}  // namespace
}  // namespace tmdns::testing
