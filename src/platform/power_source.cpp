/*
 * Ties a sleep delay lock to a poll loop over the system bus. Open sets up the stop eventfd, the
 * signal match and the first lock request; Run then processes the bus, and sd-bus calls the two
 * static callbacks from inside that processing with the Impl pointer as userdata. OnInhibitReply
 * stores the lock's descriptor; OnPrepareForSleep runs the handler and then closes the descriptor,
 * or asks for a new lock after a wake-up. Stop reaches the loop only through an atomic flag and
 * the eventfd.
 */
#include "platform/power_source.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>

namespace platform {

namespace {
constexpr const char* kLogindService = "org.freedesktop.login1";
constexpr const char* kLogindPath = "/org/freedesktop/login1";
constexpr const char* kLogindManager = "org.freedesktop.login1.Manager";

std::string ErrnoText(int negativeErrno) { return std::strerror(-negativeErrno); }

// Has to read the clock sd_bus_get_timeout uses, whose deadlines are absolute CLOCK_MONOTONIC
// microseconds; 2 s and 3,500 ns give 2,000,003.
uint64_t MonotonicNowUs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1'000'000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}
}  // namespace

struct PowerSource::Impl {
    Handler handler;
    ErrorReport report;
    sd_bus* bus = nullptr;
    sd_bus_slot* match = nullptr;
    int stopFd = -1;  // eventfd: Stop writes, Run's poll wakes
    std::atomic<bool> stopRequested{false};
    // Touched only on the thread that runs Run (and by the destructor after it returned);
    // HoldsInhibitor reads it from tests, hence atomic.
    std::atomic<int> inhibitor{-1};
    // True from a sent Inhibit call until its reply, so no second request goes out while one is
    // under way.
    bool inhibitPending = false;

    ~Impl() {
        ReleaseInhibitor();
        if (match != nullptr) sd_bus_slot_unref(match);
        if (bus != nullptr) sd_bus_flush_close_unref(bus);
        if (stopFd >= 0) close(stopFd);
    }

    void Report(const std::string& text) const {
        if (!report) return;
        try {
            report(text);
        } catch (...) {
            // A report must never end the bus thread.
        }
    }

    // Exceptions stop here because the callers are C frames of sd-bus, which must not be unwound;
    // after a throwing suspend handler the lock is still released.
    void CallHandler(PowerEvent event) const {
        if (!handler) return;
        try {
            handler(event);
        } catch (const std::exception& e) {
            Report(std::string("power event handler failed: ") + e.what());
        } catch (...) {
            Report("power event handler failed");
        }
    }

    void ReleaseInhibitor() {
        // The exchange leaves -1 behind, so a repeated call does not close the descriptor twice.
        // Closing it is what gives the lock back to logind.
        const int fd = inhibitor.exchange(-1);
        if (fd >= 0) close(fd);
    }

    // Asks logind for the delay lock; the answer arrives in OnInhibitReply.
    void RequestInhibitor() {
        if (inhibitor.load() >= 0 || inhibitPending) return;
        const int r = sd_bus_call_method_async(bus, nullptr, kLogindService, kLogindPath, kLogindManager, "Inhibit",
                                               &Impl::OnInhibitReply, this, "ssss", kInhibitWhat, kInhibitWho,
                                               kInhibitWhy, kInhibitMode);
        if (r < 0) {
            Report("Inhibit could not be requested: " + ErrnoText(r));
            return;
        }
        inhibitPending = true;
    }

    static int OnInhibitReply(sd_bus_message* reply, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<Impl*>(userdata);
        // Cleared before the checks below, so a refused or unreadable answer does not block the
        // request after the next wake-up.
        self->inhibitPending = false;
        if (sd_bus_message_is_method_error(reply, nullptr)) {
            const sd_bus_error* e = sd_bus_message_get_error(reply);
            self->Report(std::string("Inhibit refused: ") + (e != nullptr && e->message != nullptr ? e->message : "?"));
            return 0;
        }
        int fd = -1;
        const int r = sd_bus_message_read(reply, "h", &fd);
        if (r < 0) {
            self->Report("Inhibit reply unreadable: " + ErrnoText(r));
            return 0;
        }
        // The descriptor belongs to the message; keep a copy of our own.
        const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        // The copy is numbered 3 or higher, which keeps it clear of the standard streams.
        if (own < 0) {
            self->Report("Inhibit descriptor could not be kept: " + std::string(std::strerror(errno)));
            return 0;
        }
        self->ReleaseInhibitor();
        self->inhibitor.store(own);
        return 0;
    }

    static int OnPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
        auto* self = static_cast<Impl*>(userdata);
        // sd-bus writes a D-Bus boolean as an int; a bool here would be too small.
        int start = 0;
        const int r = sd_bus_message_read(message, "b", &start);
        if (r < 0) {
            self->Report("PrepareForSleep unreadable: " + ErrnoText(r));
            return 0;
        }
        if (start != 0) {
            self->CallHandler(PowerEvent::Suspend);
            // The suspension work is done: let the machine sleep.
            self->ReleaseInhibitor();
        } else {
            // Hold the lock again before the next sleep is announced.
            self->RequestInhibitor();
            self->CallHandler(PowerEvent::Resume);
        }
        return 0;
    }
};

PowerSource::PowerSource(std::unique_ptr<Impl> impl) : _impl(std::move(impl)) {}
PowerSource::~PowerSource() = default;

std::unique_ptr<PowerSource> PowerSource::Open(Handler handler, ErrorReport report, std::string& error) {
    // The callbacks keep the raw address of this object; it stays valid when the unique_ptr is
    // moved into the PowerSource.
    auto impl = std::make_unique<Impl>();
    impl->handler = std::move(handler);
    impl->report = std::move(report);
    impl->stopFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->stopFd < 0) {
        error = std::string("eventfd failed: ") + std::strerror(errno);
        return nullptr;
    }
    int r = sd_bus_open_system(&impl->bus);
    if (r < 0) {
        impl->bus = nullptr;
        error = "no system bus: " + ErrnoText(r);
        return nullptr;
    }
    // A call to the bus itself, answered by the bus daemon, not by logind.
    r = sd_bus_match_signal(impl->bus, &impl->match, kLogindService, kLogindPath, kLogindManager, "PrepareForSleep",
                            &Impl::OnPrepareForSleep, impl.get());
    if (r < 0) {
        error = "no system bus: subscribing to PrepareForSleep failed: " + ErrnoText(r);
        return nullptr;
    }
    // A request that cannot be sent is only reported: the source still opens and delivers signals
    // without a lock.
    impl->RequestInhibitor();
    return std::unique_ptr<PowerSource>(new PowerSource(std::move(impl)));
}

bool PowerSource::Run() {
    Impl& impl = *_impl;
    for (;;) {
        if (impl.stopRequested.load()) return true;
        const int r = sd_bus_process(impl.bus, nullptr);
        if (r < 0) {
            impl.Report("system bus failed: " + ErrnoText(r));
            return false;
        }
        // Messages already read into sd-bus's queue would not make the descriptor readable, so
        // poll must wait until nothing is left to process.
        if (r > 0) continue;  // more may be queued

        const int fd = sd_bus_get_fd(impl.bus);
        const int events = sd_bus_get_events(impl.bus);
        if (fd < 0 || events < 0) {
            impl.Report("system bus failed: " + ErrnoText(fd < 0 ? fd : events));
            return false;
        }
        uint64_t until = UINT64_MAX;
        int timeoutMs = -1;
        if (sd_bus_get_timeout(impl.bus, &until) >= 0 && until != UINT64_MAX) {
            const uint64_t now = MonotonicNowUs();
            // Rounded up, so that poll does not wake just before the deadline and spin: 1,500 us
            // left gives (1500 + 999) / 1000 = 2 ms. The 60 s cap keeps the value within int; the
            // next round computes the rest again.
            timeoutMs = until <= now ? 0 : static_cast<int>(std::min<uint64_t>((until - now + 999) / 1000, 60'000));
        }
        pollfd fds[2] = {{fd, static_cast<short>(events), 0}, {impl.stopFd, POLLIN, 0}};
        if (poll(fds, 2, timeoutMs) < 0 && errno != EINTR) {
            impl.Report(std::string("poll failed: ") + std::strerror(errno));
            return false;
        }
        // After EINTR revents is still the 0 set above and the loop goes round again. The eventfd
        // is not read, so it stays readable.
        if ((fds[1].revents & POLLIN) != 0) return true;
    }
}

void PowerSource::Stop() {
    // The flag covers a Run that is busy or not yet started, the eventfd one that sleeps in poll.
    _impl->stopRequested.store(true);
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(_impl->stopFd, &one, sizeof one);
}

bool PowerSource::HoldsInhibitor() const { return _impl->inhibitor.load() >= 0; }

}  // namespace platform
