// The platform power source against a private D-Bus daemon (unix socket in a temporary
// directory) on which this test plays systemd-logind: it owns org.freedesktop.login1,
// answers Inhibit with a pipe descriptor and emits PrepareForSleep. Skipped (77) when
// dbus-daemon is not installed.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakelogind.h"
#include "platform/power_source.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;
using platform::PowerSource;
using fakelogind::FakeLogind;

// main fills this in before RUN_ALL_TESTS, because gtest builds each fixture inside that call and
// the fixture's _logind connects to this address while it is being constructed.
std::string g_address;

// Checks about every 10 ms and once more after the limit, so a condition that turns true during
// the last sleep still counts and a limit of zero still gets one check.
template <typename F>
bool Eventually(F condition, std::chrono::milliseconds limit = 5000ms) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(10ms);
    }
    return condition();
}

class PowerSourceBus : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(_logind.Ok());
        std::string error;
        _source = PowerSource::Open(
            [this](PowerEvent e) {
                // _mutex is held while OpenLocks takes the fake's own mutex. Nothing may nest them
                // the other way round: the test bodies release _mutex inside Events() before they
                // call _logind, and OnInhibit, which runs under the fake's mutex, never touches
                // _mutex.
                std::lock_guard<std::mutex> lock(_mutex);
                // What the lock looks like while the suspension work runs.
                _events.push_back({e, _logind.OpenLocks()});
            },
            [this](const std::string& text) {
                std::lock_guard<std::mutex> lock(_mutex);
                _reports.push_back(text);
            },
            error);
        ASSERT_NE(_source, nullptr) << error;
        // Run blocks until Stop is called, so it gets its own thread; its result is kept in _ran
        // for the test that joins.
        _runner = std::thread([this] { _ran = _source->Run(); });
    }
    // gtest also calls this after a failed assertion in SetUp, when there may be no source or no
    // running thread. Stop has to come before the join, which would otherwise wait for Run
    // forever.
    void TearDown() override {
        if (_source) _source->Stop();
        if (_runner.joinable()) _runner.join();
    }
    struct Seen {
        PowerEvent event;
        int openLocks;
    };
    std::vector<Seen> Events() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _events;
    }

    // Declared before _source so that it is destroyed after it: the bus peer is still there while
    // the source goes away.
    FakeLogind _logind{g_address};
    std::unique_ptr<PowerSource> _source;
    std::thread _runner;
    std::atomic<bool> _ran{false};
    std::mutex _mutex;
    std::vector<Seen> _events;
    std::vector<std::string> _reports;
};

TEST_F(PowerSourceBus, HoldsADelayLockWithItsReasonBeforeAnySleepIsAnnounced) {
    ASSERT_TRUE(Eventually([&] { return _source->HoldsInhibitor(); }));
    const auto inhibits = _logind.Inhibits();
    // Exactly one call: the lock is requested once, not again while it is held.
    ASSERT_EQ(inhibits.size(), 1u);
    EXPECT_EQ(inhibits[0].what, "sleep");
    EXPECT_EQ(inhibits[0].why, "Closing network connections.");
    EXPECT_EQ(inhibits[0].mode, "delay");
    EXPECT_EQ(_logind.OpenLocks(), 1);
}

TEST_F(PowerSourceBus, SuspendRunsUnderTheLockWhichIsThenReleasedAndTakenAgainOnResume) {
    ASSERT_TRUE(Eventually([&] { return _source->HoldsInhibitor(); }));
    _logind.EmitPrepareForSleep(true);
    ASSERT_TRUE(Eventually([&] { return Events().size() == 1; }));
    EXPECT_EQ(Events()[0].event, PowerEvent::Suspend);
    // Counted inside the callback, so 1 means that the client's pipe end was still open while the
    // handler ran.
    EXPECT_EQ(Events()[0].openLocks, 1);  // the machine waited for the handler
    ASSERT_TRUE(Eventually([&] { return _logind.OpenLocks() == 0; }));  // then it may sleep
    EXPECT_FALSE(_source->HoldsInhibitor());

    _logind.EmitPrepareForSleep(false);
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1].event, PowerEvent::Resume);
    // Both views are needed: the source says that it holds a lock, and the fake sees an open pipe
    // for it.
    ASSERT_TRUE(Eventually([&] { return _source->HoldsInhibitor() && _logind.OpenLocks() == 1; }));
    // The list only grows, so 2 is the first lock plus the one taken after resume.
    EXPECT_EQ(_logind.Inhibits().size(), 2u);
}

TEST_F(PowerSourceBus, StopEndsRunPromptly) {
    const auto start = std::chrono::steady_clock::now();
    _source->Stop();
    // Joining here makes _ran final before it is read and leaves TearDown nothing to join.
    _runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(_ran.load());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!fakelogind::PrivateBus::Available()) {
        std::printf("SKIP: dbus-daemon is not installed\n");
        return 77;
    }
    // Lives until main returns, so the daemon outlasts every fixture and is stopped by the
    // destructor afterwards.
    fakelogind::PrivateBus bus;
    if (!bus.Start()) return 1;
    g_address = bus.Address();
    return RUN_ALL_TESTS();
}
