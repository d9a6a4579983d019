// A truncated query (RFC 6762 section 7.2) from the receive loop through the answering to the
// send, on a fake clock: when it is answered, and what its continuation's known answers do.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "engine/core/receiveloop.h"
#include "engine/core/sendresponse.h"
#include "engine/dns/dnsptr.h"
#include "engine/sched/taskscheduler.h"
#include "test_support.h"

namespace tmdns {
namespace {

using Bytes = std::vector<uint8_t>;

const dnsname kType("_zel-qa._tcp.local");
const dnsname kInst("Printer._zel-qa._tcp.local");

std::shared_ptr<dnsptr> OurPtr() { return std::make_shared<dnsptr>(kType, dnsclass::IN, false, 4500, kInst); }

// A browse query for kType as written on the wire, with the given flags and known answers.
Bytes Browse(uint16_t flags, bool question, const std::vector<std::shared_ptr<dnsrecord>>& known) {
    auto m = std::make_shared<DnsQueryMessage>();
    m->_flags = flags;
    if (question) m->AddRecord(Questions, std::make_shared<dnsquestion>(kType, dnstype::PTR, dnsclass::IN, false));
    for (const auto& k : known) m->AddRecord(Answers, k);
    const auto datagrams = m->Serialize();
    return datagrams.at(0);
}

class TruncatedQueryTest : public ::testing::Test {
protected:
    TruncatedQueryTest() {
        _scheduler.RegisterRunningThread();
        ResetAnsweringForTesting();
        ResponseHooks hooks;
        hooks.scheduler = &_scheduler;
        hooks.collect = [](uint32_t, const std::shared_ptr<DnsMessage>& query, std::vector<std::shared_ptr<DnsMessage>>& out) {
            // What an announcer of kInst answers to the browse question.
            auto response = std::make_shared<DnsResponseMessage>();
            response->AddRecord(Answers, OurPtr());
            response->_answeredQuestion = query->GetRecord(Questions, 0);
            out.push_back(response);
        };
        hooks.send = [this](uint32_t, uint16_t, const std::shared_ptr<DnsMessage>&, const std::shared_ptr<SockAddress>&) {
            _sentAt.push_back((_clock.Now() - _start).total_milliseconds());
            return true;
        };
        hooks.prepare = [](uint32_t, DnsMessage&) {};  // no announcer holds the name: every record may leave
        SetResponseHooksForTesting(hooks);

        receiveloop::Hooks loop;
        loop.isLocal = [](uint32_t, const SockAddress&) { return true; };
        loop.isOwnAddress = [](const SockAddress&) { return false; };
        loop.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
        loop.updateCache = [](uint32_t, const DnsMessage&, const SockAddress&) {};
        loop.findAnswers = [](uint32_t ifIndex, const SockAddress& s, const std::shared_ptr<DnsMessage>& q) {
            AnswerQuery(ifIndex, s, q);
        };
        loop.collectKeepAlive = [](CacheRecordList&) {};
        loop.keepAlive = [](const CacheRecordPtr&) {};
        loop.sweep = [] {};
        loop.dump = [] { return std::string(); };
        loop.runDueTasks = [this] { return _scheduler.RunDueTasks(); };
        _loop = std::make_unique<receiveloop>(loop);
    }
    ~TruncatedQueryTest() override {
        SetResponseHooksForTesting({});
        ResetAnsweringForTesting();
    }

    void Receive(const Bytes& datagram) {
        _loop->HandleDatagram(2, datagram.data(), datagram.size(), SockAddress::FromString("198.18.0.2", 5353));
    }
    // Time passes as in the receive loop: each wait lasts what the last housekeeping asked for.
    void RunFor(int64_t ms) {
        const auto end = _clock.Now() + boost::posix_time::milliseconds(ms);
        for (;;) {
            const int32_t wait = _loop->Housekeeping();
            const auto next = _clock.Now() + boost::posix_time::milliseconds(std::max(wait, 1));
            if (next > end) break;
            _clock.Set(next);
        }
        _clock.Set(end);
    }
    int64_t NowMs() const { return (_clock.Now() - _start).total_milliseconds(); }

    test::FakeClock _clock;
    const boost::posix_time::ptime _start = _clock.Now();
    taskscheduler _scheduler;
    std::unique_ptr<receiveloop> _loop;
    std::vector<int64_t> _sentAt;
};

// The fault guarded against: the query was dropped when no continuation came.
TEST_F(TruncatedQueryTest, WithoutContinuationItIsAnswered400To500MsLater) {
    int64_t earliest = 1000, latest = 0;
    for (int i = 0; i < 200; ++i) {
        _sentAt.clear();
        const int64_t askedAt = NowMs();
        Receive(Browse(DnsMessage::kFlagTruncated, true, {}));
        RunFor(1500);  // past the one-second rule of the previous round's answer
        ASSERT_EQ(_sentAt.size(), 1u) << "round " << i;
        const int64_t delay = _sentAt[0] - askedAt;
        EXPECT_GE(delay, 400) << "round " << i;
        EXPECT_LE(delay, 500) << "round " << i;
        earliest = std::min(earliest, delay);
        latest = std::max(latest, delay);
    }
    EXPECT_GT(latest - earliest, 50) << "the delays spread over the window";
}

TEST_F(TruncatedQueryTest, ContinuationThatListsTheAnswerSilencesIt) {
    Receive(Browse(DnsMessage::kFlagTruncated, true, {}));
    RunFor(30);
    Receive(Browse(0, false, {OurPtr()}));
    RunFor(2000);
    EXPECT_TRUE(_sentAt.empty());
}

TEST_F(TruncatedQueryTest, ContinuationWithOtherKnownAnswersIsAnsweredAfterTheSharedDelay) {
    Receive(Browse(DnsMessage::kFlagTruncated, true, {}));
    RunFor(30);
    Receive(Browse(0, false, {std::make_shared<dnsptr>(kType, dnsclass::IN, false, 4500, dnsname("Other._zel-qa._tcp.local"))}));
    RunFor(2000);
    ASSERT_EQ(_sentAt.size(), 1u);
    EXPECT_GE(_sentAt[0], 30 + 20);
    EXPECT_LE(_sentAt[0], 30 + 120);
}

}  // namespace
}  // namespace tmdns
