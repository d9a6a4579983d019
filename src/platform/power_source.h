#pragma once
// System sleep notifications: systemd-logind over the system bus (sd-bus).
//
// logind broadcasts PrepareForSleep(true) before the machine sleeps and PrepareForSleep(false)
// after it woke. A program that needs time to close its network connections holds a "delay"
// sleep inhibitor; logind waits (up to its InhibitDelayMaxSec) until every such lock is
// released. The lock has to be held before the signal comes, so the source takes it when it
// opens and again after every wake-up, and releases it once the suspend handler returned.
#include <functional>
#include <memory>
#include <string>

namespace platform {

enum class PowerEvent {
    Suspend,  // PrepareForSleep(true)
    Resume,   // PrepareForSleep(false)
};

class PowerSource {
public:
    using Handler = std::function<void(PowerEvent)>;
    // Problems after a successful Open (an inhibitor that was refused, a lost bus), as text.
    using ErrorReport = std::function<void(const std::string&)>;

    static constexpr const char* kInhibitWhat = "sleep";
    static constexpr const char* kInhibitWho = "tmdns";
    static constexpr const char* kInhibitWhy = "Closing network connections.";
    static constexpr const char* kInhibitMode = "delay";

    // Connects to the system bus (DBUS_SYSTEM_BUS_ADDRESS when set), subscribes to
    // PrepareForSleep and asks for the delay inhibitor (its answer is handled in Run).
    // Returns null with a reason in `error` when there is no system bus. Never blocks on
    // logind itself.
    static std::unique_ptr<PowerSource> Open(Handler handler, ErrorReport report, std::string& error);

    ~PowerSource();
    PowerSource(const PowerSource&) = delete;
    PowerSource& operator=(const PowerSource&) = delete;

    // Handles bus traffic on the calling thread, calling the handler for each sleep signal,
    // until Stop is called (true) or the bus fails (false).
    bool Run();
    // Makes Run return; any thread, any time (also before Run).
    void Stop();
    // The delay inhibitor is held right now (tests).
    bool HoldsInhibitor() const;

private:
    struct Impl;
    explicit PowerSource(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> _impl;
};

}  // namespace platform
