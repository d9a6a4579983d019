/*
 * Connects queriers to the engine's process-wide interface manager, network sender, record cache
 * and callback queue, with a replaceable override for tests. Queriers reach these services through
 * the QuerierEnvironment interface, so an installed substitute takes the place of all of them at
 * once.
 */
#include "engine/query/querierenv.h"

#include <exception>

#include "diag/clog.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/netiomgr.h"
#include "engine/sched/testoverride.h"

namespace tmdns {
namespace {

class SystemEnvironment final : public SystemSchedulerEnvironment<QuerierEnvironment> {
public:
    // The manager is looked up on each call rather than kept as a pointer in this object.
    std::vector<uint32_t> InterfaceIndices() override { return InterfaceMgr::Instance()->InterfaceIndices(); }
    bool HasInterface(uint32_t ifindex) override { return InterfaceMgr::Instance()->HasInterface(ifindex); }
    bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message) override {
        // A failed send becomes false here; an exception passing up through a querier's task would
        // skip the scheduling of its next question.
        try {
            return NetIoMgr::Instance()->Send(ifindex, family, message, nullptr);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "send on i/f %u failed: %s", ifindex, e.what());
            return false;
        }
    }
    void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                          const InterestCallback& callback) override {
        recordcache::Instance().RegisterInterest(ifindex, name, type, callback);
    }
    void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                            const InterestCallback& callback) override {
        recordcache::Instance().UnregisterInterest(ifindex, name, type, callback);
    }
    bool GetRecords(uint32_t ifindex, const dnsname& name, uint16_t type, CacheRecordList& out) override {
        return recordcache::Instance().GetRecords(ifindex, name, type, out);
    }
    void WaitForQueuedCallbacks() override { callbackmgr::WaitForQueuedCallbacks(); }
};

TestOverride<QuerierEnvironment> g_testEnvironment;

}  // namespace

QuerierEnvironmentPtr SystemQuerierEnvironment() {
    // Built on the first call, which C++ makes safe across threads, and then shared by all later
    // callers.
    static const QuerierEnvironmentPtr environment = std::make_shared<SystemEnvironment>();
    return environment;
}

// The system environment is passed as the fallback, so it is created even while a test override is
// installed.
QuerierEnvironmentPtr CurrentQuerierEnvironment() { return g_testEnvironment.Get(SystemQuerierEnvironment()); }

void SetQuerierEnvironmentForTesting(QuerierEnvironmentPtr environment) { g_testEnvironment.Set(std::move(environment)); }

}  // namespace tmdns
