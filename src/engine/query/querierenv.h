#pragma once
// What the queriers read of and do to the rest of the engine: the captured interfaces,
// sending, the record cache (interests and look-ups), and, as every SchedulerEnvironment, the
// callback queue and the task scheduler. The system environment forwards to the engine's
// process-wide objects; unit tests install their own, so that queriers run without sockets
// and, with an injected clock, without waiting.
#include <cstdint>
#include <memory>
#include <vector>

#include "engine/cache/recordcache.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/sched/schedulerenv.h"

namespace tmdns {

class QuerierEnvironment : public SchedulerEnvironment {
public:
    // Indices of the interfaces that have sockets, ascending.
    virtual std::vector<uint32_t> InterfaceIndices() = 0;
    // The interface still has at least one socket (one of its addresses is usable).
    virtual bool HasInterface(uint32_t ifindex) = 0;
    // Multicasts the message on interface `ifindex` and family (0: both). Never throws: a
    // failed send is traced at level 2 and reported as false.
    virtual bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message) = 0;
    virtual void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                                  const InterestCallback& callback) = 0;
    virtual void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                                    const InterestCallback& callback) = 0;
    // The cache's GetRecords.
    virtual bool GetRecords(uint32_t ifindex, const dnsname& name, uint16_t type, CacheRecordList& out) = 0;
    // Waits, at most 2 s, until the notifications queued so far have been delivered.
    virtual void WaitForQueuedCallbacks() = 0;
};

using QuerierEnvironmentPtr = std::shared_ptr<QuerierEnvironment>;

// The environment of the running engine: InterfaceMgr, NetIoMgr, recordcache, callbackmgr
// and taskscheduler instances.
QuerierEnvironmentPtr SystemQuerierEnvironment();
// The environment new queriers use: the installed one, else the system environment.
QuerierEnvironmentPtr CurrentQuerierEnvironment();
// Tests only: installs an environment for queriers created afterwards; null restores the
// system environment.
void SetQuerierEnvironmentForTesting(QuerierEnvironmentPtr environment);

}  // namespace tmdns
