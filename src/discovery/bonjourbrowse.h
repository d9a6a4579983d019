#pragma once
// The one engine browse of the service type. Its notifications arrive on the engine's event
// thread and are handed to a worker of the browse, which adds or removes the instance in the
// service tables; so the event thread never waits for the tables' lock, and notifications
// of one instance are applied in the order the engine reported them.
#include <cstdint>
#include <string>

#include "discovery/serialworker.h"
#include "engine/api/tmdns.h"

namespace discovery {

class BonjourServiceHelper;

class BonjourBrowse {
public:
    // Starts browsing at once.
    BonjourBrowse(BonjourServiceHelper* tables, std::string domain);
    ~BonjourBrowse();  // StopBrowse
    BonjourBrowse(const BonjourBrowse&) = delete;
    BonjourBrowse& operator=(const BonjourBrowse&) = delete;

    void StartBrowse();
    // Stops the engine browse, lets the worker finish what it was given, and resets the
    // tables (every resolver is deleted).
    void StopBrowse();

    void BrowseReply(NotificationState state, uint32_t interfaceIndex, const std::string& instance,
                     const std::string& type, const std::string& domain);

    uint64_t handle() const { return _handle; }

    // The TmdnsBrowseCallback; the context is the BonjourBrowse.
    static void MyBrowseNotify(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* instance, const char* type, const char* domain, void* context);

private:
    void StartMDNSBrowse();

    const std::string _serviceType;
    const std::string _domain;
    BonjourServiceHelper* const _tables;
    uint64_t _handle = 0;
    SerialWorker _worker;
};

}  // namespace discovery
