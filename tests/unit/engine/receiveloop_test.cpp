// The per-datagram path of the receive loop over fake collaborators: filtering, parsing,
// dispatch to the cache and to FindAnswers, the merging of truncated queries, and the
// containment of whatever a collaborator throws.
#include "engine/core/receiveloop.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "test_support.h"

namespace tmdns {
namespace {

using Bytes = std::vector<uint8_t>;

// --- datagrams ---------------------------------------------------------------------------

Bytes Header(uint16_t flags, uint16_t qd, uint16_t an) {
    return {
        0x00, 0x00,                                                  // id
        static_cast<uint8_t>(flags >> 8), static_cast<uint8_t>(flags),  // flags
        0x00, static_cast<uint8_t>(qd),                              // qdcount
        0x00, static_cast<uint8_t>(an),                              // ancount
        0x00, 0x00,                                                  // nscount
        0x00, 0x00,                                                  // arcount
    };
}

Bytes Name(char label) {
    return {
        0x01, static_cast<uint8_t>(label),       // label "x"
        0x05, 'l', 'o', 'c', 'a', 'l',           // label "local"
        0x00,                                    // root
    };
}

Bytes Question(char label) {
    Bytes b = Name(label);
    b.insert(b.end(), {
        0x00, 0x01,  // type A
        0x00, 0x01,  // class IN, multicast response wanted
    });
    return b;
}

Bytes ARecord(char label, uint8_t lastOctet) {
    Bytes b = Name(label);
    b.insert(b.end(), {
        0x00, 0x01,              // type A
        0x00, 0x01,              // class IN
        0x00, 0x00, 0x00, 0x78,  // TTL 120
        0x00, 0x04,              // rdlength
        198, 18, 0, lastOctet,   // address
    });
    return b;
}

Bytes Concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

constexpr uint16_t kResponse = 0x8400;   // QR, AA
constexpr uint16_t kQuery = 0x0000;
constexpr uint16_t kTruncated = 0x0200;  // TC

const Bytes kResponseA = Concat({Header(kResponse, 0, 1), ARecord('a', 2)});
const Bytes kQueryA = Concat({Header(kQuery, 1, 0), Question('a')});
const Bytes kTcQuery = Concat({Header(kTruncated, 1, 1), Question('a'), ARecord('a', 2)});
const Bytes kTcMore = Concat({Header(kTruncated, 0, 1), ARecord('b', 3)});
const Bytes kContinuation = Concat({Header(kQuery, 0, 2), ARecord('c', 4), ARecord('d', 5)});

// --- fakes -------------------------------------------------------------------------------

struct Answered {
    uint32_t ifIndex;
    std::string source;
    uint16_t port;
    size_t questions;
    std::vector<std::string> knownAnswers;  // owner names
};

class ReceiveLoopTest : public ::testing::Test {
protected:
    ReceiveLoopTest() : loop(MakeHooks()) {}

    receiveloop::Hooks MakeHooks() {
        receiveloop::Hooks h;
        h.isLocal = [](uint32_t, const SockAddress& s) { return s.ToString().rfind("198.18.0.", 0) == 0; };
        h.isOwnAddress = [this](const SockAddress& s) { return s.ToString() == ownAddress; };
        h.isOwnDatagram = [this](uint32_t ifIndex, const uint8_t* b, size_t n) {
            return ifIndex == ownIf && Bytes(b, b + n) == ownDatagram;
        };
        h.updateCache = [this](uint32_t ifIndex, const DnsMessage& m, const SockAddress&) {
            if (cacheThrows) throw std::runtime_error("cache refused");
            cacheUpdates.push_back({ifIndex, m.SectionSize(Answers)});
        };
        h.findAnswers = [this](uint32_t ifIndex, const SockAddress& s, const std::shared_ptr<DnsMessage>& q) {
            if (answersThrow) throw 42;  // not even a std::exception
            Answered a{ifIndex, s.ToString(), s.Port(), q->SectionSize(Questions), {}};
            for (size_t i = 0; i < q->SectionSize(Answers); ++i) {
                a.knownAnswers.push_back(q->GetRecord(Answers, i)->Name().ToString());
            }
            answered.push_back(a);
        };
        h.collectKeepAlive = [](CacheRecordList&) {};
        h.keepAlive = [](const CacheRecordPtr&) {};
        h.sweep = [] {};
        h.dump = [] { return std::string(); };
        h.runDueTasks = [] { return -1; };
        return h;
    }

    void Receive(uint32_t ifIndex, const Bytes& b, const std::string& from, uint16_t port = 5353) {
        loop.HandleDatagram(ifIndex, b.data(), b.size(), SockAddress::FromString(from, port));
    }

    test::FakeClock clock;
    std::string ownAddress = "198.18.0.1";
    uint32_t ownIf = 2;
    Bytes ownDatagram;
    bool cacheThrows = false;
    bool answersThrow = false;
    std::vector<std::pair<uint32_t, size_t>> cacheUpdates;
    std::vector<Answered> answered;
    receiveloop loop;
};

TEST_F(ReceiveLoopTest, ResponseFromPort5353FeedsTheCacheOfItsInterface) {
    Receive(2, kResponseA, "198.18.0.2");
    ASSERT_EQ(cacheUpdates.size(), 1u);
    EXPECT_EQ(cacheUpdates[0], std::make_pair(2u, size_t{1}));
    EXPECT_TRUE(answered.empty());
}

TEST_F(ReceiveLoopTest, ResponseFromAnotherPortIsIgnored) {
    test::Trace trace(5);
    Receive(2, kResponseA, "198.18.0.2", 5354);
    EXPECT_TRUE(cacheUpdates.empty());
    EXPECT_EQ(trace.CountPrefix(4, "rec'd 35 bytes from 198.18.0.2 port 5354 @"), 1u);
}

TEST_F(ReceiveLoopTest, DistantSenderIsDroppedWithItsWarning) {
    test::Trace trace(5);
    Receive(2, kResponseA, "203.0.113.9");
    EXPECT_TRUE(cacheUpdates.empty());
    EXPECT_EQ(trace.CountPrefix(3, "ignoring packet from distant address 35 bytes from 203.0.113.9 @2024-Mar-01 12:00:00"),
              1u);
}

TEST_F(ReceiveLoopTest, OwnDatagramIsDroppedSilentlyButOnlyWhenEverythingMatches) {
    ownDatagram = kResponseA;
    struct Case {
        uint32_t ifIndex;
        std::string from;
        bool dropped;
    } const cases[] = {
        {2, "198.18.0.1", true},   // own address, own datagram on that interface
        {3, "198.18.0.1", false},  // sent on another interface
        {2, "198.18.0.2", false},  // same bytes from a peer
    };
    for (const auto& c : cases) {
        cacheUpdates.clear();
        test::Trace trace(3);
        Receive(c.ifIndex, kResponseA, c.from);
        EXPECT_EQ(cacheUpdates.empty(), c.dropped) << c.ifIndex << " " << c.from;
        EXPECT_TRUE(trace.Events().empty());
    }
}

TEST_F(ReceiveLoopTest, MalformedDatagramIsFramedInTheTraceAndDropped) {
    const Bytes cut(kResponseA.begin(), kResponseA.end() - 3);  // rdata ends early
    test::Trace trace(5);
    Receive(2, cut, "198.18.0.2");
    EXPECT_TRUE(cacheUpdates.empty());

    const auto events = trace.Events();
    std::vector<std::string> warnings;
    for (const auto& e : events) {
        if (e.level == 3) warnings.push_back(e.text);
    }
    ASSERT_EQ(warnings.size(), 3u);
    EXPECT_EQ(warnings[0], std::string(62, '/'));
    EXPECT_EQ(warnings[1].rfind("parse error: ignoring packet (", 0), 0u) << warnings[1];
    EXPECT_EQ(warnings[2], std::string(31, '\\'));
    // The hex dump comes between the opening separator and the error line, at level 5.
    size_t open = 0, error = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        if (events[i].level == 3 && events[i].text == warnings[0]) open = i;
        if (events[i].level == 3 && events[i].text == warnings[1]) error = i;
    }
    ASSERT_GT(error, open + 1);
    for (size_t i = open + 1; i < error; ++i) EXPECT_EQ(events[i].level, 5);
}

TEST_F(ReceiveLoopTest, QueryWithQuestionsGoesToFindAnswers) {
    Receive(4, kQueryA, "198.18.0.2", 5353);
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].ifIndex, 4u);
    EXPECT_EQ(answered[0].source, "198.18.0.2");
    EXPECT_EQ(answered[0].questions, 1u);
    EXPECT_TRUE(cacheUpdates.empty());
}

TEST_F(ReceiveLoopTest, TruncatedQueryIsAnsweredOnceWithEveryPartsKnownAnswers) {
    Receive(2, kTcQuery, "198.18.0.2", 5353);
    clock.AdvanceMs(100);
    Receive(2, kTcMore, "198.18.0.2", 5353);
    EXPECT_TRUE(answered.empty());
    clock.AdvanceMs(300);  // 400 ms after the first part, 300 after the last extension
    loop.Housekeeping();
    Receive(2, kContinuation, "198.18.0.2", 40000);

    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].ifIndex, 2u);
    EXPECT_EQ(answered[0].port, 5353);      // where the first part came from
    EXPECT_EQ(answered[0].questions, 1u);   // the first part's questions only
    EXPECT_EQ(answered[0].knownAnswers,
              (std::vector<std::string>{"a.local.", "b.local.", "c.local.", "d.local."}));
    EXPECT_EQ(loop.Pending().Size(), 0u);
}

// Some queriers repeat their questions in every part of a long known-answer list. The last part
// then carries a question, and it must still close the list: answered once, with every part's
// known answers, so responders already known stay quiet.
TEST_F(ReceiveLoopTest, LastPartThatRepeatsTheQuestionClosesTheKnownAnswerList) {
    const Bytes tcWithQuestion = Concat({Header(kTruncated, 1, 1), Question('a'), ARecord('b', 3)});
    const Bytes lastWithQuestions = Concat({Header(kQuery, 2, 1), Question('a'), Question('e'), ARecord('c', 4)});
    Receive(2, kTcQuery, "198.18.0.2", 5353);
    Receive(2, tcWithQuestion, "198.18.0.2", 5353);
    EXPECT_TRUE(answered.empty());
    Receive(2, lastWithQuestions, "198.18.0.2", 5353);

    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].questions, 2u);  // a (asked three times) and e, once each
    EXPECT_EQ(answered[0].knownAnswers, (std::vector<std::string>{"a.local.", "b.local.", "c.local."}));
    EXPECT_EQ(loop.Pending().Size(), 0u);
}

// A sender that keeps sending TC parts within 500 ms of each other renews its entry for ever;
// the known answers it gathers stop at the bound, so memory does not grow with the chain.
TEST_F(ReceiveLoopTest, EndlessChainOfTruncatedPartsStopsGrowingAtTheBound) {
    Receive(2, kTcQuery, "198.18.0.2");
    for (size_t i = 0; i < receiveloop::kMaxKnownAnswers + 50; ++i) {
        clock.AdvanceMs(10);
        Receive(2, kTcMore, "198.18.0.2");
    }
    ASSERT_EQ(loop.Pending().Size(), 1u);
    EXPECT_EQ(loop.Pending().Find(2, SockAddress::FromString("198.18.0.2", 5353))->message->SectionSize(Answers),
              receiveloop::kMaxKnownAnswers);
    Receive(2, kContinuation, "198.18.0.2");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].knownAnswers.size(), receiveloop::kMaxKnownAnswers);
}

TEST_F(ReceiveLoopTest, ContinuationFromAnotherInterfaceOrAddressTouchesNothing) {
    Receive(2, kTcQuery, "198.18.0.2");
    Receive(3, kContinuation, "198.18.0.2");
    Receive(2, kContinuation, "198.18.0.3");
    EXPECT_TRUE(answered.empty());
    ASSERT_EQ(loop.Pending().Size(), 1u);
    EXPECT_EQ(loop.Pending().Find(2, SockAddress::FromString("198.18.0.2", 5353))->message->SectionSize(Answers), 1u);
}

// A truncated query whose continuation is lost (RFC 6762 section 7.2) used to be dropped
// without an answer: one lost datagram cost the querier its answer. It is answered with the
// known answers that arrived, and the loop wakes for it.
TEST_F(ReceiveLoopTest, TruncatedQueryWithoutContinuationIsAnsweredWithWhatArrived) {
    Receive(2, kTcQuery, "198.18.0.2", 5353);
    EXPECT_EQ(loop.Housekeeping(), pendingqueries::kContinuationWaitMs) << "the next wait ends when it is due";
    clock.AdvanceMs(100);
    Receive(2, kTcMore, "198.18.0.2", 40000);  // an extension: the wait starts again
    clock.AdvanceMs(pendingqueries::kContinuationWaitMs - 1);
    EXPECT_EQ(loop.Housekeeping(), 1);
    EXPECT_TRUE(answered.empty());
    clock.AdvanceMs(1);
    loop.Housekeeping();

    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].ifIndex, 2u);
    EXPECT_EQ(answered[0].port, 5353);  // where the first part came from
    EXPECT_EQ(answered[0].questions, 1u);
    EXPECT_EQ(answered[0].knownAnswers, (std::vector<std::string>{"a.local.", "b.local."}));
    EXPECT_EQ(loop.Pending().Size(), 0u);
    EXPECT_EQ(loop.Housekeeping(), receiveloop::kDefaultTimeoutMs) << "nothing left to wake for";

    Receive(2, kContinuation, "198.18.0.2");  // too late: nothing to join, no question to answer
    EXPECT_EQ(answered.size(), 1u);
}

// A TC part without a question of its own (its first part lost): nothing was asked, so its
// wait ends without an answer.
TEST_F(ReceiveLoopTest, TruncatedPartWithoutQuestionsEndsUnanswered) {
    Receive(2, kTcMore, "198.18.0.2");
    clock.AdvanceMs(pendingqueries::kContinuationWaitMs);
    loop.Housekeeping();
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(loop.Pending().Size(), 0u);
}

// Without housekeeping in between, a late continuation must still not be merged into a query
// that has waited its time: that query is answered as it stands, the continuation is dropped.
TEST_F(ReceiveLoopTest, LateContinuationIsNotMergedEvenBeforeTheNextHousekeeping) {
    Receive(2, kTcQuery, "198.18.0.2");
    clock.AdvanceMs(501);
    Receive(2, kContinuation, "198.18.0.2");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].knownAnswers, std::vector<std::string>{"a.local."});
    EXPECT_EQ(loop.Pending().Size(), 0u);
}

TEST_F(ReceiveLoopTest, ContinuationWithoutPendingQueryIsDropped) {
    Receive(2, kContinuation, "198.18.0.2");
    EXPECT_TRUE(answered.empty());
    EXPECT_EQ(loop.Pending().Size(), 0u);
}

// Nothing a collaborator throws may leave the receive thread.
TEST_F(ReceiveLoopTest, ExceptionsOfCollaboratorsAreContainedAndTracedAtLevel2) {
    test::Trace trace(2);
    cacheThrows = true;
    Receive(2, kResponseA, "198.18.0.2");
    answersThrow = true;
    Receive(2, kQueryA, "198.18.0.2");
    EXPECT_EQ(trace.Count(2, "receive loop: handling a datagram failed: cache refused"), 1u);
    EXPECT_EQ(trace.Count(2, "receive loop: handling a datagram failed: unknown exception"), 1u);

    cacheThrows = false;
    Receive(2, kResponseA, "198.18.0.2");
    EXPECT_EQ(cacheUpdates.size(), 1u);
}

}  // namespace
}  // namespace tmdns

// The loop lingers before its next wait only when the datagrams of the last window came faster
// than the busy rate: below it a linger would add a wake-up instead of saving one.
TEST(WakeupPacer, LingersOnlyAfterAWindowAboveTheBusyRate) {
    struct Case {
        size_t perPass;
        uint64_t passUs;  // between the ends of two waits
        bool linger;
    };
    const Case cases[] = {
        {1, 40, true},     // 25000/s, one at a time
        {2, 100, true},    // 20000/s: the busy rate itself
        {2, 101, false},   // just below it
        {8, 1000, false},  // a burst of 8 once a millisecond: 8000/s
        {64, 2000, true},  // 32000/s
    };
    for (const Case& c : cases) {
        tmdns::wakeuppacer pacer;
        uint64_t now = 5'000'000'000;
        EXPECT_FALSE(pacer.ShouldLinger(0, now));  // starts a window
        bool linger = false;
        for (uint64_t t = 0; t <= 2 * tmdns::wakeuppacer::kWindowMs * 1000; t += c.passUs) {
            now += c.passUs * 1000;
            linger = pacer.ShouldLinger(c.perPass, now);
        }
        EXPECT_EQ(linger, c.linger) << c.perPass << " every " << c.passUs << " us";
        EXPECT_FALSE(pacer.ShouldLinger(0, now + 1000)) << "a pass that read nothing never lingers";
    }
    // A burst read in two passes is not a high rate: the window is what counts.
    tmdns::wakeuppacer pacer;
    uint64_t now = 5'000'000'000;
    pacer.ShouldLinger(0, now);
    bool lingered = false;
    for (int ms = 0; ms < 20; ++ms) {
        lingered |= pacer.ShouldLinger(2, now += 1'000'000);
        lingered |= pacer.ShouldLinger(6, now += 20'000);
    }
    EXPECT_FALSE(lingered);
}
