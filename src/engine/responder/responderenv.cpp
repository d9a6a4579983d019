/*
 * Connects the responder to the engine's process-wide objects and counts outstanding suspension
 * work. The system environment keeps no state of its own and fetches the manager or memory it
 * needs on each call. The suspension counter is atomic, and only its steps from 0 to 1 and from 1
 * to 0 call a hook. Hooks are copied under g_hookMutex and called after it is released, so a hook
 * may itself install other hooks.
 */
#include "engine/responder/responderenv.h"

#include <atomic>
#include <exception>
#include <mutex>

#include "diag/clog.h"
#include "engine/net/netiomgr.h"
#include "engine/responder/sentrecords.h"
#include "engine/sched/testoverride.h"
#include "platform/clock.h"

namespace tmdns {
namespace {

class SystemEnvironment final : public SystemSchedulerEnvironment<ResponderEnvironment> {
public:
    std::string HostLabel() override { return InterfaceMgr::Instance()->HostNameText(); }
    std::string DefaultInstanceLabel() override { return InterfaceMgr::Instance()->ComputerDescription(); }
    HostRecords GetHostRecords(uint32_t ifindex) override { return InterfaceMgr::Instance()->GetHostRecords(ifindex); }
    std::vector<uint32_t> InterfaceIndices() override { return InterfaceMgr::Instance()->InterfaceIndices(); }
    bool HasSockets() override { return InterfaceMgr::Instance()->HasSockets(); }
    bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
              const std::shared_ptr<SockAddress>& endpoint) override {
        // Fetching the manager is inside the try as well, so a std::exception from creating it
        // also ends as a traced false.
        try {
            // NetIoMgr::Instance creates the manager (and lets the interface manager open its
            // sockets) on first use.
            return NetIoMgr::Instance()->Send(ifindex, family, message, endpoint);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "send on i/f %u failed: %s", ifindex, e.what());
            return false;
        }
    }
    std::shared_ptr<void> BeginSendBatch() override {
        return NetIoMgr::Instance()->BeginWrittenBatch();
    }
    void RememberMulticast(uint32_t ifindex, const DnsMessage& response) override {
        // Family 0 enters each record for both IPv4 and IPv6. The time must come from the same
        // clock as the `now` later given to LastMulticast, or the one-second comparison means
        // nothing.
        sentrecords::Instance().AddMessage(ifindex, 0, response, platform::SteadyNow());
    }
    void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                          const InterestCallback& callback) override {
        recordcache::Instance().RegisterInterest(ifindex, name, type, callback);
    }
    void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                            const InterestCallback& callback) override {
        recordcache::Instance().UnregisterInterest(ifindex, name, type, callback);
    }
};

TestOverride<ResponderEnvironment> g_testEnvironment;

std::atomic<int32_t> g_suspensionShares{0};
std::mutex g_hookMutex;  // guards the two hooks
std::function<void()> g_holdHook;
std::function<void()> g_releaseHook;

}  // namespace

ResponderEnvironmentPtr SystemResponderEnvironment() {
    static const ResponderEnvironmentPtr environment = std::make_shared<SystemEnvironment>();
    return environment;
}

// The argument is evaluated even when a test environment is installed. That starts no manager,
// because they are reached only inside the methods.
ResponderEnvironmentPtr CurrentResponderEnvironment() { return g_testEnvironment.Get(SystemResponderEnvironment()); }

void SetResponderEnvironmentForTesting(ResponderEnvironmentPtr environment) { g_testEnvironment.Set(std::move(environment)); }

void TakeSuspensionShare() {
    // fetch_add returns the count before the addition, so 0 marks the first share.
    if (g_suspensionShares.fetch_add(1) == 0) {
        std::function<void()> hold;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            hold = g_holdHook;
        }
        if (hold) hold();
    }
}

void ReleaseSuspensionShare() {
    int32_t current = g_suspensionShares.load();
    // Never below zero: a release without a share (an announcer suspended twice) is ignored.
    while (current > 0 && !g_suspensionShares.compare_exchange_weak(current, current - 1)) {
    }
    if (current == 1) {
        std::function<void()> release;
        {
            std::lock_guard<std::mutex> lock(g_hookMutex);
            release = g_releaseHook;
        }
        if (release) release();
    }
}

int32_t SuspensionShareCount() { return g_suspensionShares.load(); }

// Replaces both hooks under one lock but calls neither: if shares are already out, the new hold
// hook waits for the next rise from zero.
void SetSuspensionHooks(std::function<void()> hold, std::function<void()> release) {
    std::lock_guard<std::mutex> lock(g_hookMutex);
    g_holdHook = std::move(hold);
    g_releaseHook = std::move(release);
}

}  // namespace tmdns
