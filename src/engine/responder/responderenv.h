#pragma once
// What the responder reads of and does to the rest of the engine: the host's names and
// address records, the captured interfaces, sending, the record cache's interests, and, as
// every SchedulerEnvironment, the callback queue and the task scheduler. The system
// environment forwards to the engine's process-wide objects; unit tests install their own,
// so that the whole state machine runs without sockets and, with an injected clock, without
// waiting.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/sockaddress.h"
#include "engine/cache/recordcache.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/net/interfacemgr.h"
#include "engine/sched/schedulerenv.h"

namespace tmdns {

class ResponderEnvironment : public SchedulerEnvironment {
public:
    // This host's name as one label (the interface manager's host name).
    virtual std::string HostLabel() = 0;
    // The label used when an advertisement is given no instance name: the computer
    // description, else the host name, else "My Computer".
    virtual std::string DefaultInstanceLabel() = 0;
    // A/AAAA/NSEC of the interface; throws std::runtime_error "no addresses for interface".
    virtual HostRecords GetHostRecords(uint32_t ifindex) = 0;
    // Indices of the interfaces that have sockets, ascending.
    virtual std::vector<uint32_t> InterfaceIndices() = 0;
    // At least one socket is open.
    virtual bool HasSockets() = 0;
    // Sends the message on interface `ifindex` (0: all) and family (0: both), to `endpoint`
    // or, when it is empty, to the mDNS group. Never throws: a failed send is traced at
    // level 2 and reported as false.
    virtual bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
                      const std::shared_ptr<SockAddress>& endpoint) = 0;
    // Sends made while the returned scope lives leave together when it ends, also inside
    // the receive loop's own batch (whose sends leave only at the end of its pass). Null:
    // every send leaves at once anyway.
    virtual std::shared_ptr<void> BeginSendBatch() { return nullptr; }
    // The records of `response` were just multicast on interface `ifindex`, on both families
    // (an announcement): the one-second rule counts them from now (the sent-records memory).
    virtual void RememberMulticast(uint32_t ifindex, const DnsMessage& response) = 0;
    virtual void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                                  const InterestCallback& callback) = 0;
    virtual void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type,
                                    const InterestCallback& callback) = 0;
};

using ResponderEnvironmentPtr = std::shared_ptr<ResponderEnvironment>;

// The environment of the running engine: InterfaceMgr, NetIoMgr, recordcache, callbackmgr
// and taskscheduler instances.
ResponderEnvironmentPtr SystemResponderEnvironment();
// The environment new announcers use: the installed one, else the system environment.
ResponderEnvironmentPtr CurrentResponderEnvironment();
// Tests only: installs an environment for announcers created afterwards; null restores the
// system environment.
void SetResponderEnvironmentForTesting(ResponderEnvironmentPtr environment);

// The suspension work that is still to be done (announcers that are to send their goodbye
// before the machine may sleep). The first share taken calls the hold hook, the last share
// released calls the release hook; the power handling installs hooks that take and drop the
// system's sleep inhibitor.
void TakeSuspensionShare();
void ReleaseSuspensionShare();
int32_t SuspensionShareCount();
void SetSuspensionHooks(std::function<void()> hold, std::function<void()> release);

}  // namespace tmdns
