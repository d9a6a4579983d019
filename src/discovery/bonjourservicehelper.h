#pragma once
// The service tables: discovered instances in three levels (service type, instance name,
// interface), one resolver per leaf, and the service events raised to the facade.
//
// Lock: one recursive mutex guards the table, every resolver's fields and the callback. It
// is taken after the facade's lock and the query-notification dispatch (querynotifications.h)
// and before nothing else of this layer. The event callback is called with it held; it must
// only hand the event on.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "discovery/bonjourserviceresolver.h"
#include "discovery/querynotifications.h"
#include "discovery/servicerecord.h"

namespace discovery {

struct ServiceDataEntry {
    uint32_t interfaceIndex = 0;
    std::string interfaceName;
    std::string domain;
    std::string fullName;
    std::unique_ptr<BonjourServiceResolver> resolver;
};

struct ServiceNameEntry {
    std::string instanceName;
    std::vector<ServiceDataEntry> data;
};

struct ServiceTypeEntry {
    std::string serviceType;
    std::vector<ServiceNameEntry> names;
};

class BonjourServiceHelper final : public QueryNotificationTarget {
public:
    BonjourServiceHelper();   // becomes the target of query notifications
    ~BonjourServiceHelper();  // stops being the target, then destroys every resolver
    BonjourServiceHelper(const BonjourServiceHelper&) = delete;
    BonjourServiceHelper& operator=(const BonjourServiceHelper&) = delete;

    // Stores the callback (null clears it); a set callback is then called once with
    // BONJOUR_EVENT_UPDATE_SERVICE.
    void SetCallback(ServiceEventCallback callback, void* context);

    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    uint32_t interfaceIndex);
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain,
                       uint32_t interfaceIndex);

    // True while some leaf holds the resolver with this id.
    bool IsResolverValid(uint64_t resolverId);

    // One record per leaf whose resolver is valid, in table order, read under the lock.
    std::vector<BonjourServiceRecord> GetServiceRecords();
    // The first leaf of (type, name) with this domain and interface; empty and port 0 when none.
    NetworkAddress GetNetworkAddress(uint32_t interfaceIndex, const std::string& name, const std::string& type,
                                     const std::string& domain);

    // Destroys every resolver and empties the table.
    void Reset();
    void DeleteAllResolvers();

    // Number of leaves (tests and diagnostics).
    size_t LeafCount();

    // The query-notification thread's entry: updates the resolver it names, if still held.
    void HandleQueryNotification(const QueryNotification& notification) override;

    void EnterCriticalSection();
    void LeaveCriticalSection();

private:
    ServiceTypeEntry* LocateServiceType(const std::string& type);
    ServiceNameEntry* LocateServiceName(ServiceTypeEntry& entry, const std::string& name);
    ServiceDataEntry* LocateServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex);
    ServiceTypeEntry& AddServiceType(const std::string& type);
    ServiceNameEntry& AddServiceName(ServiceTypeEntry& entry, const std::string& name);
    ServiceDataEntry& AddServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex, const std::string& domain);
    BonjourServiceResolver* FindResolver(uint64_t resolverId);
    void RaiseLocked(ServiceEventKind kind);

    std::list<std::string> _acceptedTypes;
    std::recursive_mutex _lock;
    std::atomic<uint32_t> _owner{0};  // thread holding _lock (diagnostics only)
    std::vector<ServiceTypeEntry> _table;
    ServiceEventCallback _callback = nullptr;
    void* _context = nullptr;
    uint64_t _nextResolverId = 1;
};

}  // namespace discovery
