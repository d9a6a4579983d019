#pragma once
// A private D-Bus daemon (unix socket in a temporary directory) on which the test plays
// systemd-logind: it owns org.freedesktop.login1, answers Inhibit with a pipe descriptor and
// emits PrepareForSleep. The engine's power source finds it through DBUS_SYSTEM_BUS_ADDRESS.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace fakelogind {

// The daemon, started by Start and stopped by the destructor.
class PrivateBus {
public:
    PrivateBus() = default;
    ~PrivateBus() {
        if (_daemon > 0) {
            kill(_daemon, SIGTERM);
            waitpid(_daemon, nullptr, 0);
        }
        if (!_dir.empty()) std::filesystem::remove_all(_dir);
    }
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;

    static bool Available() { return access("/usr/bin/dbus-daemon", X_OK) == 0; }

    // Starts the daemon and points DBUS_SYSTEM_BUS_ADDRESS at it; false when it did not come up.
    bool Start() {
        char dirTemplate[] = "/tmp/tmdns-bus-XXXXXX";
        const char* dir = mkdtemp(dirTemplate);
        if (dir == nullptr) return false;
        _dir = dir;
        const std::string socketPath = _dir + "/bus";
        _address = "unix:path=" + socketPath;
        _daemon = fork();
        if (_daemon == 0) {
            execl("/usr/bin/dbus-daemon", "dbus-daemon", "--session", "--nofork", "--nopidfile",
                  ("--address=" + _address).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        for (int i = 0; i < 500 && access(socketPath.c_str(), F_OK) != 0; ++i) usleep(10'000);
        setenv("DBUS_SYSTEM_BUS_ADDRESS", _address.c_str(), 1);
        return access(socketPath.c_str(), F_OK) == 0;
    }
    const std::string& Address() const { return _address; }

private:
    std::string _dir;
    std::string _address;
    pid_t _daemon = -1;
};

// The logind side: Inhibit hands out the write end of a pipe and keeps the read end, so
// the test sees when the client closes its lock (the read end reports EOF).
class FakeLogind {
public:
    // Connects to the bus at `address` and takes logind's name; Ok() says whether that worked.
    explicit FakeLogind(const std::string& address) {
        _ok = sd_bus_new(&_bus) >= 0 && sd_bus_set_address(_bus, address.c_str()) >= 0 &&
              sd_bus_set_bus_client(_bus, 1) >= 0 && sd_bus_start(_bus) >= 0 &&
              sd_bus_add_object_vtable(_bus, &_slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                                       kVtable, this) >= 0 &&
              sd_bus_request_name(_bus, "org.freedesktop.login1", 0) >= 0;
        _thread = std::thread([this] { Serve(); });
    }
    bool Ok() const { return _ok; }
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
    bool _ok = false;
    sd_bus* _bus = nullptr;
    sd_bus_slot* _slot = nullptr;
    std::thread _thread;
    std::atomic<bool> _stop{false};
    std::mutex _mutex;  // guards the bus and the lists below
    std::vector<Inhibit> _inhibits;
    std::vector<int> _lockReadEnds;
};

inline const sd_bus_vtable FakeLogind::kVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::OnInhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END,
};

}  // namespace fakelogind
