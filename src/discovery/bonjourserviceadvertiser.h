#pragma once
// Publishes this machine as one instance of the service type with the TXT record of
// advertisementtxt.h, on a TCP port reserved for the advertiser's life, and sends a new
// TXT record when the local adapters' hardware or IPv4 addresses change (a listener thread
// woken by the platform's rtnetlink monitor) or when the host asks for it (UpdateRecord).
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "discovery/advertisementtxt.h"
#include "engine/api/tmdns.h"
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

    void StartRegistration();
    void StopRegistration();
    // Rebuilds the TXT record from fresh address records and the current texts and sends it.
    int UpdateRecord();
    // True when the local address records differ from those of the last build.
    bool IsRegInfoChanged();

    static void myAdvertiseNotify(uint64_t handle, TMDNS_Status status, NotificationState state, const char* instance,
                                  const char* type, const char* domain, void* context);

private:
    void MDNSStartRegister();
    void IpChangeListener();
    AdvertisementTexts CurrentTexts();

    const std::string _serviceType;
    const std::list<char> _serviceFlags;
    const uint32_t _hostPort;
    platform::ReservedTcpPort _reserved;

    // Serializes building and sending TXT records (host thread and listener thread).
    std::mutex _buildLock;
    std::list<MacIpRecord> _addressRecords;  // guarded by _buildLock
    uint64_t _handle = 0;                    // guarded by _buildLock

    // Listener: woken by the monitor's subscriber or by StopRegistration.
    std::mutex _listenerLock;
    std::condition_variable _listenerWake;
    bool _addressChanged = false;  // guarded by _listenerLock
    bool _stop = false;            // guarded by _listenerLock
    std::thread _listener;
    std::unique_ptr<platform::NetlinkMonitor> _monitor;
};

}  // namespace discovery
