#pragma once
// mdnscore: the engine's core. One engine per process, so all its state is static. It counts
// the users of the engine (TmdnsInitialize / TmdnsUninitialize), follows the interface
// manager's address changes, starts the two background threads on demand and stops them
// when the last user leaves:
//  - the receive thread runs HandleTarvomDnsProc (the receive loop and the task scheduler);
//  - the power thread runs the platform's sleep notifications (systemd-logind). Without a
//    system bus it cannot start; the engine then runs without suspend and resume, and no
//    later start call waits for it until the engine has been torn down.
#include <chrono>
#include <cstdint>

#include "engine/base/tmdnstypes.h"
#include "platform/power_source.h"

namespace tmdns {

class mdnscore {
public:
    mdnscore() = delete;

    // A receive thread gets this long to end at shutdown.
    static constexpr std::chrono::milliseconds kThreadStopTimeout{5000};
    static constexpr uint32_t kNoSubscription = 0xFFFFFFFF;
    // How long a suspension may take, goodbyes included, before the machine is let go to
    // sleep: below logind's default delay limit (InhibitDelayMaxSec, 5 s), which would
    // otherwise cut it short at an unknown point.
    static constexpr std::chrono::milliseconds kSuspendWorkLimit{4000};

    // Takes a reference; the first one subscribes to interface changes. TMDNS_Failure when
    // that subscription failed (the reference stays taken).
    static TMDNS_Status Init();
    // Releases a reference; the last one stops both threads, ends the subscription and shuts
    // the interface manager down. Always TMDNS_Success.
    static TMDNS_Status Uninit();
    // Starts whichever background thread is not running and waits until it is ready.
    // TMDNS_Success when both run afterwards, else TMDNS_Failure (the start functions go on
    // regardless). Serialised by a lock of its own, so concurrent first calls start one
    // receive thread, not two.
    static TMDNS_Status EnsureBackgroundThreadsAreRunning();
    static void ShutdownTarvomDnsThread();
    static void ShutdownSuspendResumePumpThread();

    // The machine goes to sleep / woke up (power thread / receive thread).
    static void Suspend();
    static void Resume();

    // The receive thread's body; the argument is ignored.
    static void HandleTarvomDnsProc(void* argument);

    // What the power thread does with one sleep notification: Suspend at once (its
    // failures are swallowed) and wait for its goodbyes to be sent, at most until
    // kSuspendWorkLimit after the notification; Resume as a task on the receive thread.
    static void OnPowerEvent(platform::PowerEvent event);
    // Tests and the lab probe: delivers a notification as the power thread would.
    static void InjectPowerEventForTesting(platform::PowerEvent event) { OnPowerEvent(event); }

    // Frees the engine's process-wide state (core, scheduler, callback queue, cache, sent
    // history, answering state) when no reference is taken, no thread of the engine runs and
    // no callback loop is active; false (nothing freed) otherwise. Their next use makes them
    // anew. Runs when the module's static objects end (dlclose of the shared library, exit).
    static bool ReleaseProcessState();

    // State, for tests and diagnostics.
    static int32_t RefCount();
    static bool IsReceiveThreadRunning();
    static bool IsPowerThreadRunning();
    static bool IsSuspended();
    static uint32_t SubscriptionId();

    // Waits until no suspension work (an announcer's goodbye) is pending; false at the
    // deadline.
    static bool WaitForSuspensionWork(std::chrono::steady_clock::time_point deadline);

private:
    static void PowerThreadProc();
    static void JoinLingeringReceiveThread();
};

}  // namespace tmdns
