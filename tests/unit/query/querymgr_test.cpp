// The query manager through the Tmdns stop functions and the core's power transitions, on a
// fake querier environment: handles, suspension and resumption, and a stop from inside a
// callback.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "engine/api/tmdns.h"
#include "engine/core/mdnscore.h"
#include "engine/query/querymgr.h"
#include "engine/sched/callbackmgr.h"
#include "fakeenv.h"

namespace tmdns::testing {
namespace {

constexpr const char* kType = "_http._tcp.local";

std::vector<NotificationState> g_states;
void OnBrowse(uint64_t, TMDNS_Status, NotificationState state, uint32_t, const char*, const char*, const char*, void*) {
    g_states.push_back(state);
}
void OnQuery(uint64_t, TMDNS_Status, NotificationState state, uint32_t, const char*, uint16_t, uint16_t, uint32_t,
             uint16_t, const void*, void*) {
    g_states.push_back(state);
}

class QueryMgrTest : public ::testing::Test {
protected:
    void SetUp() override {
        g_states.clear();
        SetQuerierEnvironmentForTesting(_env);
    }
    void TearDown() override {
        for (const auto& q : querymgr::Snapshot()) querymgr::Stop(q->GetHandle());
        SetQuerierEnvironmentForTesting(nullptr);
        _env->queued.clear();
    }
    uint64_t StartBrowse() {
        uint64_t handle = 0;
        EXPECT_EQ(querymgr::StartBrowse(&handle, 0, "_http._tcp", "", "local", &OnBrowse, nullptr), TMDNS_Success);
        return handle;
    }

    testsupport::FakeClock _clock;
    std::shared_ptr<FakeQuerierEnv> _env = std::make_shared<FakeQuerierEnv>(_clock);
};

TEST_F(QueryMgrTest, OneStopServesBothKindsAndAStoppedHandleIsUnknown) {
    const uint64_t browse = StartBrowse();
    uint64_t query = 0;
    const dnsname host("myhost.local");
    ASSERT_EQ(querymgr::StartQuery(&query, 0, host, SplitQueryName(host), dnstype::A, dnsclass::IN, &OnQuery, nullptr),
              TMDNS_Success);
    EXPECT_NE(browse, query);
    EXPECT_EQ(querymgr::Snapshot().size(), 2u);
    EXPECT_EQ(TmdnsStopBrowse(query), TMDNS_Success);
    EXPECT_EQ(TmdnsStopQuery(query), TMDNS_UnknownHandle);
    EXPECT_EQ(TmdnsStopQuery(browse), TMDNS_Success);
    EXPECT_EQ(TmdnsStopBrowse(browse), TMDNS_UnknownHandle);
    EXPECT_TRUE(querymgr::Snapshot().empty());
}

// Stops find their querier by handle: the list keeps the others in start order, and each
// stopped handle is unknown afterwards.
TEST_F(QueryMgrTest, StopsInAnyOrderLeaveTheOthersInStartOrder) {
    std::vector<uint64_t> handles;
    for (int i = 0; i < 300; ++i) {
        uint64_t handle = 0;
        const dnsname name("peer" + std::to_string(i) + "._zel-qa._tcp.local");
        ASSERT_EQ(querymgr::StartQuery(&handle, 0, name, SplitQueryName(name), dnstype::TXT, dnsclass::IN, &OnQuery,
                                       nullptr),
                  TMDNS_Success);
        handles.push_back(handle);
    }
    std::vector<uint64_t> left;
    for (int i = 299; i >= 1; i -= 2) EXPECT_EQ(TmdnsStopQuery(handles[i]), TMDNS_Success);
    for (int i = 0; i < 300; ++i)
        if (i % 2 == 0) left.push_back(handles[i]);
    std::vector<uint64_t> listed;
    for (const auto& q : querymgr::Snapshot()) listed.push_back(q->GetHandle());
    EXPECT_EQ(listed, left);
    EXPECT_EQ(TmdnsStopQuery(handles[1]), TMDNS_UnknownHandle);
    EXPECT_EQ(TmdnsStopQuery(handles[0]), TMDNS_Success);
}

TEST_F(QueryMgrTest, SuspendReportsRemovedOnceAndResumeAsksAfresh) {
    StartBrowse();
    StartBrowse();
    _env->RunFor(20);
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    const size_t asked = _env->sent.size();

    mdnscore::Suspend();
    mdnscore::Suspend();  // a second suspension changes nothing
    EXPECT_EQ(_env->waits, 1) << "one delivery wait for all queriers";
    EXPECT_EQ(querymgr::Snapshot().size(), 2u) << "suspended queriers stay registered";
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
    _env->RunFor(100000);
    EXPECT_EQ(_env->sent.size(), asked) << "a suspended engine asks nothing";

    mdnscore::Resume();
    mdnscore::Resume();  // without a suspension: nothing
    _env->RunFor(20);
    EXPECT_EQ(_env->sent.size(), asked + 2) << "each querier asks once on resumption";
    EXPECT_TRUE(_env->Interested(2, kType, dnstype::PTR));
    _env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    _env->DeliverCallbacks();
    // Each browse: Added, Removed at the suspension, Added again once the instance answers.
    EXPECT_EQ(g_states, (std::vector<NotificationState>{Added, Added, Removed, Removed, Added, Added}));
    EXPECT_FALSE(mdnscore::IsSuspended());
}

// The engine's teardown stops the queriers for good: their callers may free their contexts
// once the engine is down, so a later power cycle of a new engine run must not start them.
TEST_F(QueryMgrTest, QueriersStoppedByTheTeardownAreNotStartedByALaterResume) {
    const uint64_t old = StartBrowse();
    _env->RunFor(20);
    querymgr::Shutdown();
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
    const size_t asked = _env->sent.size();

    mdnscore::Suspend();
    mdnscore::Resume();
    _env->RunFor(20);
    EXPECT_EQ(_env->sent.size(), asked) << "the old browse asks nothing";
    EXPECT_FALSE(_env->Interested(2, kType, dnstype::PTR));
    EXPECT_EQ(TmdnsStopBrowse(old), TMDNS_Success) << "its handle still stops it";

    StartBrowse();
    mdnscore::Suspend();
    mdnscore::Resume();
    _env->RunFor(20);
    EXPECT_TRUE(_env->Interested(2, kType, dnstype::PTR)) << "a browse of the new run resumes";
}

// The real callback loop: a callback that stops its own browse waits out the delivery limit,
// because the loop cannot deliver the stop's marker while it runs that callback.
class RealCallbacksEnv : public FakeQuerierEnv {
public:
    using FakeQuerierEnv::FakeQuerierEnv;
    void Enqueue(CallbackPtr callback) override { callbackmgr::Enqueue(std::move(callback)); }
    void WaitForQueuedCallbacks() override { callbackmgr::WaitForQueuedCallbacks(); }
};

std::atomic<uint64_t> g_handle{0};
std::atomic<int64_t> g_stopMs{-1};
std::atomic<TMDNS_Status> g_stopStatus{TMDNS_Failure};

void StopFromCallback(uint64_t handle, TMDNS_Status, NotificationState state, uint32_t, const char*, const char*,
                      const char*, void*) {
    if (state != Added) return;
    const auto start = std::chrono::steady_clock::now();
    g_stopStatus = TmdnsStopBrowse(handle);
    g_stopMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

TEST(QueryMgrCallbacks, AStopFromInsideACallbackReturnsAfterTheTwoSecondLimit) {
    testsupport::FakeClock clock;
    auto env = std::make_shared<RealCallbacksEnv>(clock);
    SetQuerierEnvironmentForTesting(env);
    uint64_t handle = 0;
    ASSERT_EQ(querymgr::StartBrowse(&handle, 0, "_http._tcp", "", "local", &StopFromCallback, nullptr), TMDNS_Success);
    g_handle = handle;
    std::thread events([] { callbackmgr::Run(); });
    env->Report(2, CacheEvent_Added, Ptr(kType, "One"));
    // This thread is the fake engine thread: it runs the stop's work when the callback asks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (g_stopMs.load() < 0 && std::chrono::steady_clock::now() < deadline) {
        env->Scheduler().RunDueTasks();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    callbackmgr::Shutdown();
    events.join();
    SetQuerierEnvironmentForTesting(nullptr);
    EXPECT_EQ(g_stopStatus.load(), TMDNS_Success);
    EXPECT_GE(g_stopMs.load(), 1900);
    EXPECT_LT(g_stopMs.load(), 10000);
    EXPECT_TRUE(querymgr::Snapshot().empty());
}

}  // namespace
}  // namespace tmdns::testing
