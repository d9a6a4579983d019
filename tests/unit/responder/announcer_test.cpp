/*
 * Runs announcers through probing, announcing, conflicts, renames, suspension, interface changes
 * and stops on a fake environment, and checks the exact times of what they send. RunFor moves the
 * fake clock and runs the steps that fall due, sent records the messages, and queued holds the
 * notifications until DeliverCallbacks passes them to RecordingCallback. Other hosts are played in
 * two ways: a peer's query goes in through ProcessQuestions, a peer's record through the interest
 * callback the announcer registered. The tests at the end check the label, handle and rdata rules
 * without an environment.
 */
#include "engine/responder/announcer.h"

#include <gtest/gtest.h>

#include "diag/clog.h"
#include "engine/responder/hostnameclaims.h"
#include "fakeenv.h"
#include "platform/event_trace.h"
#include "testutil.h"

namespace tmdns::testing {
namespace {

// The trailing dot is the form ToString gives, so comparisons with printed names need it. Parsed
// by dnsname it is the same name as the spelling without the dot.
constexpr const char* kInst = "Printer._zel-qa._tcp.local.";

class AnnouncerTest : public ::testing::Test {
protected:
    // The recorded notifications live outside the fixture and would otherwise carry over from one
    // test to the next.
    void SetUp() override { Notifications().clear(); }
    void TearDown() override {
        // Suspend takes a share that the suspension step or the teardown gives back. A count other
        // than zero here means that a test left an announcer holding one.
        EXPECT_EQ(SuspensionShareCount(), 0);
        _env->queued.clear();  // queued notifications hold their announcers, which hold the environment
    }

    AnnouncerPtr Make(uint32_t ifindex = 0, const std::string& label = "Printer",
                      const std::string& type = "_zel-qa._tcp", TxtData txt = {}) {
        // Creates the announcer without starting it, so a test can still change the environment
        // before Start. The port is given in host order here, while the dnssrv records built in
        // these tests take it in network order through htons.
        return announcer::Create(ifindex, label, type, "", 8080, std::move(txt), &RecordingCallback, nullptr, _env);
    }
    // An announcer of "Printer" that has probed and announced its name on the interfaces the
    // environment has; what it sent is forgotten.
    AnnouncerPtr Claimed() {
        const auto a = Make();
        a->Start();
        // The last of the eight announcements leaves at 127750 ms, so 200 s bring the announcer to
        // Announced with nothing more due. The Added notification stays queued, which is why tests
        // that start from here see Added first in DeliveredStates.
        _env->RunFor(200000);
        EXPECT_EQ(a->State(), Announced);
        _env->sent.clear();
        return a;
    }
    // Milliseconds since the fixture was built. They equal the time since Start only for an
    // announcer started before the clock first moved; the tests that start later ones subtract
    // their own start time.
    int64_t Ms(const ptime& t) const { return (t - _start).total_milliseconds(); }
    std::vector<FakeEnv::Sent> Sent(bool responses) const {
        // Probes are queries; announcements, goodbyes and TXT updates all count as responses. The
        // result is a fresh copy on each call, so indices into it stay comparable between calls
        // only while sent is not cleared.
        std::vector<FakeEnv::Sent> out;
        for (const auto& s : _env->sent) {
            if (s.message->IsResponse() == responses) out.push_back(s);
        }
        return out;
    }
    std::vector<FakeEnv::Sent> Probes() const { return Sent(false); }
    std::vector<FakeEnv::Sent> Responses() const { return Sent(true); }
    std::vector<int64_t> Times(const std::vector<FakeEnv::Sent>& list) const {
        std::vector<int64_t> out;
        for (const auto& s : list) out.push_back(Ms(s.at));
        return out;
    }
    static std::string ProbedName(const FakeEnv::Sent& s) { return s.message->GetRecord(Questions, 0)->Name().ToString(); }
    // In a question the top bit of the class field asks for a unicast response; in a record the
    // same bit means cache flush. The message classes keep both under CacheFlush.
    static bool UnicastBit(const FakeEnv::Sent& s) { return s.message->GetRecord(Questions, 0)->CacheFlush(); }
    std::vector<NotificationState> DeliveredStates() {
        // The result covers everything recorded since Notifications was last cleared, not just
        // what this call delivers. A second call in one test therefore repeats the earlier states
        // in front of the new ones.
        _env->DeliverCallbacks();
        std::vector<NotificationState> out;
        for (const auto& n : Notifications()) out.push_back(n.state);
        return out;
    }
    // Another host's probe for `name`, proposing an SRV record with this port and target.
    static std::shared_ptr<DnsMessage> PeerProbe(const std::string& name, uint16_t port, const std::string& target) {
        auto probe = std::make_shared<DnsQueryMessage>();
        probe->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname(name), dnstype::ANY, dnsclass::IN, true));
        // A probe carries the record its sender wants to own in the authority section, and the
        // tie-break compares that record with ours. The question above it has the unicast-response
        // bit set.
        probe->AddRecord(Authorities, std::make_shared<dnssrv>(dnsname(name), dnsclass::IN, false, 120, 0, 0, htons(port),
                                                               dnsname(target)));
        // The source port decides how a query is answered: 5353 marks a full mDNS peer, any other
        // port a legacy resolver.
        probe->_source = Source("198.18.0.2", 5353);
        return probe;
    }
    // A record of another host that uses `name`, as the cache reports it.
    void CacheReports(const std::string& name, uint16_t port = 9999, const std::string& target = "otherhost.local",
                      CacheEvent event = CacheEvent_Added) {
        // The latest registration is the one for the current instance name, since a rename drops
        // the old interest and then registers the new one. The host name is watched through an
        // earlier registration and is not reached this way.
        auto callback = _env->LastRegistered();
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(callback);
        (*callback)(2, event,
                    std::make_shared<dnssrv>(dnsname(name), dnsclass::IN, true, 120, 0, 0, htons(port), dnsname(target)));
    }

    // Any record of another host, as the cache reports it.
    void CacheReportsRecord(std::shared_ptr<dnsresrecord> record) {
        auto callback = _env->LastRegistered();
        ASSERT_TRUE(callback);
        (*callback)(2, CacheEvent_Added, std::move(record));
    }

    // The order of these members matters: the environment is built from the clock, and the start
    // time is read from it, so the clock has to come first.
    FakeClock _clock;
    std::shared_ptr<FakeEnv> _env = std::make_shared<FakeEnv>(_clock);
    const ptime _start = _clock.Now();
};

TEST_F(AnnouncerTest, ProbesThreeTimesThenAnnouncesEightTimesWithDoublingIntervals) {
    const auto a = Make();
    a->Start();
    // Probes leave at 0, 250 and 500 ms and the first announcement at 750, so 700 ms is still
    // before the claim and the next 50 ms reach it exactly.
    _env->RunFor(700);
    EXPECT_TRUE(_env->queued.empty()) << "Added before the first announcement";
    _env->RunFor(50);
    EXPECT_EQ(_env->queued.size(), 1u) << "Added queued right after the first announcement";
    _env->RunFor(200000);

    const auto probes = Probes();
    EXPECT_EQ(Times(probes), (std::vector<int64_t>{0, 250, 500}));
    ASSERT_EQ(probes.size(), 3u);
    // Only the first probe of a series asks for a unicast reply; the repeats ask for multicast
    // ones.
    EXPECT_EQ(std::vector<bool>({UnicastBit(probes[0]), UnicastBit(probes[1]), UnicastBit(probes[2])}),
              std::vector<bool>({true, false, false}));
    for (const auto& p : probes) {
        const auto q = p.message->GetRecord(Questions, 0);
        EXPECT_EQ(q->Name().ToString(), kInst);
        EXPECT_EQ(q->Type(), dnstype::ANY);
        EXPECT_EQ(q->Class(), dnsclass::IN);
        ASSERT_EQ(p.message->SectionSize(Authorities), 1u);
        const auto srv = std::dynamic_pointer_cast<dnssrv>(p.message->GetRecord(Authorities, 0));
        ASSERT_TRUE(srv);
        EXPECT_EQ(srv->Ttl(), 120u);
        EXPECT_FALSE(srv->CacheFlush());
        EXPECT_EQ(srv->HostPort(), 8080);
        EXPECT_EQ(srv->Target().ToString(), "myhost.local.");
    }
    const auto announcements = Responses();
    // The gaps are 1, 2, 4, 8, 16, 32 and 64 s, 127 s in all, which puts the eighth announcement
    // at 750 + 127000 = 127750 ms.
    EXPECT_EQ(Times(announcements), (std::vector<int64_t>{750, 1750, 3750, 7750, 15750, 31750, 63750, 127750}));
    // Each announcement counts as a multicast of its records for the one-second rule.
    EXPECT_EQ(Times(_env->remembered), Times(announcements));
    ASSERT_FALSE(announcements.empty());
    EXPECT_EQ(announcements[0].ifindex, 2u);
    EXPECT_EQ(Describe(*announcements[0].message, Answers),
              (std::vector<std::string>{"PTR _zel-qa._tcp.local.>Printer._zel-qa._tcp.local.",
                                        "PTR _services._dns-sd._udp.local.>_zel-qa._tcp.local.",
                                        std::string("SRV ") + kInst, std::string("TXT ") + kInst}));
    EXPECT_EQ(Describe(*announcements[0].message, Additional),
              (std::vector<std::string>{std::string("NSEC ") + kInst, "A myhost.local.", "AAAA myhost.local.",
                                        "NSEC myhost.local."}));
    EXPECT_EQ(a->State(), Announced);
    EXPECT_EQ(DeliveredStates(), std::vector<NotificationState>{Added});
    ASSERT_EQ(Notifications().size(), 1u);
    EXPECT_EQ(Notifications()[0].handle, a->Handle());
    EXPECT_EQ(Notifications()[0].instance, "Printer");
    EXPECT_EQ(Notifications()[0].type, "_zel-qa._tcp");
    // The callback gets the domain as the caller passed it, empty here, although the names on the
    // wire end in local.
    EXPECT_EQ(Notifications()[0].domain, "");
}

TEST_F(AnnouncerTest, NoStepWithoutOpenSockets) {
    // This has to be set before Start, because the first probe is due at time 0.
    _env->sockets = false;
    Make()->Start();
    _env->RunFor(10000);
    EXPECT_TRUE(_env->sent.empty());
}

TEST_F(AnnouncerTest, SimultaneousProbeTieBreak) {
    // Ports are compared as big-endian bytes: 9000 is 0x2328 and 8080 is 0x1F90, so 0x23 against
    // 0x1F makes the peer later, while 80 (0x0050) is earlier. With equal ports the target
    // decides, n after m. A loss at 100 ms puts the new series at 100 + 1100 = 1200, then 1450 and
    // 1700, and the announcement at 1950. The new series starts with a unicast probe again.
    struct Case {
        const char* what;
        uint16_t peerPort;
        const char* peerTarget;
        std::vector<int64_t> probeTimes;
        std::vector<bool> unicastBits;
        int64_t firstAnnouncement;
    };
    // Our SRV rdata: 0 0 8080 myhost.local. A peer proposing port 9000 is lexicographically later
    // (RFC 6762 section 8.2): we lose, wait until 1.1 s after the loss and probe anew.
    const std::vector<Case> cases = {
        {"peer later: lost", 9000, "myhost.local", {0, 1200, 1450, 1700}, {true, true, false, false}, 1950},
        {"peer later by target: lost", 8080, "nyhost.local", {0, 1200, 1450, 1700}, {true, true, false, false}, 1950},
        {"peer earlier: won", 80, "myhost.local", {0, 250, 500}, {true, false, false}, 750},
        {"same data: tie", 8080, "myhost.local", {0, 250, 500}, {true, false, false}, 750},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _env->sent.clear();
        // All cases share one environment and its clock runs on, so times are taken from the start
        // of the case. The stop at the end of each case keeps its announcer from sending into the
        // next one.
        const ptime start = _clock.Now();
        const auto a = Make();
        a->Start();
        // Only the first probe is out at 100 ms, so the peer's probe arrives in the middle of the
        // series.
        _env->RunFor(100);
        ResponseList responses;
        a->ProcessQuestions(2, PeerProbe(kInst, c.peerPort, c.peerTarget), responses);
        EXPECT_TRUE(responses.empty()) << "nothing is answered while probing";
        _env->RunFor(2500);
        std::vector<int64_t> times;
        std::vector<bool> bits;
        for (const auto& p : Probes()) {
            times.push_back((p.at - start).total_milliseconds());
            bits.push_back(UnicastBit(p));
        }
        EXPECT_EQ(times, c.probeTimes);
        EXPECT_EQ(bits, c.unicastBits);
        ASSERT_FALSE(Responses().empty());
        EXPECT_EQ((Responses()[0].at - start).total_milliseconds(), c.firstAnnouncement);
        EXPECT_EQ(ProbedName(Probes().back()), kInst) << "the same name is probed again";
        a->StopAndWait();
    }
}

TEST_F(AnnouncerTest, RenamesOnConflictFromTheBaseLabel) {
    const auto a = Make();
    a->Start();
    _env->RunFor(100);
    CacheReports(kInst);  // the name is taken: rename before the next probe
    // The first conflict, at 100 ms, takes effect at the step due at 250, which probes Printer
    // [2]. The second report then comes at 300 ms and turns the step at 500 into the first probe
    // for Printer [3]. With no further conflict the series goes on at 750 and 1000, and the
    // announcement follows at 1250.
    _env->RunFor(200);
    CacheReports("Printer [2]._zel-qa._tcp.local");
    _env->RunFor(2000);

    std::vector<std::string> names;
    std::vector<bool> bits;
    for (const auto& p : Probes()) {
        names.push_back(ProbedName(p));
        bits.push_back(UnicastBit(p));
    }
    // The number is put after the base label each time, so the second rename gives Printer [3] and
    // not Printer [2] [2]. Each new name starts with a unicast probe of its own.
    EXPECT_EQ(names, (std::vector<std::string>{kInst, "Printer [2]._zel-qa._tcp.local.", "Printer [3]._zel-qa._tcp.local.",
                                               "Printer [3]._zel-qa._tcp.local.", "Printer [3]._zel-qa._tcp.local."}));
    EXPECT_EQ(bits, (std::vector<bool>{true, true, true, false, false}));
    EXPECT_EQ(Times(Probes()), (std::vector<int64_t>{0, 250, 500, 750, 1000}));
    ASSERT_FALSE(Responses().empty());
    EXPECT_EQ(Ms(Responses()[0].at), 1250);
    EXPECT_EQ(Describe(*Responses()[0].message, Answers)[0],
              "PTR _zel-qa._tcp.local.>Printer [3]._zel-qa._tcp.local.");
    // Interest follows the instance name; the host name is watched from the start.
    std::vector<std::string> interestLog;
    for (const auto& i : _env->interests) interestLog.push_back((i.registered ? "+" : "-") + i.name);
    // The old name's interest is dropped before the new one is registered, so there are never two
    // instance names watched at once.
    EXPECT_EQ(interestLog, (std::vector<std::string>{"+myhost.local.", std::string("+") + kInst, std::string("-") + kInst,
                                                     "+Printer [2]._zel-qa._tcp.local.",
                                                     "-Printer [2]._zel-qa._tcp.local.",
                                                     "+Printer [3]._zel-qa._tcp.local."}));
    _env->DeliverCallbacks();
    ASSERT_EQ(Notifications().size(), 1u);
    EXPECT_EQ(Notifications()[0].instance, "Printer [3]");
    EXPECT_EQ(a->InstanceLabel(), "Printer [3]");
    EXPECT_EQ(a->BaseLabel(), "Printer");
}

TEST_F(AnnouncerTest, OwnRecordHeardBackIsNoConflict) {
    const auto a = Make();
    a->Start();
    _env->RunFor(100);
    // Name, port and target all match our own record, and it is the equal data that keeps this
    // from counting as a conflict.
    CacheReports(kInst, 8080, "myhost.local");  // our very SRV, heard on another interface
    _env->RunFor(1000);
    for (const auto& p : Probes()) EXPECT_EQ(ProbedName(p), kInst);
    EXPECT_EQ(a->InstanceLabel(), "Printer");
}

TEST_F(AnnouncerTest, RemovedEventIsNoConflict) {
    const auto a = Make();
    a->Start();
    _env->RunFor(100);
    // The data differs from ours and would cause a rename as an added record. A record leaving the
    // cache is no claim to the name.
    CacheReports(kInst, 9999, "otherhost.local", CacheEvent_Removed);
    _env->RunFor(1000);
    EXPECT_EQ(a->InstanceLabel(), "Printer");
}

TEST_F(AnnouncerTest, CacheReportWhileAnnouncedProbesAtOnce) {
    const auto a = Make();
    a->Start();
    _env->RunFor(200000);
    ASSERT_EQ(a->State(), Announced);
    const size_t before = Probes().size();
    CacheReports(kInst);
    // RunFor(0) runs the steps already due without moving the clock, so the probe must carry the
    // very time of the report. It still asks for the old name: a claimed name is first checked
    // again, and given up only if the conflict comes back during the probes.
    _env->RunFor(0);
    ASSERT_EQ(Probes().size(), before + 1);
    EXPECT_EQ(Probes().back().at, _clock.Now());
    EXPECT_EQ(ProbedName(Probes().back()), kInst);
}

TEST_F(AnnouncerTest, FifteenConflictsWithinTenSecondsBackOffFiveSeconds) {
    const auto a = Make();
    a->Start();
    _env->RunFor(100);
    for (int i = 0; i < 15; ++i) {
        // The current name is read on each pass, so every report hits the name chosen by the
        // rename before it. Reports come at 100, 350 and so on up to 3600 ms, each between two
        // probe steps.
        CacheReports(a->InstanceName().ToString());
        _env->RunFor(250);
    }
    _env->RunFor(6000);
    const auto times = Times(Probes());
    // Probes at 0, 250, ..., 3500 (the first and the 14 renamed ones); the fifteenth conflict,
    // taken at 3750, sends nothing; the next series starts 5 s later.
    std::vector<int64_t> expected;
    // The sixteenth probe is due at 3750 + 5000 = 8750 ms. Later probes of that series may follow
    // in the list, so only its beginning is compared.
    for (int i = 0; i < 15; ++i) expected.push_back(250 * i);
    expected.push_back(8750);
    ASSERT_GE(times.size(), expected.size());
    EXPECT_EQ(std::vector<int64_t>(times.begin(), times.begin() + expected.size()), expected);
    // Fifteen conflicts mean fifteen renames, from [2] to [16]. The last rename is made too; only
    // its probe is held back.
    EXPECT_EQ(ProbedName(Probes()[15]), "Printer [16]._zel-qa._tcp.local.");
    EXPECT_TRUE(UnicastBit(Probes()[15]));
}

// RFC 6762 section 9: only a record of our name, type and class with other data is a conflict.
TEST_F(AnnouncerTest, OnlyOtherDataOfOurTypesIsAConflict) {
    const dnsname inst(kInst);
    struct Case {
        const char* what;
        std::shared_ptr<dnsresrecord> record;
        bool conflict;
    };
    // The byte strings are split after the length byte because a hex escape takes in all hex
    // digits behind it: \x03 directly followed by the c of cpu or the a of a=b would be read as
    // one longer number.
    const std::vector<Case> cases = {
        {"A record under our name", std::make_shared<dnsa>(inst, dnsclass::IN, true, 120, V4("198.18.0.9")), false},
        {"HINFO under our name",
         std::make_shared<dnsresunknown>(inst, 13, dnsclass::IN, true, 120, std::make_shared<const std::string>("\x03" "cpu" "\x02" "os")),
         false},
        // The cache hands a goodbye on with its TTL 0 turned into 1.
        {"goodbye SRV with other data",
         std::make_shared<dnssrv>(inst, dnsclass::IN, true, 1, 0, 0, htons(9999), dnsname("otherhost.local")), false},
        {"our own SRV", std::make_shared<dnssrv>(inst, dnsclass::IN, true, 120, 0, 0, htons(8080), dnsname("myhost.local")),
         false},
        {"SRV with other data", std::make_shared<dnssrv>(inst, dnsclass::IN, true, 120, 0, 0, htons(9999), dnsname("otherhost.local")),
         true},
        {"TXT with other data", std::make_shared<dnstxt>(inst, dnsclass::IN, true, 4500, std::string("\x03" "a=b")), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        _env->sent.clear();
        const auto a = Make();
        a->Start();
        _env->RunFor(200000);
        ASSERT_EQ(a->State(), Announced);
        const size_t probesBefore = Probes().size();
        // Announced: a conflict makes us probe again at once; during those probes the same
        // record three times, 0.3 s apart, makes us rename.
        for (int i = 0; i < 3; ++i) {
            // The first report only starts a new probe series, and the second one comes during it
            // and costs the name. The record keeps the old name, so after the rename it no longer
            // concerns us, and the label stops at Printer [2].
            CacheReportsRecord(c.record);
            _env->RunFor(300);
        }
        _env->RunFor(2000);
        EXPECT_EQ(Probes().size() > probesBefore, c.conflict);
        EXPECT_EQ(a->InstanceLabel(), c.conflict ? "Printer [2]" : "Printer");
        a->StopAndWait();
        // The cleared notifications hold their announcer, so this also lets the announcer of this
        // case go before the next one starts.
        _env->queued.clear();
    }
}

// A peer that answers every probe with a conflicting record: 15 renames in a burst, then each
// further probe series waits 5 s for as long as the conflicts go on (RFC 6762 section 8.1).
TEST_F(AnnouncerTest, ConflictStormCannotForceRenamesFasterThanTheLimit) {
    const auto a = Make();
    a->Start();
    // An index into the list of all probes so far. It stays valid because sent is not cleared in
    // this test, and it makes sure each probe is answered once.
    size_t seenProbes = 0;
    std::vector<int64_t> renames;
    std::string name = a->InstanceLabel();
    // Five minutes of storm: each probe is answered 10 ms later.
    while (Ms(_clock.Now()) < 300000) {
        _env->RunFor(10);
        const auto probes = Probes();
        for (; seenProbes < probes.size(); ++seenProbes) CacheReports(ProbedName(probes[seenProbes]));
        if (a->InstanceLabel() != name) {
            name = a->InstanceLabel();
            renames.push_back(Ms(_clock.Now()));
        }
    }
    // The limit sets in after fifteen renames, so at least a sixteenth is needed for the second
    // loop below to check any gap at all.
    ASSERT_GE(renames.size(), 16u);
    for (size_t i = 1; i < 15; ++i) EXPECT_LT(renames[i] - renames[i - 1], 1000) << "the first burst, rename " << i;
    for (size_t i = 15; i < renames.size(); ++i)
        EXPECT_GE(renames[i] - renames[i - 1], 5000) << "rename " << i << " at " << renames[i] << " ms";
    size_t inFirstMinute = 0;
    for (const int64_t t : renames) inFirstMinute += t < 60000 ? 1 : 0;
    // The burst gives 15 renames by about 3750 ms. At one per 5 s, the remaining 56250 ms of the
    // minute have room for 11 more, 26 in all.
    EXPECT_LE(inFirstMinute, 26u);
    EXPECT_TRUE(Responses().empty()) << "a name that is always contested is never announced";

    // The storm ends: 10 s without a conflict lift the limit, and the next conflict is handled at once.
    _env->RunFor(20000);
    // The announcement shows that the name was claimed during the quiet 20 s: they cover a pending
    // 5 s wait, the 750 ms of probing and the 10 s that lift the limit.
    ASSERT_FALSE(Responses().empty());
    const size_t before = Probes().size();
    const int64_t at = Ms(_clock.Now());
    CacheReports(a->InstanceName().ToString());
    _env->RunFor(3000);
    const auto probes = Probes();
    ASSERT_GT(probes.size(), before);
    // The list still holds the probes of the storm, so the entry at the old size is the first one
    // sent after the new conflict.
    EXPECT_LT(Ms(probes[before].at) - at, 1000) << "no 5 s wait once the storm is over";
    a->StopAndWait();
}

// Each name claimed and announced is reported added with its own name, the one it replaces removed.
TEST_F(AnnouncerTest, RenameAfterAddedReportsTheOldNameRemovedAndTheNewOneAdded) {
    const auto a = Make();
    a->Start();
    _env->RunFor(5000);
    // At 5 s the announcements at 750, 1750 and 3750 ms are out and five are still to come, so the
    // state is Announcing, with Added already queued.
    ASSERT_EQ(a->State(), Announcing);
    CacheReports(kInst);  // while announced: probe again
    _env->RunFor(100);
    CacheReports(kInst);  // the peer answers the probe: the name is lost
    _env->RunFor(5000);
    _env->DeliverCallbacks();
    std::vector<std::pair<NotificationState, std::string>> seen;
    for (const auto& n : Notifications()) seen.emplace_back(n.state, n.instance);
    // The new probes for Printer cause no notification by themselves. Removed comes when the name
    // is lost, and Added for Printer [2] only after that name has been probed and announced.
    EXPECT_EQ(seen, (std::vector<std::pair<NotificationState, std::string>>{
                        {Added, "Printer"}, {Removed, "Printer"}, {Added, "Printer [2]"}}));
    a->StopAndWait();
    _env->DeliverCallbacks();
    ASSERT_EQ(Notifications().size(), 4u);
    EXPECT_EQ(Notifications()[3].state, Removed);
    EXPECT_EQ(Notifications()[3].instance, "Printer [2]");
}

TEST_F(AnnouncerTest, StopSendsGoodbyePerCapturedInterfaceOnlyAfterAdded) {
    _env->indices = {2, 3};
    {
        const auto a = Make();
        a->Start();
        _env->RunFor(1000);
        const size_t before = _env->sent.size();
        // The goodbyes are already in sent when StopAndWait returns; no RunFor is needed in
        // between.
        a->StopAndWait();
        ASSERT_EQ(_env->sent.size(), before + 2);
        for (size_t i = 0; i < 2; ++i) {
            const auto& goodbye = _env->sent[before + i];
            EXPECT_EQ(goodbye.ifindex, i == 0 ? 2u : 3u);
            EXPECT_EQ(Describe(*goodbye.message, Answers),
                      std::vector<std::string>{"PTR _zel-qa._tcp.local.>Printer._zel-qa._tcp.local."});
            const auto ptr = std::dynamic_pointer_cast<dnsresrecord>(goodbye.message->GetRecord(Answers, 0));
            EXPECT_EQ(ptr->Ttl(), 0u);
            // Other hosts' instances share the service type's PTR name. A cache-flush bit here
            // would tell peers to drop those records as well.
            EXPECT_FALSE(ptr->CacheFlush());
            EXPECT_EQ(goodbye.message->SectionSize(Additional), 0u);
        }
        EXPECT_EQ(DeliveredStates(), (std::vector<NotificationState>{Added, Removed}));
        // Long enough for every announcement that was still due at the stop, so none of them may
        // be left scheduled.
        _env->RunFor(200000);
        EXPECT_EQ(_env->sent.size(), before + 2) << "nothing after the stop";
        EXPECT_EQ(a->State(), Stopped);
    }
    Notifications().clear();
    _env->sent.clear();
    {
        const auto a = Make(0, "Other");
        a->Start();
        // At 300 ms two probes are out and nothing has been announced. No peer can have the name
        // cached, so there is nothing to withdraw, and the caller, who never got Added, gets no
        // Removed.
        _env->RunFor(300);
        a->StopAndWait();
        EXPECT_EQ(Responses().size(), 0u);
        EXPECT_TRUE(DeliveredStates().empty());
    }
}

// Without the subtype PTRs in the goodbye a subtype browser keeps the instance for 4500 s.
TEST_F(AnnouncerTest, GoodbyeWithdrawsTheSubtypePtrsToo) {
    _env->indices = {2};
    const auto a = Make(0, "Printer", "_zel-qa._tcp,_a,_b");
    a->Start();
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    a->StopAndWait();
    ASSERT_EQ(_env->sent.size(), before + 1);
    const auto& goodbye = *_env->sent[before].message;
    // The announcement also has a PTR from _services._dns-sd._udp to the type, but the goodbye
    // leaves it out: the type itself may still be offered by other instances.
    EXPECT_EQ(Describe(goodbye, Answers), (std::vector<std::string>{
                                              "PTR _zel-qa._tcp.local.>Printer._zel-qa._tcp.local.",
                                              "PTR _a._sub._zel-qa._tcp.local.>Printer._zel-qa._tcp.local.",
                                              "PTR _b._sub._zel-qa._tcp.local.>Printer._zel-qa._tcp.local.",
                                          }));
    for (size_t i = 0; i < goodbye.SectionSize(Answers); ++i)
        EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(goodbye.GetRecord(Answers, i))->Ttl(), 0u);
}

TEST_F(AnnouncerTest, SuspendSaysGoodbyeAndResumeClaimsAgain) {
    _env->indices = {2, 3};
    const auto a = Make();
    a->Start();
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    // The call takes the share at once, but the goodbye waits for the announcer's next step, which
    // the RunFor(0) below runs. The step sends first and then gives the share back.
    a->Suspend();
    EXPECT_EQ(SuspensionShareCount(), 1);
    a->Suspend();  // twice before the step ran: still one share
    EXPECT_EQ(SuspensionShareCount(), 1);
    _env->RunFor(0);
    EXPECT_EQ(SuspensionShareCount(), 0);
    ASSERT_EQ(_env->sent.size(), before + 2);
    EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(_env->sent[before].message->GetRecord(Answers, 0))->Ttl(), 0u);
    EXPECT_EQ(a->State(), Suspended);
    _env->RunFor(10000);
    EXPECT_EQ(_env->sent.size(), before + 2) << "silent while suspended";

    a->Resume();
    // The claim starts from the beginning: probes at 0, 250 and 500 ms after the resumption, which
    // with the three before the suspension make six, and the announcement at 750 that queues the
    // second Added.
    _env->RunFor(750);
    EXPECT_EQ(Times(Probes()).size(), 6u);
    EXPECT_EQ(DeliveredStates(), (std::vector<NotificationState>{Added, Removed, Added}));
}

// The last share released may let the machine sleep at once: by then the goodbye has left,
// also when the step runs in a pass whose own sends leave only at the pass's end.
TEST_F(AnnouncerTest, GoodbyeHasLeftWhenTheSuspensionShareIsReleased) {
    // With batches on, a message sent during a pass is held until the batch object goes out of
    // scope. The suspension step therefore has to get its goodbye out itself before it releases
    // the share.
    _env->batches = true;
    _env->indices = {2, 3};
    const auto a = Make();
    a->Start();
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    size_t sentAtRelease = 0;
    // The second hook runs when the share is released and notes how many messages have left by
    // then. Looking only after the pass would not tell whether the goodbye was in time.
    SetSuspensionHooks([] {}, [&] { sentAtRelease = _env->sent.size(); });
    a->Suspend();
    {
        const auto pass = _env->BeginSendBatch();
        _env->RunFor(0);
        EXPECT_EQ(SuspensionShareCount(), 0);
        EXPECT_EQ(sentAtRelease, before + 2);
    }
    // The hook refers to a local variable and must be gone before this test returns.
    SetSuspensionHooks({}, {});
    EXPECT_EQ(_env->sent.size(), before + 2);
    EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(_env->sent[before].message->GetRecord(Answers, 0))->Ttl(), 0u);
}

TEST_F(AnnouncerTest, SuspendBeforeAddedIsSilent) {
    const auto a = Make();
    a->Start();
    _env->RunFor(300);
    a->Suspend();
    _env->RunFor(100000);
    EXPECT_TRUE(Responses().empty());
    // The probes at 0 and 250 ms; the one due at 500 is cancelled by the suspension.
    EXPECT_EQ(Probes().size(), 2u);
    EXPECT_TRUE(DeliveredStates().empty());
    EXPECT_EQ(a->State(), Suspended);
}

TEST_F(AnnouncerTest, FinishSuspensionSendsThePendingGoodbyeOnce) {
    const auto a = Make();
    a->Start();
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    a->Suspend();
    // This does the suspension's work in the caller's own thread. The step queued by Suspend then
    // still gets its turn in RunFor(0) and must find nothing left to do, or the goodbye would go
    // out twice.
    a->FinishSuspension();  // the teardown, before the step had its turn
    _env->RunFor(0);
    EXPECT_EQ(_env->sent.size(), before + 1);
    EXPECT_EQ(a->State(), Suspended);
}

TEST_F(AnnouncerTest, TxtUpdateIsSentOnlyOnceClaimed) {
    _env->indices = {2, 3};
    // The caller passes the string in wire form: the length byte 3 followed by the three
    // characters of v=1.
    auto txt = [](const std::string& wire) {
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        return data;
    };
    const auto a = Make(0, "Printer", "_zel-qa._tcp", txt("\x03" "v=1"));
    a->Start();
    _env->RunFor(100);
    a->UpdateTextRecord(txt("\x03" "v=2"));
    EXPECT_TRUE(Responses().empty()) << "nothing sent while probing";
    _env->RunFor(200000);
    const auto first = Responses()[0];
    // The TXT record comes fourth in an announcement, after the two PTR records and the SRV. The
    // update made while probing is kept and goes out with the first announcement.
    EXPECT_EQ(std::dynamic_pointer_cast<dnstxt>(first.message->GetRecord(Answers, 3))->Rdata(), "\x03" "v=2");

    const size_t before = _env->sent.size();
    a->UpdateTextRecord(txt("\x03" "v=3"));
    // The update is sent inside the call, once per interface, since the clock has not moved in
    // between.
    ASSERT_EQ(_env->sent.size(), before + 2);
    for (size_t i = 0; i < 2; ++i) {
        const auto& m = *_env->sent[before + i].message;
        EXPECT_EQ(_env->sent[before + i].ifindex, i == 0 ? 2u : 3u);
        ASSERT_EQ(m.SectionSize(Answers), 1u);
        EXPECT_EQ(m.SectionSize(Additional), 0u);
        const auto record = std::dynamic_pointer_cast<dnstxt>(m.GetRecord(Answers, 0));
        ASSERT_TRUE(record);
        EXPECT_EQ(record->Name().ToString(), kInst);
        EXPECT_EQ(record->Rdata(), "\x03" "v=3");
        EXPECT_TRUE(record->CacheFlush());
        EXPECT_EQ(record->Ttl(), 4500u);
    }
    // The answer to a TXT question carries the SRV record as well, which puts TXT at index 1. The
    // query path has to see the new data too, not just the update message.
    const auto answer = a->RecordSet()->Answer(2, dnsquestion(dnsname(kInst), dnstype::TXT, dnsclass::IN, false));
    EXPECT_EQ(std::dynamic_pointer_cast<dnstxt>(answer->GetRecord(Answers, 1))->Rdata(), "\x03" "v=3");
}

// RFC 6762 section 8.4: one lost datagram must not leave peers with the old data for the
// TXT record's 75 minutes.
TEST_F(AnnouncerTest, TxtUpdateIsRepeatedOneSecondLaterAndALaterUpdateCancelsThePendingRepeat) {
    auto txt = [](const std::string& wire) {
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        return data;
    };
    const auto a = Make();
    a->Start();
    _env->RunFor(200000);  // announced
    auto txtSends = [&] {
        std::vector<std::pair<int64_t, std::string>> out;
        for (const auto& s : Responses()) {
            // Announcements have four answers and are skipped by the count. A goodbye has a single
            // answer too, but it is a PTR and fails the cast.
            if (s.message->SectionSize(Answers) != 1) continue;
            if (const auto r = std::dynamic_pointer_cast<dnstxt>(s.message->GetRecord(Answers, 0)))
                out.emplace_back(Ms(s.at) - 200000, r->Rdata());
        }
        return out;
    };
    a->UpdateTextRecord(txt("\x03" "v=1"));
    _env->RunFor(400);
    a->UpdateTextRecord(txt("\x03" "v=2"));  // before the first repeat is due
    _env->RunFor(3000);
    // The repeat of v=1 was due at 1000 ms and is cancelled by the update at 400. Only v=2 is
    // repeated, at 400 + 1000 = 1400. Without the cancellation, peers would go back to the old
    // data or get v=2 twice.
    EXPECT_EQ(txtSends(), (std::vector<std::pair<int64_t, std::string>>{
                              {0, "\x03" "v=1"}, {400, "\x03" "v=2"}, {1400, "\x03" "v=2"}}));

    a->UpdateTextRecord(txt("\x03" "v=3"));
    a->StopAndWait();  // a stopped instance sends no repeat
    _env->RunFor(3000);
    // Three sends from before and the immediate one of v=3. Its repeat, due one second later,
    // falls away with the stop.
    EXPECT_EQ(txtSends().size(), 4u);
}

// A response built before an update (a delayed shared answer, say) leaves with the data
// current when it is sent; a legacy reply keeps its own TTL and flags.
TEST_F(AnnouncerTest, RefreshGivesAResponseBuiltBeforeAnUpdateTheCurrentTxtData) {
    auto txt = [](const std::string& wire) {
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        return data;
    };
    const auto a = Make(0, "Printer", "_zel-qa._tcp", txt("\x03" "v=1"));
    const auto other = Make(0, "Other", "_zel-qa._tcp", txt("\x03" "o=1"));
    a->Start();
    other->Start();
    _env->RunFor(200000);
    auto query = [](uint16_t port) {
        auto q = std::make_shared<DnsQueryMessage>();
        q->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname(kInst), dnstype::TXT, dnsclass::IN, false));
        q->_source = Source("198.18.0.2", port);
        return q;
    };
    // The same question is asked twice, and the port makes the difference: 5353 gives a response
    // with full TTLs and cache-flush bits, 40000 a legacy reply with neither.
    ResponseList shared, legacy;
    a->ProcessQuestions(2, query(5353), shared);
    a->ProcessQuestions(2, query(40000), legacy);
    ASSERT_EQ(shared.size(), 1u);
    ASSERT_EQ(legacy.size(), 1u);
    auto theirs = std::make_shared<dnstxt>(dnsname("Other._zel-qa._tcp.local"), dnsclass::IN, true, 4500, "\x03" "o=1");
    // The foreign record is added last, so the check below finds it at the end of the section. The
    // comparison is by pointer: the refresh must leave the very same object there.
    shared[0]->AddRecord(Additional, theirs);
    a->UpdateTextRecord(txt("\x03" "v=2"));

    a->RefreshTxtRecords(*shared[0]);
    a->RefreshTxtRecords(*legacy[0]);
    const auto fresh = std::dynamic_pointer_cast<dnstxt>(shared[0]->GetRecord(Answers, 1));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->Rdata(), "\x03" "v=2");
    EXPECT_EQ(fresh->Ttl(), 4500u);
    EXPECT_TRUE(fresh->CacheFlush());
    EXPECT_EQ(shared[0]->GetRecord(Additional, shared[0]->SectionSize(Additional) - 1), theirs)
        << "another instance's TXT record is not ours to change";
    const auto legacyTxt = std::dynamic_pointer_cast<dnstxt>(legacy[0]->GetRecord(Answers, 1));
    EXPECT_EQ(legacyTxt->Rdata(), "\x03" "v=2");
    // The refresh replaces the data but keeps the limits of the reply: TTL 10 instead of 4500 and
    // no cache-flush bit, whose original value is kept in SavedCacheFlush.
    EXPECT_EQ(legacyTxt->Ttl(), 10u);
    EXPECT_FALSE(legacyTxt->CacheFlush());
    EXPECT_TRUE(legacyTxt->SavedCacheFlush());

    // Built after the update: a legacy reply and then a shared one for the same question, each
    // left as built by the refresh, the shared one with its own TTL and cache-flush bit.
    ResponseList later;
    // The legacy reply is built first on purpose. If lowering its TTL to 10 and clearing its bit
    // touched the records of the set, the shared response built next would show it.
    a->ProcessQuestions(2, query(40000), later);
    a->ProcessQuestions(2, query(5353), later);
    ASSERT_EQ(later.size(), 2u);
    const auto builtLegacy = later[0]->GetRecord(Answers, 1);
    const auto builtShared = later[1]->GetRecord(Answers, 1);
    a->RefreshTxtRecords(*later[0]);
    a->RefreshTxtRecords(*later[1]);
    // The pointers must be equal: a TXT record that already has the current data is not replaced.
    EXPECT_EQ(later[0]->GetRecord(Answers, 1), builtLegacy);
    EXPECT_EQ(later[1]->GetRecord(Answers, 1), builtShared);
    const auto laterShared = std::dynamic_pointer_cast<dnstxt>(builtShared);
    EXPECT_EQ(laterShared->Rdata(), "\x03" "v=2");
    EXPECT_EQ(laterShared->Ttl(), 4500u);
    EXPECT_TRUE(laterShared->CacheFlush());
    const auto laterSrv = std::dynamic_pointer_cast<dnsresrecord>(later[1]->GetRecord(Answers, 0));
    EXPECT_EQ(laterSrv->Ttl(), 120u);
    EXPECT_TRUE(laterSrv->CacheFlush());
    EXPECT_EQ(std::dynamic_pointer_cast<dnstxt>(builtLegacy)->Ttl(), 10u);
}

// Two hosts answering for one host name: each address that is none of ours is reported once;
// our own address heard on another interface of the link is not a claim.
TEST_F(AnnouncerTest, AnotherHostsAddressForOurHostNameIsReportedOncePerAddress) {
    // The addresses already reported are remembered outside the announcer, so they are cleared
    // before the test and again after it.
    hostnameclaims::ClearForTesting();
    _env->indices = {2, 3};
    const auto a = Make();
    a->Start();
    _env->RunFor(2000);
    InterestCallback watch;
    for (const auto& i : _env->interests) {
        // LastRegistered would give the callback for the instance name. Address records go to the
        // one registered for the host name, so that one is looked up.
        if (i.registered && i.name == "myhost.local.") watch = i.callback;
    }
    ASSERT_TRUE(watch);
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
    const dnsname host("myhost.local");
    auto heard = [&](std::shared_ptr<dnsresrecord> record, CacheEvent event = CacheEvent_Added) {
        (*watch)(2, event, std::move(record));
    };
    heard(std::make_shared<dnsa>(host, dnsclass::IN, true, 120, V4("198.18.1.1")));  // ours, interface 3
    heard(std::make_shared<dnsaaaa>(host, dnsclass::IN, true, 120, V6("fe80::1")));  // ours, interface 2
    heard(std::make_shared<dnsa>(host, dnsclass::IN, true, 120, V4("198.18.0.99")));
    heard(std::make_shared<dnsa>(host, dnsclass::IN, true, 120, V4("198.18.0.99")), CacheEvent_Refreshed);
    heard(std::make_shared<dnsaaaa>(host, dnsclass::IN, true, 120, V6("fe80::99")));
    heard(std::make_shared<dnsa>(host, dnsclass::IN, true, 0, V4("198.18.0.98")), CacheEvent_Removed);
    std::vector<std::string> lines;
    for (const auto& e : capture.Events()) lines.push_back(e.text);
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "host name claimed by another host: myhost.local. has address 198.18.0.99 there",
                         "host name claimed by another host: myhost.local. has address fe80::99 there"}));
    EXPECT_EQ(a->State(), Announcing) << "claiming a new host name is not done";
    a->StopAndWait();
    EXPECT_FALSE(_env->interests.back().registered);
    hostnameclaims::ClearForTesting();
}

TEST_F(AnnouncerTest, UncapturedInterfaceSendsNoAnnouncementButReportsAdded) {
    // Interface 7 is not among those of the environment, so none is captured. The claim still runs
    // its course and is reported as Added, but announcement, TXT update and goodbye have no
    // interface to go out on.
    const auto a = Make(7);
    a->Start();
    _env->RunFor(200000);
    EXPECT_TRUE(a->CapturedIfIndices().empty());
    EXPECT_TRUE(Responses().empty());
    EXPECT_EQ(DeliveredStates(), std::vector<NotificationState>{Added});
    a->UpdateTextRecord({});
    a->StopAndWait();
    EXPECT_TRUE(Responses().empty());
}

TEST_F(AnnouncerTest, AnnouncingOnInterfaceWithoutAddressesProbesAgain) {
    _env->indices = {9};  // captured, but the interface has no address
    const auto a = Make();
    a->Start();
    _env->RunFor(760);
    EXPECT_TRUE(Responses().empty());
    // The step at 750 ms would be the first announcement. Finding no address to announce, it
    // probes again instead, and the state goes back to Probing.
    EXPECT_EQ(Times(Probes()), (std::vector<int64_t>{0, 250, 500, 750}));
    EXPECT_EQ(a->State(), Probing);
}

TEST_F(AnnouncerTest, AnswersQueriesOnceClaimed) {
    const auto a = Make();
    a->Start();
    _env->RunFor(200000);
    ASSERT_EQ(a->State(), Announced);

    auto query = [](uint16_t id, const char* source, uint16_t port, bool unicastBit) {
        auto q = std::make_shared<DnsQueryMessage>();
        q->_id = id;
        q->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname("_zel-qa._tcp.local"), dnstype::PTR,
                                                              dnsclass::IN, unicastBit));
        q->_source = Source(source, port);
        return q;
    };
    {
        SCOPED_TRACE("legacy unicast (source port not 5353)");
        ResponseList list;
        a->ProcessQuestions(2, query(0x1234, "198.18.0.2", 40000, false), list);
        ASSERT_EQ(list.size(), 1u);
        const auto& r = *list[0];
        // A legacy resolver matches the reply by ID and question, so both are repeated. It knows
        // nothing of the cache-flush bit and gets short TTLs, 10 s here, because it will not hear
        // later updates.
        EXPECT_EQ(r._id, 0x1234);
        EXPECT_EQ(r._replyMode, ReplyMode::LegacyUnicast);
        ASSERT_EQ(r.SectionSize(Questions), 1u);
        EXPECT_EQ(r.GetRecord(Questions, 0)->Name().ToString(), "_zel-qa._tcp.local.");
        for (const MessageSection s : {Answers, Authorities, Additional}) {
            for (const auto& rec : r._sections[s]) {
                const auto rr = std::dynamic_pointer_cast<dnsresrecord>(rec);
                EXPECT_FALSE(rr->CacheFlush()) << rr->ToString();
                EXPECT_EQ(rr->Ttl(), 10u) << rr->ToString();
            }
        }
        // The record set's own records are untouched: a new answer has the real TTLs.
        const auto fresh = a->RecordSet()->Answer(2, dnsquestion(dnsname(kInst), dnstype::SRV, dnsclass::IN, false));
        EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(fresh->GetRecord(Answers, 0))->Ttl(), 120u);
        EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(fresh->GetRecord(Additional, 1))->Ttl(), 120u);
    }
    {
        SCOPED_TRACE("unicast-response bit from port 5353");
        ResponseList list;
        a->ProcessQuestions(2, query(0x1234, "198.18.0.2", 5353, true), list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->_replyMode, ReplyMode::Unicast);
        // A reply to a full mDNS peer has ID 0 and no question section even when it goes out by
        // unicast; the 0x1234 of the query is not returned.
        EXPECT_EQ(list[0]->_id, 0);
        EXPECT_EQ(list[0]->SectionSize(Questions), 0u);
        EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(list[0]->GetRecord(Answers, 0))->Ttl(), 4500u);
        EXPECT_TRUE(list[0]->GetRecord(Answers, 2)->CacheFlush());
    }
    {
        SCOPED_TRACE("plain multicast query");
        ResponseList list;
        a->ProcessQuestions(2, query(0, "fe80::2", 5353, false), list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->_replyMode, ReplyMode::Multicast);
    }
    {
        SCOPED_TRACE("another host's probe for our name");
        ResponseList list;
        a->ProcessQuestions(2, PeerProbe(kInst, 9000, "otherhost.local"), list);
        ASSERT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0]->_replyMode, ReplyMode::Unicast) << "the probe asked for a unicast reply";
        EXPECT_EQ(a->State(), Announced) << "answering a probe changes nothing";
        auto multicastProbe = PeerProbe(kInst, 9000, "otherhost.local");
        multicastProbe->GetRecord(Questions, 0)->SetCacheFlush(false);  // clears the unicast-response bit
        list.clear();
        a->ProcessQuestions(2, multicastProbe, list);
        ASSERT_EQ(list.size(), 1u);
        // A probe has its own mode, unlike the plain query above. RFC 6762 section 6 exempts
        // answers to probes from the one-second limit on repeating a multicast record, so that a
        // name can be defended in time.
        EXPECT_EQ(list[0]->_replyMode, ReplyMode::ProbeReply);
    }
    {
        SCOPED_TRACE("two questions, one of them not ours");
        auto q = query(0, "198.18.0.2", 5353, false);
        q->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname("other._http._tcp.local"), dnstype::SRV,
                                                              dnsclass::IN, false));
        q->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname("myhost.local"), dnstype::A, dnsclass::IN, false));
        ResponseList list;
        a->ProcessQuestions(2, q, list);
        // One response is built for each question that has an answer. The question for the other
        // service adds nothing, so the host address is the second entry.
        ASSERT_EQ(list.size(), 2u);
        EXPECT_EQ(Describe(*list[1], Answers), std::vector<std::string>{"A myhost.local."});
    }
    {
        SCOPED_TRACE("a query without an IP source");
        auto q = query(0, "198.18.0.2", 5353, false);
        q->_source.reset();
        ResponseList list;
        // Without a source there is no port to tell a legacy resolver from an mDNS peer, so no
        // reply mode can be chosen.
        EXPECT_THROW(a->ProcessQuestions(2, q, list), std::runtime_error);
    }
}

// An SRV question for our instance from a peer on port 5353, as the receive loop hands it on.
std::shared_ptr<DnsMessage> SrvQuestion() {
    auto q = std::make_shared<DnsQueryMessage>();
    q->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname(kInst), dnstype::SRV, dnsclass::IN, false));
    q->_source = Source("198.18.0.2", 5353);
    return q;
}

// Regression: every added address restarted the claim (probes after a one-second wait, each
// further change restarting it) and nothing was answered meanwhile, so a host whose address
// kept changing stayed silent.
TEST_F(AnnouncerTest, AddressChangesOfAServedInterfaceLeaveTheClaimAndTheAnswersAlone) {
    _env->indices = {2};
    const auto a = Claimed();
    for (int i = 0; i < 20; ++i) {
        // Additions and removals alternate, one per second for 20 s, and a question is asked after
        // every half second. The name is already held on interface 2, so none of these changes may
        // cause a new probe.
        a->OnInterfaceChange(i % 2 == 0, 2, AF_INET);
        for (int j = 0; j < 2; ++j) {
            _env->RunFor(500);
            ResponseList answers;
            a->ProcessQuestions(2, SrvQuestion(), answers);
            EXPECT_EQ(answers.size(), 1u) << "question " << i << "." << j;
        }
    }
    EXPECT_EQ(a->State(), Announced);
    EXPECT_TRUE(_env->sent.empty()) << "no probe: the name is this host's already";
    EXPECT_EQ(DeliveredStates(), std::vector<NotificationState>{Added});
}

TEST_F(AnnouncerTest, AGainedInterfaceIsClaimedWhileTheHeldOneKeepsAnswering) {
    _env->indices = {2};
    const auto a = Claimed();
    EXPECT_TRUE(a->HoldsNameOn(2));
    const ptime changed = _clock.Now();

    // Interface 3 comes, in a burst of changes; the claim starts when the burst has settled.
    _env->indices = {2, 3};
    a->OnInterfaceChange(true, 3, AF_INET);
    _env->RunFor(200);
    a->OnInterfaceChange(true, 3, AF_INET6);
    // The second change starts the quiet time anew, so the claim is due kQuietMs after it. This
    // stops 1 ms before the earliest moment the scheduler's tolerance allows; the RunFor below
    // passes the latest one.
    _env->RunFor(changesettle::kQuietMs - taskscheduler::kToleranceMs - 1);
    EXPECT_TRUE(_env->sent.empty());
    _env->RunFor(2 * taskscheduler::kToleranceMs);
    ASSERT_EQ(Probes().size(), 1u);
    EXPECT_NEAR((Probes()[0].at - changed).total_milliseconds(), 200 + changesettle::kQuietMs,
                taskscheduler::kToleranceMs);

    // While probing: answered where the name is held, tie-broken where it is not.
    ResponseList answers;
    a->ProcessQuestions(2, SrvQuestion(), answers);
    EXPECT_EQ(answers.size(), 1u);
    answers.clear();
    // The name is not yet held on interface 3, so the question gets no answer there, while
    // interface 2 goes on answering throughout.
    a->ProcessQuestions(3, SrvQuestion(), answers);
    EXPECT_TRUE(answers.empty());
    EXPECT_FALSE(a->HoldsNameOn(3));

    // Counted from the first probe, 750 ms cover the probes at 250 and 500 and the announcement.
    // It goes out on both interfaces, including the one that held the name already.
    _env->RunFor(750);
    EXPECT_EQ(Probes().size(), 3u);
    ASSERT_EQ(Responses().size(), 2u) << "an announcement per interface";
    EXPECT_TRUE(a->HoldsNameOn(3));
    // The name was never lost: no Removed, no second Added.
    EXPECT_EQ(DeliveredStates(), std::vector<NotificationState>{Added});
}

TEST_F(AnnouncerTest, ChangesThatNeverStopDelayTheClaimOfAGainedInterfaceAtMostTwoSeconds) {
    _env->indices = {2};
    const auto a = Claimed();
    const ptime first = _clock.Now();
    _env->indices = {2, 3};
    a->OnInterfaceChange(true, 3, AF_INET);
    for (int i = 0; i < 10; ++i) {
        _env->RunFor(300);
        // A change every 300 ms keeps the quiet time from running out, and changes of an interface
        // already held count as well. So only the cap on the whole delay, measured from the first
        // change, lets the claim start.
        a->OnInterfaceChange(i % 2 == 1, 2, AF_INET);  // another interface's address churns
    }
    ASSERT_FALSE(Probes().empty());
    EXPECT_NEAR((Probes()[0].at - first).total_milliseconds(), changesettle::kLongestDelayMs,
                taskscheduler::kToleranceMs);
}

TEST_F(AnnouncerTest, AConflictOnAGainedInterfaceSaysGoodbyeWhereTheOldNameWasHeld) {
    _env->indices = {2};
    const auto a = Claimed();
    _env->indices = {2, 3};
    a->OnInterfaceChange(true, 3, AF_INET);
    _env->RunFor(changesettle::kQuietMs + 10);  // the first probe of the new claim is out
    _env->sent.clear();
    CacheReports(kInst);  // another host on interface 3 owns the name
    // The next probe step handles the conflict. It withdraws the old name on interface 2 and
    // probes the new one, which is not held anywhere yet, so interface 2 has lost its claim as
    // well.
    _env->RunFor(250);
    ASSERT_FALSE(Responses().empty());
    const auto goodbye = Responses()[0];
    EXPECT_EQ(goodbye.ifindex, 2u) << "only where the name was announced";
    EXPECT_EQ(Describe(*goodbye.message, Answers), std::vector<std::string>{"PTR _zel-qa._tcp.local.>" + std::string(kInst)});
    EXPECT_EQ(std::dynamic_pointer_cast<dnsresrecord>(goodbye.message->GetRecord(Answers, 0))->Ttl(), 0u);
    EXPECT_EQ(a->InstanceLabel(), "Printer [2]");
    EXPECT_FALSE(a->HoldsNameOn(2));
    EXPECT_EQ(DeliveredStates(), (std::vector<NotificationState>{Added, Removed}));
}

TEST_F(AnnouncerTest, ASuspendedAnnouncerOnlyCapturesOnAGainedInterface) {
    const auto a = Claimed();
    a->Suspend();
    _env->RunFor(10);
    ASSERT_EQ(a->State(), Suspended);
    // Drops the goodbye of the suspension, so that anything found in sent later was caused by the
    // new interface.
    _env->sent.clear();
    _env->indices = {2, 3};
    a->OnInterfaceChange(true, 3, AF_INET);
    // Five seconds are longer than the two-second cap on settling, so the change has been handled
    // by now: the interface is captured, but nothing is sent until Resume.
    _env->RunFor(5000);
    EXPECT_EQ(a->State(), Suspended);
    EXPECT_TRUE(_env->sent.empty());
    EXPECT_EQ(a->CapturedIfIndices(), (std::vector<uint32_t>{2, 3}));
    a->Resume();
    _env->RunFor(10);
    EXPECT_EQ(Probes().size(), 1u) << "the resumption claims again";
}

TEST(AnnouncerRules, LabelTruncationKeepsUtf8Whole) {
    struct Case {
        std::string label;
        size_t limit;
        std::string expected;
    };
    const std::string s62(62, 'a');
    const std::string e = "\xC3\xA9";          // two bytes
    const std::string euro = "\xE2\x82\xAC";   // three bytes
    // A cut must not leave part of a character. With 62 letters and a two-byte character the limit
    // of 63 falls inside it, so 62 bytes remain; with 61 letters the character ends exactly at 63
    // and only the z goes. A three-byte character after 61 letters would end at 64 and is dropped
    // whole.
    const std::vector<Case> cases = {
        {std::string(70, 'x'), 63, std::string(63, 'x')},
        {std::string(63, 'x'), 63, std::string(63, 'x')},
        {s62 + e, 63, s62},                        // bytes 63 and 64 are one character
        {std::string(61, 'a') + e + "z", 63, std::string(61, 'a') + e},
        {s62 + euro, 63, s62},                     // cut after the lead byte
        {std::string(61, 'a') + euro, 63, std::string(61, 'a')},  // cut inside the continuation bytes
        {std::string(63, 'x'), 59, std::string(59, 'x')},
    };
    for (const auto& c : cases) EXPECT_EQ(announcer::TruncateUtf8(c.label, c.limit), c.expected) << c.label.size();
}

TEST(AnnouncerRules, EffectiveLabelDefaultsEmptyAndDot) {
    auto defaultLabel = [] { return std::string("Office PC"); };
    EXPECT_EQ(announcer::EffectiveLabel("", defaultLabel), "Office PC");
    EXPECT_EQ(announcer::EffectiveLabel(".", defaultLabel), "Office PC");
    // Only the empty label and the single dot ask for the default name; two dots are a label like
    // any other.
    EXPECT_EQ(announcer::EffectiveLabel("..", defaultLabel), "..");
    EXPECT_EQ(announcer::EffectiveLabel(std::string(70, 'q'), defaultLabel), std::string(63, 'q'));
}

TEST_F(AnnouncerTest, FirstRenameOfLongLabelStaysWithin63Bytes) {
    const auto a = Make(0, std::string(63, 'L'));
    a->Start();
    _env->RunFor(100);
    CacheReports(a->InstanceName().ToString());
    _env->RunFor(200);
    // The suffix of four bytes needs room: 63 - 4 = 59 letters are kept, and the result has
    // exactly 63 bytes, the limit for a DNS label.
    EXPECT_EQ(a->InstanceLabel(), std::string(59, 'L') + " [2]");
}

TEST_F(AnnouncerTest, SubtypesBecomeSubNamesAtMostFifteen) {
    const auto a = Make(0, "Printer", "_zel-qa._tcp,_a,_b");
    EXPECT_EQ(a->ServiceType(), "_zel-qa._tcp");
    EXPECT_EQ(a->Subtypes(), (std::vector<std::string>{"_a", "_b"}));
    const auto set = a->RecordSet();
    ASSERT_EQ(set->Subtypes().size(), 2u);
    EXPECT_EQ(set->Subtypes()[0].ToString(), "_a._sub._zel-qa._tcp.local.");
    EXPECT_EQ(set->Subtypes()[1].ToString(), "_b._sub._zel-qa._tcp.local.");

    // The first part of the list is the service type and the rest are subtypes. Of the twenty
    // given here the first limit of fifteen applies, and the others are left out without an error.
    std::string many = "_zel-qa._tcp";
    for (int i = 0; i < 20; ++i) many += ",s" + std::to_string(i);
    EXPECT_EQ(Make(0, "Printer", many)->Subtypes().size(), 15u);
}

// The subtype name spelling was taken apart by a search for the type alone: the instance was
// advertised without its subtype.
TEST_F(AnnouncerTest, TheSubtypeNameSpellingAdvertisesTheSubtype) {
    const auto a = Make(0, "Printer", "_printer._sub._http._tcp");
    EXPECT_EQ(a->ServiceType(), "_http._tcp");
    EXPECT_EQ(a->Subtypes(), (std::vector<std::string>{"_printer"}));
    ASSERT_EQ(a->RecordSet()->Subtypes().size(), 1u);
    EXPECT_EQ(a->RecordSet()->Subtypes()[0].ToString(), "_printer._sub._http._tcp.local.");
    // A type without a _sub label must come through unchanged.
    EXPECT_EQ(Make(0, "Printer", "_spotify-connect._tcp")->ServiceType(), "_spotify-connect._tcp");
}

TEST(AnnouncerRules, HandleDependsOnEveryIdentifyingValue) {
    // Only the address of this variable matters: it is a context pointer that differs from null.
    int context = 0;
    const uint64_t base = announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "", 8080, &RecordingCallback, nullptr);
    // The handle is worked out from the values alone, so the same registration gives the same
    // handle each time.
    EXPECT_EQ(base, announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "", 8080, &RecordingCallback, nullptr));
    const std::vector<uint64_t> others = {
        announcer::ComputeHandle(1, "Printer", "_zel-qa._tcp", "", 8080, &RecordingCallback, nullptr),
        announcer::ComputeHandle(0, "Printer2", "_zel-qa._tcp", "", 8080, &RecordingCallback, nullptr),
        announcer::ComputeHandle(0, "Printer", "_zel-qb._tcp", "", 8080, &RecordingCallback, nullptr),
        announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "local", 8080, &RecordingCallback, nullptr),
        announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "", 8081, &RecordingCallback, nullptr),
        announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "", 8080, nullptr, nullptr),
        announcer::ComputeHandle(0, "Printer", "_zel-qa._tcp", "", 8080, &RecordingCallback, &context),
    };
    for (const uint64_t h : others) EXPECT_NE(h, base);
}

TEST(AnnouncerRules, CompareRdataIsUnsignedBytewise) {
    const dnsname n("x.local");
    auto srv = [&](uint16_t port, const char* target) {
        // With htons the port lies in the rdata high byte first, so comparing bytes gives the same
        // order as comparing port numbers.
        return dnssrv(n, dnsclass::IN, true, 120, 0, 0, htons(port), dnsname(target));
    };
    EXPECT_EQ(announcer::CompareRdata(srv(8080, "a.local"), srv(8080, "a.local")), 0);
    EXPECT_EQ(announcer::CompareRdata(srv(80, "a.local"), srv(8080, "a.local")), -1);
    EXPECT_EQ(announcer::CompareRdata(srv(0x00FF, "a.local"), srv(0x0100, "a.local")), -1);  // 0x00 < 0x01 first
    EXPECT_EQ(announcer::CompareRdata(srv(0x8000, "a.local"), srv(0x7FFF, "a.local")), 1);   // unsigned bytes
    EXPECT_EQ(announcer::CompareRdata(srv(1, "ab.local"), srv(1, "a.local")), 1);
    // A prefix is the smaller.
    const dnstxt shortTxt(n, dnsclass::IN, true, 1, std::string("\x01" "a", 2));
    const dnstxt longTxt(n, dnsclass::IN, true, 1, std::string("\x01" "a" "\x01" "b", 4));
    // The short data is the first two bytes of the long one. All common bytes are equal, so the
    // length decides, in both directions.
    EXPECT_EQ(announcer::CompareRdata(shortTxt, longTxt), -1);
    EXPECT_EQ(announcer::CompareRdata(longTxt, shortTxt), 1);
}

}  // namespace
}  // namespace tmdns::testing
