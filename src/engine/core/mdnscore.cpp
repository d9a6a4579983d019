#include "engine/core/mdnscore.h"

#include <poll.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "diag/clog.h"
#include "engine/cache/recordcache.h"
#include "engine/core/answering.h"
#include "engine/core/receiveloop.h"
#include "engine/core/sendresponse.h"
#include "engine/core/startevent.h"
#include "engine/net/eventsocket.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/mdnssocket.h"
#include "engine/net/netiomgr.h"
#include "engine/query/querymgr.h"
#include "engine/responder/announcermgr.h"
#include "engine/responder/responderenv.h"
#include "engine/responder/sentrecords.h"
#include "engine/sched/callbackmgr.h"
#include "engine/sched/taskscheduler.h"
#include "platform/clock.h"
#include "platform/process_object.h"
#include "platform/thread_name.h"

namespace tmdns {

namespace {

struct CoreState {
    std::atomic<int32_t> refcount{0};
    std::atomic<uint32_t> subscription{mdnscore::kNoSubscription};

    // Serialises the start and the stop of the background threads, so that two concurrent
    // first start calls cannot both see "not running" and start two receive threads.
    // Never taken by the threads themselves.
    std::mutex threadsMutex;
    std::thread receiveThread;    // "running" = joinable
    std::thread lingeringThread;  // a receive thread that did not end within the time-out
    std::thread powerThread;
    bool powerUnavailable = false;  // no system bus: not tried again until the last Uninit
    std::atomic<bool> powerStartedOk{false};

    std::atomic<bool> terminate{false};
    startevent receiveStarted;
    startevent receiveEnded;
    startevent powerStarted;

    std::mutex powerSourceMutex;  // guards powerSource
    platform::PowerSource* powerSource = nullptr;

    std::atomic<bool> suspended{false};
    EventSocket eventSocket;

    // Signalled when the last piece of suspension work (an announcer's goodbye) is done.
    std::mutex suspensionMutex;
    std::condition_variable suspensionDone;
};

CoreState& State() {
    // Not a static object: a thread object that is still joinable must not be destroyed, and
    // the scheduler's wake function reaches the event socket from any thread until exit.
    // Freed by ReleaseProcessState once the engine has stopped.
    return platform::ReleasableObject<CoreState>::Get();
}

// The subscriber of the interface manager.
class IfChange : public InterfaceChangeEvent {
public:
    void OnInterfaceAddressAdded(uint32_t ifIndex, uint16_t family, AddressChangeScope scope) override {
        TMDNS_LOG(5, "OnInterfaceAddressAdded %d %u", static_cast<int>(ifIndex), static_cast<unsigned>(family));
        // RFC 6762 section 10.3: what was learnt on a link may be stale when the link comes
        // (back), so an interface that gained its first socket starts with an empty cache
        // (index 0 empties the whole cache). Another address on a link that stays says
        // nothing about the peers there: emptying the cache for it would make every peer
        // look gone, and come back, with each change of a churning address.
        if (scope == AddressChangeScope::Interface) recordcache::Instance().Flush(ifIndex);
        announcermgr::OnInterfaceChange(true, ifIndex, family);
        querymgr::OnInterfaceChange(true, ifIndex, family, scope);
    }
    void OnInterfaceAddressRemoved(uint32_t ifIndex, uint16_t family, AddressChangeScope scope) override {
        TMDNS_LOG(5, "OnInterfaceAddressRemoved %d %u", static_cast<int>(ifIndex), static_cast<unsigned>(family));
        announcermgr::OnInterfaceChange(false, ifIndex, family);
        querymgr::OnInterfaceChange(false, ifIndex, family, scope);
    }
};

int64_t CounterMs() { return static_cast<int64_t>(platform::PerformanceCounterNs() / 1'000'000u); }

// "START", "END" and "TOTAL" lines around a power transition.
class TimingScope {
public:
    explicit TimingScope(const char* signature) : _signature(signature), _start(CounterMs()) {
        TMDNS_LOG(5, "START {%d} %s", static_cast<int>(_start), _signature);
    }
    ~TimingScope() {
        const int64_t end = CounterMs();
        TMDNS_LOG(5, "END   {%d} %s", static_cast<int>(end), _signature);
        TMDNS_LOG(5, "TOTAL {%d} %s", static_cast<int>(end - _start), _signature);
    }
    TimingScope(const TimingScope&) = delete;
    TimingScope& operator=(const TimingScope&) = delete;

private:
    const char* _signature;
    int64_t _start;
};

// Stops the threads when the library is unloaded while the engine still runs, so that no
// thread of ours outlives the code it runs. In the normal case (torn down by the last
// Uninit) it does nothing.
// Then it frees the engine's process-wide state, which an unloaded library would leave behind.
struct UnloadGuard {
    ~UnloadGuard() {
        if (mdnscore::IsPowerThreadRunning()) mdnscore::ShutdownSuspendResumePumpThread();
        if (mdnscore::IsReceiveThreadRunning()) mdnscore::ShutdownTarvomDnsThread();
        mdnscore::ReleaseProcessState();
    }
} g_unloadGuard;

}  // namespace

TMDNS_Status mdnscore::Init() {
    TraceScope trace(5, "enum TMDNS_Status __cdecl tmdns::mdnscore::Init(void)");
    CoreState& state = State();
    TMDNS_LOG(5, "mdnscore::Init() mdnscore::refcount %d", static_cast<int>(state.refcount.load()));
    if (state.refcount.fetch_add(1) + 1 != 1) return TMDNS_Success;

    const uint32_t id = InterfaceMgr::Instance()->Subscribe(std::make_shared<IfChange>(), nullptr);
    state.subscription.store(id);
    return id < kNoSubscription ? TMDNS_Success : TMDNS_Failure;
}

TMDNS_Status mdnscore::Uninit() {
    TraceScope trace(5, "enum TMDNS_Status __cdecl tmdns::mdnscore::Uninit(void)");
    CoreState& state = State();
    TMDNS_LOG(5, "mdnscore::Uninit() mdnscore::refcount %d", static_cast<int>(state.refcount.load()));
    if (state.refcount.fetch_sub(1) != 1) return TMDNS_Success;

    ShutdownSuspendResumePumpThread();
    // Every announcer is suspended (its goodbye goes out) and released.
    announcermgr::Suspend();
    announcermgr::Clear();
    // Every querier reports its records removed; the queriers stay registered but are
    // never started again, not even by a power cycle of a later engine run.
    querymgr::Shutdown();
    ShutdownTarvomDnsThread();
    // The receive thread hands large batches of answers to the sender threads; with it
    // stopped, what is queued is sent and the sender threads end.
    NetIoMgr::Instance()->Shutdown();
    const uint32_t id = state.subscription.exchange(kNoSubscription);
    auto interfaces = InterfaceMgr::Instance();
    if (id < kNoSubscription) interfaces->Unsubscribe(id);
    interfaces->Shutdown();
    {
        std::lock_guard<std::mutex> lock(state.threadsMutex);
        state.powerUnavailable = false;
    }
    state.suspended.store(false);
    return TMDNS_Success;
}

bool mdnscore::ReleaseProcessState() {
    {
        CoreState& state = State();
        std::lock_guard<std::mutex> lock(state.threadsMutex);
        if (state.refcount.load() != 0 || state.receiveThread.joinable() || state.lingeringThread.joinable() ||
            state.powerThread.joinable()) {
            return false;
        }
    }
    if (callbackmgr::IsRunActive()) return false;
    // Holders of tasks and records first, the state the others reach last. A destructor that
    // reaches a freed object makes a new one rather than touching freed memory.
    callbackmgr::ReleaseProcessState();
    ReleaseDeferredResponses();
    taskscheduler::ReleaseInstance();
    ReleaseAnsweringState();
    sentrecords::ReleaseInstance();
    recordcache::ReleaseInstance();
    platform::ReleasableObject<CoreState>::Release();
    return true;
}

void mdnscore::JoinLingeringReceiveThread() {
    CoreState& state = State();
    // Two receive loops must never run at once: a thread that outlived the last shutdown's
    // time-out is waited for before a new one starts.
    if (state.lingeringThread.joinable()) state.lingeringThread.join();
}

TMDNS_Status mdnscore::EnsureBackgroundThreadsAreRunning() {
    TraceScope trace(5, "enum TMDNS_Status __cdecl tmdns::mdnscore::EnsureBackgroundThreadsAreRunning(void)");
    CoreState& state = State();
    std::lock_guard<std::mutex> lock(state.threadsMutex);

    if (!state.receiveThread.joinable()) {
        JoinLingeringReceiveThread();
        state.terminate.store(false);
        state.eventSocket.Init();
        taskscheduler::Instance().SetWakeFunction([] { State().eventSocket.Set(); });
        taskscheduler::Instance().SetCallerTaskScope(
            [] { return NetIoMgr::Instance()->BeginWrittenBatch(); });
        state.receiveStarted.Reset();
        state.receiveEnded.Reset();
        try {
            state.receiveThread = platform::StartNamedThread("tmdns-receive", [] { mdnscore::HandleTarvomDnsProc(nullptr); });
            state.receiveStarted.Wait();
        } catch (const std::system_error& e) {
            TMDNS_LOG(1, "mdnscore: the receive thread could not be started: %s", e.what());
        }
    }

    if (!state.powerThread.joinable() && !state.powerUnavailable) {
        state.powerStarted.Reset();
        state.powerStartedOk.store(false);
        try {
            state.powerThread = platform::StartNamedThread("tmdns-power", &mdnscore::PowerThreadProc);
            // The thread signals in every case; it never waits on logind before that.
            state.powerStarted.Wait();
            if (!state.powerStartedOk.load()) {
                state.powerThread.join();  // it has ended or is about to
                state.powerUnavailable = true;
            }
        } catch (const std::system_error& e) {
            TMDNS_LOG(2, "mdnscore: the power thread could not be started: %s", e.what());
        }
    }

    return state.receiveThread.joinable() && state.powerThread.joinable() ? TMDNS_Success : TMDNS_Failure;
}

void mdnscore::ShutdownTarvomDnsThread() {
    CoreState& state = State();
    TMDNS_LOG(5, "mdnscore::ShutdownTarvomDnsThread waiting for thread to exit ...");
    std::lock_guard<std::mutex> lock(state.threadsMutex);
    if (!state.receiveThread.joinable()) return;
    state.terminate.store(true);
    state.eventSocket.Set();  // a waiting poll returns at once
    if (state.receiveEnded.WaitFor(kThreadStopTimeout)) {
        state.receiveThread.join();
    } else {
        TMDNS_LOG(3, "mdnscore::ShutdownTarvomDnsThread waiting for thread to exit timed out");
        // Not detached for good: the next start joins it before it starts another one.
        JoinLingeringReceiveThread();
        state.lingeringThread = std::move(state.receiveThread);
    }
    taskscheduler::Instance().SetWakeFunction({});
    taskscheduler::Instance().SetCallerTaskScope({});
    if (!state.lingeringThread.joinable()) state.eventSocket.Close();
}

void mdnscore::ShutdownSuspendResumePumpThread() {
    CoreState& state = State();
    TMDNS_LOG(5, "mdnscore::ShutdownSuspendResumePumpThread waiting for thread to exit ...");
    std::lock_guard<std::mutex> lock(state.threadsMutex);
    if (!state.powerThread.joinable()) return;
    {
        std::lock_guard<std::mutex> sourceLock(state.powerSourceMutex);
        if (state.powerSource != nullptr) state.powerSource->Stop();
    }
    state.powerThread.join();
}

void mdnscore::PowerThreadProc() {
    CoreState& state = State();
    std::string error;
    auto source = platform::PowerSource::Open(
        &mdnscore::OnPowerEvent,
        [](const std::string& text) { TMDNS_LOG(2, "power notifications: %s", text.c_str()); }, error);
    if (!source) {
        TMDNS_LOG(3, "power notifications unavailable, running without suspend and resume: %s", error.c_str());
        state.powerStarted.Set();
        return;
    }
    {
        std::lock_guard<std::mutex> lock(state.powerSourceMutex);
        state.powerSource = source.get();
    }
    state.powerStartedOk.store(true);
    state.powerStarted.Set();
    try {
        source->Run();
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "power notifications ended: %s", e.what());
    } catch (...) {
        TMDNS_LOG(2, "power notifications ended: unknown exception");
    }
    std::lock_guard<std::mutex> lock(state.powerSourceMutex);
    state.powerSource = nullptr;
}

bool mdnscore::WaitForSuspensionWork(std::chrono::steady_clock::time_point deadline) {
    CoreState& state = State();
    std::unique_lock<std::mutex> lock(state.suspensionMutex);
    // The release hook wakes the wait at once; the short steps only guard against a
    // release that came between the test and the wait.
    while (SuspensionShareCount() > 0) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        state.suspensionDone.wait_for(lock, std::chrono::milliseconds(10));
    }
    return true;
}

void mdnscore::OnPowerEvent(platform::PowerEvent event) {
    if (event == platform::PowerEvent::Suspend) {
        // Runs while the delay inhibitor holds the sleep back; the source releases it when
        // this returns, so the goodbyes that the announcers send from the receive thread are
        // waited for here, within a bound below logind's own delay limit.
        const auto started = std::chrono::steady_clock::now();
        try {
            Suspend();
        } catch (...) {
            // The machine sleeps whatever the engine managed to do.
        }
        const bool done = WaitForSuspensionWork(started + kSuspendWorkLimit);
        // A goodbye written by its own thread is out before its share is released; one
        // that ended up in a large batch went to the sender threads: wait for that too.
        if (done) NetIoMgr::Instance()->WaitForSender();
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        if (done) {
            TMDNS_LOG(4, "power: ready to sleep after %d ms", static_cast<int>(elapsed.count()));
        } else {
            TMDNS_LOG(2, "power: %d goodbyes still unsent after %d ms, letting the machine sleep",
                      static_cast<int>(SuspensionShareCount()), static_cast<int>(elapsed.count()));
        }
        return;
    }
    // Resumption runs on the receive thread, like all protocol work.
    taskscheduler::Instance().Schedule(0, std::make_shared<TaskFunction>([](bool) {
        Resume();
        return false;
    }));
}

void mdnscore::Suspend() {
    TraceScope trace(5, "void __cdecl tmdns::mdnscore::Suspend(void)");
    TimingScope timing("void __cdecl tmdns::mdnscore::Suspend(void)");
    if (State().suspended.exchange(true)) return;
    announcermgr::Suspend();
    querymgr::Suspend();
}

void mdnscore::Resume() {
    TraceScope trace(5, "void __cdecl tmdns::mdnscore::Resume(void)");
    TimingScope timing("void __cdecl tmdns::mdnscore::Resume(void)");
    if (!State().suspended.exchange(false)) return;
    // Everything heard before the sleep may be stale.
    recordcache::Instance().Flush(0);
    announcermgr::Resume();
    querymgr::Resume();
}

void mdnscore::HandleTarvomDnsProc(void* /*argument*/) {
    TraceScope trace(5, "void __cdecl tmdns::mdnscore::HandleTarvomDnsProc(void *)");
    CoreState& state = State();
    TMDNS_LOG(5, "HandleTarvomDnsProc running...");
    try {
        taskscheduler::Instance().RegisterRunningThread();
        auto sockets = std::make_shared<SocketSet>();
        auto netio = NetIoMgr::Instance();
        receiveloop loop(receiveloop::EngineHooks());
        DatagramReceiver receiver;
        wakeuppacer pacer;
        std::vector<pollfd> fds;
        // The sockets are opened before the start call goes on, so that an advertisement or
        // query started right after sees its interfaces at once instead of re-starting when
        // they appear a moment later.
        try {
            netio->GetSocketsSet(sockets);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "receive loop: reading the socket set failed: %s", e.what());
        }
        state.receiveStarted.Set();

        int32_t timeoutMs = receiveloop::kDefaultTimeoutMs;
        for (;;) {
            if (state.terminate.load()) {
                TMDNS_LOG(5, "HandleTarvomDnsProc exited");
                break;
            }
            try {
                netio->GetSocketsSet(sockets);
            } catch (const std::exception& e) {
                // An enumeration failure: wait on the wake-up socket alone and try next pass.
                sockets->Clear();
                TMDNS_LOG(2, "receive loop: reading the socket set failed: %s", e.what());
            }
            // Tasks scheduled on this thread since the last run (by the change handling that
            // GetSocketsSet may run) shorten the wait too.
            const int32_t nextTaskMs = taskscheduler::Instance().MillisecondsToNextTask();
            if (nextTaskMs >= 0 && nextTaskMs < timeoutMs) timeoutMs = nextTaskMs;
            const int wakeFd = state.eventSocket.ReceiverHandle();
            fds.clear();
            for (int fd : sockets->Handles()) fds.push_back(pollfd{fd, POLLIN, 0});
            if (wakeFd >= 0 && !sockets->Contains(wakeFd)) fds.push_back(pollfd{wakeFd, POLLIN, 0});

            const int result = poll(fds.data(), fds.size(), timeoutMs);
            timeoutMs = receiveloop::kDefaultTimeoutMs;
            if (result < 0) {
                const int error = errno;
                TMDNS_LOG(2, "select() returned %d errno %d", result, error);
                if (error != EINTR) {
                    TMDNS_LOG(1, "terminating events thread from select() error");
                    state.terminate.store(true);
                }
            }
            size_t read = 0;
            if (result > 0) {
                for (const pollfd& p : fds) {
                    if (p.revents == 0) continue;
                    if (p.fd == wakeFd) {
                        state.eventSocket.Drain();
                        continue;
                    }
                    read += loop.ReadSocket(p.fd, netio->GetInterfaceOfSocket(p.fd), receiver);
                }
            }
            const bool linger = pacer.ShouldLinger(read, platform::PerformanceCounterNs());
            timeoutMs = loop.Housekeeping();
            if (linger && timeoutMs > 1 && !state.terminate.load()) {
                std::this_thread::sleep_for(std::chrono::microseconds(wakeuppacer::kLingerMicroseconds));
            }
        }
    } catch (const std::exception& e) {
        TMDNS_LOG(1, "HandleTarvomDnsProc ended by an exception: %s", e.what());
    } catch (...) {
        TMDNS_LOG(1, "HandleTarvomDnsProc ended by an unknown exception");
    }
    state.receiveStarted.Set();  // never leave a starter waiting
    state.receiveEnded.Set();
}

int32_t mdnscore::RefCount() { return State().refcount.load(); }

bool mdnscore::IsReceiveThreadRunning() {
    std::lock_guard<std::mutex> lock(State().threadsMutex);
    return State().receiveThread.joinable();
}

bool mdnscore::IsPowerThreadRunning() {
    std::lock_guard<std::mutex> lock(State().threadsMutex);
    return State().powerThread.joinable();
}

bool mdnscore::IsSuspended() { return State().suspended.load(); }

uint32_t mdnscore::SubscriptionId() { return State().subscription.load(); }

}  // namespace tmdns
