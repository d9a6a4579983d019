#pragma once
// Publishes this machine as one instance of the service type with the TXT record of
// advertisementtxt.h, on a TCP port reserved for the advertiser's life, and sends a new
// TXT record when the local adapters' hardware or IPv4 addresses change (a listener thread
// woken by the platform's rtnetlink monitor) or when the host asks for it (UpdateRecord).
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <thread>

#include "discovery/advertisementtxt.h"
#include "engine/api/tmdns.h"
#include "platform/mutex.h"
#include "platform/reserved_port.h"

namespace platform {
class NetlinkMonitor;
}

namespace discovery {

class BonjourServiceAdvertiser {
public:
    // Reserves the port, starts the listener and the advertisement.
    BonjourServiceAdvertiser(std::list<char> serviceFlags, uint32_t hostPort);
    // Stops the listener (joined) and withdraws the advertisement (its goodbye is sent).
    ~BonjourServiceAdvertiser();
    BonjourServiceAdvertiser(const BonjourServiceAdvertiser&) = delete;
    BonjourServiceAdvertiser& operator=(const BonjourServiceAdvertiser&) = delete;

    void StartRegistration() EXCLUDES(_buildLock, _listenerLock);
    void StopRegistration() EXCLUDES(_buildLock, _listenerLock);
    // Rebuilds the TXT record from fresh address records and the current texts and sends it.
    // Returns 0 (a failure to send is logged).
    int UpdateRecord() EXCLUDES(_buildLock);
    // True when the local address records differ from those of the last build.
    bool IsRegInfoChanged() EXCLUDES(_buildLock);

    static void myAdvertiseNotify(uint64_t handle, TMDNS_Status status, NotificationState state, const char* instance,
                                  const char* type, const char* domain, void* context);

private:
    void MDNSStartRegister() EXCLUDES(_buildLock);
    void IpChangeListener() EXCLUDES(_listenerLock);
    AdvertisementTexts CurrentTextsLocked() REQUIRES(_buildLock);

    const std::string _serviceType;
    const std::list<char> _serviceFlags;
    const uint32_t _hostPort;
    platform::ReservedTcpPort _reserved;

    // Serializes building and sending TXT records (host thread and listener thread). Taken
    // after the coordinator's advertiser lock; the engine's locks come after it. Never held
    // together with _listenerLock.
    platform::Mutex _buildLock;
    std::list<MacIpRecord> _addressRecords GUARDED_BY(_buildLock);
    uint64_t _handle GUARDED_BY(_buildLock) = 0;

    // Listener: woken by the monitor's subscriber or by StopRegistration.
    platform::Mutex _listenerLock;
    std::condition_variable _listenerWake;
    bool _addressChanged GUARDED_BY(_listenerLock) = false;
    bool _stop GUARDED_BY(_listenerLock) = false;
    // Started and joined by the owner's thread (StartRegistration, StopRegistration) only.
    std::thread _listener;                               // "dovex-ipchange"
    std::unique_ptr<platform::NetlinkMonitor> _monitor;  // its thread: "dovex-netlink"
};

}  // namespace discovery
