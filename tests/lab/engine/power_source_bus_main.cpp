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

#include "platform/power_source.h"

namespace {

using namespace std::chrono_literals;
using platform::PowerEvent;
using platform::PowerSource;

std::string g_address;

// The logind side: Inhibit hands out the write end of a pipe and keeps the read end, so
// the test sees when the client closes its lock (the read end reports EOF).
class FakeLogind {
public:
    FakeLogind() {
        EXPECT_GE(sd_bus_new(&_bus), 0);
        sd_bus_set_address(_bus, g_address.c_str());
        sd_bus_set_bus_client(_bus, 1);
        EXPECT_GE(sd_bus_start(_bus), 0);
        EXPECT_GE(sd_bus_add_object_vtable(_bus, &_slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                           kVtable, this),
                  0);
        EXPECT_GE(sd_bus_request_name(_bus, "org.freedesktop.login1", 0), 0);
        _thread = std::thread([this] { Serve(); });
    }
    ~FakeLogind() {
        _stop = true;
        _thread.join();
        for (int fd : _lockReadEnds) close(fd);
        sd_bus_slot_unref(_slot);
        sd_bus_flush_close_unref(_bus);
    }

    void EmitPrepareForSleep(bool start) {
        std::lock_guard<std::mutex> lock(_mutex);
        sd_bus_emit_signal(_bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                           start ? 1 : 0);
        sd_bus_flush(_bus);
    }

    struct Inhibit {
        std::string what, who, why, mode;
    };
    std::vector<Inhibit> Inhibits() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _inhibits;
    }
    // Locks handed out whose client end is still open.
    int OpenLocks() {
        std::lock_guard<std::mutex> lock(_mutex);
        int open = 0;
        for (int fd : _lockReadEnds) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) == 0) ++open;  // no EOF yet
        }
        return open;
    }

private:
    static int OnInhibit(sd_bus_message* m, void* userdata, sd_bus_error*) {
        auto* self = static_cast<FakeLogind*>(userdata);
        const char *what, *who, *why, *mode;
        if (sd_bus_message_read(m, "ssss", &what, &who, &why, &mode) < 0) return -EINVAL;
        int fds[2];
        if (pipe(fds) != 0) return -errno;
        self->_inhibits.push_back({what, who, why, mode});
        self->_lockReadEnds.push_back(fds[0]);
        const int r = sd_bus_reply_method_return(m, "h", fds[1]);
        close(fds[1]);  // the reply carries its own duplicate
        return r;
    }

    void Serve() {
        while (!_stop) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                while (sd_bus_process(_bus, nullptr) > 0) {
                }
            }
            sd_bus_wait(_bus, 20'000);
        }
    }

    static const sd_bus_vtable kVtable[];
    sd_bus* _bus = nullptr;
    sd_bus_slot* _slot = nullptr;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;  // guards the bus and the lists below
    std::vector<Inhibit> _inhibits;
    std::vector<int> _lockReadEnds;
};

const sd_bus_vtable FakeLogind::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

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
        std::string error;
        _source = PowerSource::Open(
            [this](PowerEvent e) {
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
        _runner = std::thread([this] { _ran = _source->Run(); });
    }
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

    FakeLogind _logind;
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
    EXPECT_EQ(Events()[0].openLocks, 1);  // the machine waited for the handler
    ASSERT_TRUE(Eventually([&] { return _logind.OpenLocks() == 0; }));  // then it may sleep
    EXPECT_FALSE(_source->HoldsInhibitor());

    _logind.EmitPrepareForSleep(false);
    ASSERT_TRUE(Eventually([&] { return Events().size() == 2; }));
    EXPECT_EQ(Events()[1].event, PowerEvent::Resume);
    ASSERT_TRUE(Eventually([&] { return _source->HoldsInhibitor() && _logind.OpenLocks() == 1; }));
    EXPECT_EQ(_logind.Inhibits().size(), 2u);
}

TEST_F(PowerSourceBus, StopEndsRunPromptly) {
    const auto start = std::chrono::steady_clock::now();
    _source->Stop();
    _runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    EXPECT_TRUE(_ran.load());
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (access("/usr/bin/dbus-daemon", X_OK) != 0) {
        std::printf("SKIP: dbus-daemon is not installed\n");
        return 77;
    }
    char dirTemplate[] = "/tmp/tmdns-bus-XXXXXX";
    const char* dir = mkdtemp(dirTemplate);
    if (dir == nullptr) return 1;
    const std::string socketPath = std::string(dir) + "/bus";
    g_address = "unix:path=" + socketPath;
    const pid_t daemon = fork();
    if (daemon == 0) {
        execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
              ("--address=" + g_address).c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(10'000);
    setenv("DBUS_SYSTEM_BUS_ADDRESS", g_address.c_str(), 1);
    const int rc = RUN_ALL_TESTS();
    kill(daemon, SIGTERM);
    waitpid(daemon, nullptr, 0);
    std::filesystem::remove_all(dir);
    return rc;
}
