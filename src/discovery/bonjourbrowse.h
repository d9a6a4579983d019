#pragma once
// The one engine browse of the service type. Its notifications arrive on the engine's event
// thread and are queued for the service tables' worker, which adds or removes the instance;
// so the event thread never waits for the tables' lock, and the browse's notifications and
// the resolvers' are applied in the order the engine reported them.
#include <cstdint>
#include <string>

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
    // Stops the engine browse, lets the tables' worker finish what it was given, and resets
    // the tables (every resolver is deleted).
    void StopBrowse();

    void BrowseReply(NotificationState state, uint32_t interfaceIndex, const std::string& instance,
                     const std::string& type, const std::string& domain);

    uint64_t handle() const { return _handle; }

    // The TmdnsBrowseCallback; the context is the BonjourBrowse.
    static void MyBrowseNotify(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* instance, const char* type, const char* domain, void* context);

private:
    void StartMDNSBrowse();
    void StopEngineBrowse();  // TmdnsStopBrowse of a running browse

    const std::string _serviceType;
    const std::string _domain;
    BonjourServiceHelper* const _tables;
    uint64_t _handle = 0;
};

}  // namespace discovery
