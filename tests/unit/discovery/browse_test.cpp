// Browse notifications reach the service tables through one worker: the engine's event
// thread never waits, and 500 instances appearing at once do not make 500 threads.
#include "discovery/bonjourbrowse.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "api/hostnotifier.h"
#include "discovery/bonjourservicehelper.h"
#include "fake_queries.h"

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
    EXPECT_LE(ThreadCount(), before + 2);  // the browse worker and the host notifier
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

}  // namespace
