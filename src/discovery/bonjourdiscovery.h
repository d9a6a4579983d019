#pragma once
// The discovery layer's root: brings the engine up and down, runs the thread on which the
// engine's callbacks arrive, and owns the browse, the service tables and the advertiser.
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "discovery/servicerecord.h"
#include "platform/mutex.h"

namespace discovery {

class BonjourBrowse;
class BonjourServiceHelper;
class BonjourServiceAdvertiser;

class BonjourDiscovery {
public:
    // TmdnsInitialize, the event thread, the tables and the browse (which starts at once).
    BonjourDiscovery();
    // The advertiser (goodbye), the browse with every resolver, the tables; then
    // TmdnsUninitialize and TmdnsCancelEvents; the event thread is joined.
    ~BonjourDiscovery();
    BonjourDiscovery(const BonjourDiscovery&) = delete;
    BonjourDiscovery& operator=(const BonjourDiscovery&) = delete;

    // Replaces the advertiser: the old one is withdrawn completely before the new one starts.
    void RegisterServices(uint32_t hostPort, const std::list<char>& serviceFlags) EXCLUDES(_advertiserLock);
    void DeregisterServices() EXCLUDES(_advertiserLock);
    void BonjourServiceUpdateRecord() EXCLUDES(_advertiserLock);

    // Every resolved peer service (valid resolvers), in table order.
    void GetServices(std::list<BonjourServiceRecord>& out);
    NetworkAddress GetNetworkAddress(uint32_t interfaceIndex, const std::string& name, const std::string& type,
                                     const std::string& domain);
    void SetCallback(ServiceEventCallback callback, void* context);

private:
    void MDNSCallBackThreadProc() EXCLUDES(_eventsLock);
    void JoinEventThread() EXCLUDES(_eventsLock);

    std::thread _events;  // "dovex-events": sits in TmdnsProcessEvents
    platform::Mutex _eventsLock;
    std::condition_variable _eventsDone;
    bool _eventsFinished GUARDED_BY(_eventsLock) = false;

    std::unique_ptr<BonjourServiceHelper> _tables;
    std::unique_ptr<BonjourBrowse> _browse;
    // Guards _advertiser; after the facade's lock, before the advertiser's own locks.
    platform::Mutex _advertiserLock;
    std::unique_ptr<BonjourServiceAdvertiser> _advertiser GUARDED_BY(_advertiserLock);
};

}  // namespace discovery
