/*
 * Tests the announcer manager end to end against a fake clock and a fake environment that records
 * each message sent. A test registers services through the manager, moves time on with RunFor,
 * then checks the sent messages, the queued client notifications or the trace lines. The manager
 * is reached through free functions and its registrations outlive a test body, so the fixture must
 * install the environment before the first call and empty the manager afterwards. Callbacks reach
 * the notification list only when a test calls DeliverCallbacks.
 */
#include "engine/responder/announcermgr.h"

#include <gtest/gtest.h>

#include "diag/clog.h"
#include "engine/responder/addressannouncer.h"
#include "fakeenv.h"
#include "platform/event_trace.h"
#include "testutil.h"

namespace tmdns::testing {
namespace {

class AnnouncerMgrTest : public ::testing::Test {
protected:
    // The notification list is shared by all tests, so entries left by an earlier one would upset
    // the counts here.
    void SetUp() override {
        SetResponderEnvironmentForTesting(_env);
        Notifications().clear();
    }
    // Order matters: Suspend and Clear still need the environment, so it is uninstalled only after
    // the manager has let go of its announcers.
    void TearDown() override {
        announcermgr::Suspend();
        announcermgr::Clear();
        SetResponderEnvironmentForTesting(nullptr);
        _env->queued.clear();  // queued notifications hold their announcers, which hold the environment
    }
    // Starts on interface 0 with no TXT data. The defaults give the tests one common registration,
    // so each call spells out only what it varies.
    TMDNS_Status Start(uint64_t* handle, const char* name, uint16_t port, const char* type = "_zel-qa._tcp",
                       const char* domain = nullptr) {
        return announcermgr::Start(handle, 0, name, type, domain, port, {}, &RecordingCallback, nullptr);
    }

    // Declared before _env because members are initialized in declaration order and the
    // initializer of _env uses the clock.
    FakeClock _clock;
    std::shared_ptr<FakeEnv> _env = std::make_shared<FakeEnv>(_clock);
};

TEST_F(AnnouncerMgrTest, DuplicateIsRefusedWithTraceLine) {
    uint64_t first = 0, second = 0, third = 0;
    ASSERT_EQ(Start(&first, nullptr, 8080), TMDNS_Success);
    {
        // The inner scope limits the capture to the refused call, so the exact comparison below
        // also proves that it traces one line and no more.
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
        // No name and "." both mean the default label.
        EXPECT_EQ(Start(&second, ".", 8080), TMDNS_AlreadyAdvertised);
        std::vector<std::string> lines;
        for (const auto& e : capture.Events()) lines.push_back(e.text);
        EXPECT_EQ(lines, std::vector<std::string>{"announcermgr::Start: duplicate request detected."});
    }
    // A refused start leaves the caller's handle as it was.
    EXPECT_EQ(second, 0u);
    EXPECT_EQ(Start(&second, nullptr, 8081), TMDNS_Success) << "another port is another advertisement";
    EXPECT_EQ(Start(&third, nullptr, 8080, "_zel-qa._tcp,_sub1"), TMDNS_Success)
        << "a type with subtypes never equals the stored type";
    EXPECT_EQ(Start(&third, "Office PC", 8080, "_zel-qa._tcp", "local"), TMDNS_Success) << "domain text differs";
    // Four of the five starts were accepted: the first, the one on port 8081, the one with a
    // subtype and the one with an explicit domain. The handle in third was overwritten on the way,
    // which does not matter because TearDown clears by manager, not by handle.
    EXPECT_EQ(announcermgr::Snapshot().size(), 4u);
    EXPECT_EQ(announcermgr::Snapshot()[0]->Handle(), first);
}

TEST_F(AnnouncerMgrTest, ArgumentChecks) {
    uint64_t handle = 0;
    EXPECT_EQ(announcermgr::Start(nullptr, 0, "a", "_zel-qa._tcp", nullptr, 1, {}, &RecordingCallback, nullptr),
              TMDNS_NullArgument);
    EXPECT_EQ(announcermgr::Start(&handle, 0, "a", "_zel-qa._tcp", nullptr, 1, {}, nullptr, nullptr), TMDNS_NoCallback);
    EXPECT_TRUE(announcermgr::Snapshot().empty());
}

TEST_F(AnnouncerMgrTest, StopTwiceAndUnknownHandles) {
    uint64_t handle = 0;
    ASSERT_EQ(Start(&handle, "Printer", 8080), TMDNS_Success);
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    EXPECT_EQ(announcermgr::Stop(handle), TMDNS_Success);
    EXPECT_EQ(_env->sent.size(), before + 1) << "the goodbye is out before Stop returns";
    EXPECT_EQ(announcermgr::Stop(handle), TMDNS_UnknownHandle);
    EXPECT_EQ(announcermgr::UpdateTextRecord(handle, {}), TMDNS_UnknownHandle);
    // Neither the second Stop nor the refused update sent anything: the goodbye goes out once.
    EXPECT_EQ(_env->sent.size(), before + 1);
    _env->DeliverCallbacks();
    // Callbacks are queued rather than run inside Stop. The two are the one from the successful
    // claim and then the removal; the failed calls add none.
    ASSERT_EQ(Notifications().size(), 2u);
    EXPECT_EQ(Notifications()[1].state, Removed);
}

TEST_F(AnnouncerMgrTest, MalformedTxtUpdateIsRefused) {
    uint64_t handle = 0;
    ASSERT_EQ(Start(&handle, "Printer", 8080), TMDNS_Success);
    auto bad = std::make_shared<dnstxt::Strings>();
    // The length byte promises nine characters but only five follow, so the item runs past the end
    // of the data.
    bad->push_back(std::make_shared<std::string>("\x09" "short"));
    EXPECT_EQ(announcermgr::UpdateTextRecord(handle, bad), TMDNS_BadParameter);
    // Empty data is valid, and its success shows that the refused update left the registration
    // usable.
    EXPECT_EQ(announcermgr::UpdateTextRecord(handle, {}), TMDNS_Success);
}

TEST_F(AnnouncerMgrTest, UnknownInterfaceAndTxtTooLargeForADatagramAreRefused) {
    uint64_t handle = 0;
    EXPECT_EQ(announcermgr::Start(&handle, 999, "Printer", "_zel-qa._tcp", nullptr, 1, {}, &RecordingCallback, nullptr),
              TMDNS_UnknownInterface);
    EXPECT_EQ(announcermgr::Start(&handle, 2, "Printer", "_zel-qa._tcp", nullptr, 1, {}, &RecordingCallback, nullptr),
              TMDNS_Success);
    // The limit depends on the service type's name, so it is computed for the very type registered
    // above.
    const size_t limit = dnsrrset::MaxTxtWireSize(dnsname("_zel-qa._tcp.local"));
    auto sized = [](size_t size) {  // items of 1 + 200 bytes, the last one shorter
        std::string wire;
        while (wire.size() < size) {
            // The 1 taken off is the item's own length byte. For size 250 the first item takes 201
            // bytes and the second holds min(200, 250 - 201 - 1) = 48 characters, 49 bytes in all,
            // which lands on 250 exactly. If a single byte is left, the item is empty. The loop
            // condition keeps the subtraction from going below zero.
            const size_t item = std::min<size_t>(200, size - wire.size() - 1);
            wire += static_cast<char>(item) + std::string(item, 'x');
        }
        auto data = std::make_shared<dnstxt::Strings>();
        data->push_back(std::make_shared<std::string>(wire));
        return data;
    };
    // One byte over and then exactly at the limit, to pin the boundary from both sides.
    EXPECT_EQ(announcermgr::UpdateTextRecord(handle, sized(limit + 1)), TMDNS_BadParameter);
    EXPECT_EQ(announcermgr::UpdateTextRecord(handle, sized(limit)), TMDNS_Success);
    uint64_t big = 0;
    EXPECT_EQ(announcermgr::Start(&big, 0, "Big", "_zel-qa._tcp", nullptr, 1, sized(limit + 1), &RecordingCallback,
                                  nullptr),
              TMDNS_BadParameter);
    EXPECT_EQ(announcermgr::Snapshot().size(), 1u) << "nothing registered for a refused start";
}

TEST_F(AnnouncerMgrTest, ResponsesComeInStartOrderAndOneFailingAnnouncerDoesNotSilenceOthers) {
    // Interface 9 is not captured and has no address.
    uint64_t a = 0, b = 0;
    ASSERT_EQ(Start(&a, "First", 1), TMDNS_Success);
    ASSERT_EQ(Start(&b, "Second", 2), TMDNS_Success);
    // Long enough for both claims and their announcements to finish, so that the announcers answer
    // questions.
    _env->RunFor(200000);
    auto query = std::make_shared<DnsQueryMessage>();
    query->AddRecord(Questions, std::make_shared<dnsquestion>(dnsname("_zel-qa._tcp.local"), dnstype::PTR, dnsclass::IN, false));
    query->_source = Source("198.18.0.2", 5353);
    ResponseList list;
    announcermgr::ProcessQuestions(2, query, list);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(Describe(*list[0], Answers)[0], "PTR _zel-qa._tcp.local.>First._zel-qa._tcp.local.");
    EXPECT_EQ(Describe(*list[1], Answers)[0], "PTR _zel-qa._tcp.local.>Second._zel-qa._tcp.local.");

    list.clear();
    {
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
        EXPECT_NO_THROW(announcermgr::ProcessQuestions(9, query, list));
        // One event per announcer: the second was still asked after the first had failed.
        EXPECT_EQ(capture.Events().size(), 2u);
    }
    EXPECT_TRUE(list.empty());
}

TEST_F(AnnouncerMgrTest, TeardownSuspendThenClearSendsEveryGoodbye) {
    _env->indices = {2, 3};
    uint64_t a = 0, b = 0;
    ASSERT_EQ(Start(&a, "First", 1), TMDNS_Success);
    ASSERT_EQ(Start(&b, "Second", 2), TMDNS_Success);
    _env->RunFor(1000);
    const size_t before = _env->sent.size();
    announcermgr::Suspend();
    announcermgr::Clear();  // the steps would find their announcers gone
    EXPECT_TRUE(announcermgr::Snapshot().empty());
    // Two services on two interfaces make four goodbyes, all out before time moves on. They are
    // grouped by service, so index before + 2 is the first one for "Second".
    ASSERT_EQ(_env->sent.size(), before + 4);
    EXPECT_EQ(Describe(*_env->sent[before].message, Answers)[0], "PTR _zel-qa._tcp.local.>First._zel-qa._tcp.local.");
    EXPECT_EQ(Describe(*_env->sent[before + 2].message, Answers)[0], "PTR _zel-qa._tcp.local.>Second._zel-qa._tcp.local.");
    _env->RunFor(1000);
    EXPECT_EQ(_env->sent.size(), before + 4);
    EXPECT_EQ(SuspensionShareCount(), 0);
}

TEST_F(AnnouncerMgrTest, AGainedInterfaceIsClaimedWithoutLosingTheName) {
    uint64_t a = 0;
    ASSERT_EQ(Start(&a, "Printer", 1), TMDNS_Success);
    _env->RunFor(200000);
    const size_t before = _env->sent.size();
    _env->indices = {2, 3};
    announcermgr::OnInterfaceChange(true, 3, AF_INET);
    // One millisecond short of the quiet period nothing may be sent; the next millisecond brings
    // the first probe.
    _env->RunFor(changesettle::kQuietMs - 1);
    EXPECT_EQ(_env->sent.size(), before);
    _env->RunFor(1);
    ASSERT_EQ(_env->sent.size(), before + 1);
    EXPECT_FALSE(_env->sent.back().message->IsResponse()) << "a probe, once the change has settled";
    _env->RunFor(750);
    // The first probe is already counted in before + 1; the 750 ms add two more probes and the
    // announcements on interfaces 2 and 3.
    EXPECT_EQ(_env->sent.size(), before + 3 + 2) << "three probes, then an announcement per interface";
    _env->DeliverCallbacks();
    std::vector<NotificationState> states;
    for (const auto& n : Notifications()) states.push_back(n.state);
    EXPECT_EQ(states, (std::vector<NotificationState>{Added})) << "held on interface 2 all along";
}

// The address records of the responses from the host, in send order: (time, address text).
std::vector<std::pair<int64_t, std::string>> AddressAnnouncements(const FakeEnv& env, const ptime& start) {
    std::vector<std::pair<int64_t, std::string>> out;
    for (const auto& s : env.sent) {
        if (!s.message->IsResponse() || s.message->SectionSize(Answers) == 0) continue;
        const auto* a = dynamic_cast<const dnsa*>(s.message->GetRecord(Answers, 0).get());
        if (a == nullptr) continue;
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, a->GetAddress().data(), text, sizeof text);
        out.emplace_back((s.at - start).total_milliseconds(), text);
    }
    return out;
}

// Regression: an address added once a second kept the host silent (each change restarted a
// claim that answered nothing and never got to announce) and sent no announcement at all.
TEST_F(AnnouncerMgrTest, AChurningAddressIsAnnouncedAgainSettledAndAtMostTenTimesAMinute) {
    uint64_t a = 0;
    ASSERT_EQ(Start(&a, "Printer", 1), TMDNS_Success);
    _env->RunFor(200000);
    _env->sent.clear();
    const ptime start = _clock.Now();
    // Once a second for 20 s a second address comes and goes; the A record names the last
    // address of the interface, so it flips between the two.
    for (int i = 0; i < 20; ++i) {
        const bool added = i % 2 == 0;
        _env->addresses[2].v4 = V4(added ? "198.18.0.200" : "198.18.0.1");
        announcermgr::OnInterfaceChange(added, 2, AF_INET);
        _env->RunFor(1000);
    }
    // Leaves time for the last change to wait out the minimum interval and be repeated.
    _env->RunFor(10000);
    const auto sent = AddressAnnouncements(*_env, start);
    // Six entries are three announcements of two sends each, so the loop below has at least two
    // intervals to check.
    ASSERT_GE(sent.size(), 6u);
    // The first change is announced within the longest settling delay, sent twice a second
    // apart; announcements start at least six seconds apart.
    EXPECT_LE(sent[0].first, changesettle::kLongestDelayMs);
    EXPECT_EQ(sent[0].second, "198.18.0.200");
    EXPECT_EQ(sent[1].first - sent[0].first, addressannouncer::kRepeatMs);
    // Steps through the first sends: i and i + 1 belong to one announcement, and i - 2 begins the
    // one before it.
    for (size_t i = 2; i < sent.size(); i += 2) {
        EXPECT_GE(sent[i].first - sent[i - 2].first, addressannouncer::kMinIntervalMs) << i;
        EXPECT_EQ(sent[i + 1].first - sent[i].first, addressannouncer::kRepeatMs) << i;
    }
    // What is sent is the address of the moment; the last one the address that stayed.
    EXPECT_EQ(sent.back().second, "198.18.0.1");
    EXPECT_LE(sent.back().first, 20000 + addressannouncer::kMinIntervalMs + addressannouncer::kRepeatMs);
    // The claim was never restarted.
    for (const auto& s : _env->sent) EXPECT_TRUE(s.message->IsResponse());
}

TEST_F(AnnouncerMgrTest, AddressesAreAnnouncedOnlyWhereANameIsHeld) {
    uint64_t a = 0;
    ASSERT_EQ(Start(&a, "Printer", 1), TMDNS_Success);
    _env->RunFor(200000);
    _env->sent.clear();
    // Interface 3 is not captured: its address change announces nothing there.
    announcermgr::OnInterfaceChange(true, 3, AF_INET);
    _env->RunFor(5000);
    EXPECT_TRUE(_env->sent.empty());
    // Nor after the engine let go of the announcers.
    announcermgr::OnInterfaceChange(true, 2, AF_INET);
    // Clear comes before the settling delay has run out, so the pending announcement finds no
    // announcer left. The empty list also shows that Clear without a Suspend before it sends no
    // goodbye.
    announcermgr::Clear();
    _env->RunFor(5000);
    EXPECT_TRUE(_env->sent.empty());
}

}  // namespace
}  // namespace tmdns::testing
