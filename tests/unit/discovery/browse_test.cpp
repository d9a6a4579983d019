// Browse and query notifications reach the service tables through one queue and one worker:
// the engine's event thread never waits, they are applied in the engine's order, and 500
// instances appearing at once do not make 500 threads.
#include "discovery/bonjourbrowse.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/hostnotifier.h"
#include "discovery/bonjourservicehelper.h"
#include "fake_queries.h"
#include "platform/debug_output.h"
#include "platform/thread_name.h"
#include "txt_bytes.h"

using namespace discovery;

namespace {

int ThreadCount() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d)) count += e->d_name[0] != '.' ? 1 : 0;
        closedir(d);
    }
    return count;
}

template <typename F>
bool WaitFor(F done) {
    for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return done();
}

std::atomic<int> g_hostCalls{0};
std::atomic<int> g_maxThreads{0};
void CountCall(uint32_t code, void*) {
    ++g_hostCalls;
    g_maxThreads = std::max(g_maxThreads.load(), ThreadCount());
}

void RaiseToHost(const ServiceEvent*, void* context) {
    api::Notify(*static_cast<std::shared_ptr<api::HostCallbacks>*>(context));
}

TEST(Browse, FiveHundredInstancesAtOnceUseOneWorkerAndEveryChangeReachesTheHost) {
    FakeQueries::Instance().Clear();
    auto host = std::make_shared<api::HostCallbacks>();
    host->Register({&CountCall, nullptr});
    BonjourServiceHelper tables;
    tables.SetCallback(&RaiseToHost, &host);
    BonjourBrowse browse(&tables, "");
    ASSERT_NE(browse.handle(), 0u);
    ASSERT_TRUE(WaitFor([] { return g_hostCalls.load() == 1; }));  // the UPDATE of SetCallback

    const int before = ThreadCount();
    for (int i = 0; i < 500; ++i)
        BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Added, 2, ("peer " + std::to_string(i)).c_str(),
                                      kServiceType, "local", &browse);
    ASSERT_TRUE(WaitFor([&] { return tables.LeafCount() == 500; }));
    EXPECT_LE(ThreadCount(), before + 2);  // the tables' worker and the host notifier
    EXPECT_LE(g_maxThreads.load(), before + 2);
    // Deliveries of one burst are merged, but one starts after the last change.
    const int calls = g_hostCalls.load();
    EXPECT_GE(calls, 2);
    BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Removed, 2, "peer 0", kServiceType, "local",
                                  &browse);
    EXPECT_TRUE(WaitFor([&] { return tables.LeafCount() == 499 && g_hostCalls.load() > calls; }));

    // Notifications with a failure status, and texts too long to queue, are dropped.
    BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Failure, Added, 2, "bad", kServiceType, "local", &browse);
    BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Added, 2, std::string(128, 'x').c_str(),
                                  kServiceType, "local", &browse);
    BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Added, 2, "good", kServiceType, "local", &browse);
    ASSERT_TRUE(WaitFor([&] { return FakeQueries::Instance().Running("good._zel-qa._tcp.local.", 16).size() == 1; }));
    EXPECT_EQ(tables.LeafCount(), 500u);  // 499 and "good"
    browse.StopBrowse();  // the worker is joined, then the tables are reset
    EXPECT_EQ(tables.LeafCount(), 0u);
    EXPECT_TRUE(FakeQueries::Instance().Running("peer 1._zel-qa._tcp.local.", 16).empty());
    host->Close();
}

// The events the tables raise, with the name of the thread that raised them.
struct RaisedEvents {
    std::mutex lock;
    std::vector<uint32_t> kinds;
    std::vector<std::string> threads;
    static void Record(const ServiceEvent* e, void* context) {
        auto* self = static_cast<RaisedEvents*>(context);
        std::lock_guard<std::mutex> hold(self->lock);
        self->kinds.push_back(e->kind);
        self->threads.push_back(platform::CurrentThreadName());
    }
    size_t Count() {
        std::lock_guard<std::mutex> hold(lock);
        return kinds.size();
    }
};

// Regression: browse notifications went through the browse's worker and TXT answers through
// a process-wide thread of their own, so an instance's TXT record could be applied before the
// instance was added, or after it was removed, and never reach the host.
TEST(DiscoveryQueue, BrowseAndRecordNotificationsApplyInEngineOrderAndTheEventThreadNeverWaits) {
    FakeQueries::Instance().Clear();
    BonjourServiceHelper tables;
    RaisedEvents events;
    tables.SetCallback(&RaisedEvents::Record, &events);  // one UPDATE, on this thread
    BonjourBrowse browse(&tables, "");
    const std::vector<uint8_t> txt = TxtBytes({"G=guid-1", "AN=Peer", "MI1=02:4C:00:00:00:01&198.18.0.2"});
    // The engine's event thread reports the instance, its TXT record (for the tables' first
    // resolver, id 1) and its removal, while the host's thread holds the tables' lock.
    tables.EnterCriticalSection();
    auto engine = std::async(std::launch::async, [&] {
        BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Added, 2, "peer", kServiceType, "local", &browse);
        QueryNotificationCallback(1, TMDNS_Success, Added, 2, "peer._zel-qa._tcp.local.", 16, 1, 4500,
                                  static_cast<uint16_t>(txt.size()), txt.data(), reinterpret_cast<void*>(uintptr_t{1}));
        BonjourBrowse::MyBrowseNotify(browse.handle(), TMDNS_Success, Removed, 2, "peer", kServiceType, "local",
                                      &browse);
    });
    const bool returned = engine.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
    tables.LeaveCriticalSection();
    EXPECT_TRUE(returned) << "the event thread waited for the tables' lock";
    ASSERT_TRUE(WaitFor([&] { return events.Count() == 4; }));
    EXPECT_EQ(tables.LeafCount(), 0u);
    // Read with the tables' lock released: the tables take the events' lock under theirs.
    std::lock_guard<std::mutex> hold(events.lock);
    EXPECT_EQ(events.kinds, (std::vector<uint32_t>{BONJOUR_EVENT_UPDATE_SERVICE, BONJOUR_EVENT_ADD_SERVICE,
                                                    BONJOUR_EVENT_UPDATE_SERVICE, BONJOUR_EVENT_REMOVE_SERVICE}));
    EXPECT_EQ(std::vector<std::string>(events.threads.begin() + 1, events.threads.end()),
              std::vector<std::string>(3, "dovex-discovery"));
}

// Regression: a refused TmdnsStartBrowse left only the absence of "TmdnsStartBrowse Succeed!!".
TEST(Browse, ARefusedStartIsLoggedByItsStatus) {
    platform::DebugOutputCapture capture;
    FakeQueries::Instance().Clear();
    FakeQueries::Instance().startRefusal = TMDNS_UnknownInterface;
    BonjourServiceHelper tables;
    BonjourBrowse browse(&tables, "");
    EXPECT_EQ(browse.handle(), 0u);
    const std::vector<std::string> texts = capture.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [](const std::string& t) {
        return t.find("TmdnsStartBrowse failed: TMDNS_UnknownInterface") != std::string::npos;
    }));
    FakeQueries::Instance().Clear();
}

}  // namespace
