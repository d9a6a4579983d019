#pragma once
// The service tables: discovered instances in three levels (service type, instance name,
// interface), one resolver per leaf, and the service events raised to the facade.
//
// Every operation on one instance costs the same however many are known: the levels keep
// their order of insertion (the order of the records the device list sees) and are indexed
// by name, and resolvers are found by their id. The number of instances per interface is
// bounded (instancebound.h).
//
// Lock: one recursive mutex guards the table, every resolver's fields, the bound and the
// callback. It is taken after the facade's lock and the query-notification dispatch
// (querynotifications.h) and before nothing else of this layer. The event callback is called
// with it held; it must only hand the event on.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/bonjourserviceresolver.h"
#include "discovery/instancebound.h"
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

// One entry per interface: a few at most, so the level is a vector searched in order.
struct ServiceNameEntry {
    std::string instanceName;
    std::vector<ServiceDataEntry> data;
};

struct ServiceTypeEntry {
    std::string serviceType;
    std::list<ServiceNameEntry> names;  // insertion order
    std::unordered_map<std::string, std::list<ServiceNameEntry>::iterator> byName;
};

class BonjourServiceHelper final : public QueryNotificationTarget {
public:
    // Becomes the target of query notifications. The bounds are those of InstanceBound.
    explicit BonjourServiceHelper(size_t maxTrackedPerInterface = InstanceBound::kMaxTrackedPerInterface,
                                  size_t maxUnresolvedPerInterface = InstanceBound::kMaxUnresolvedPerInterface);
    ~BonjourServiceHelper();  // stops being the target, then destroys every resolver
    BonjourServiceHelper(const BonjourServiceHelper&) = delete;
    BonjourServiceHelper& operator=(const BonjourServiceHelper&) = delete;

    // Stores the callback (null clears it); a set callback is then called once with
    // BONJOUR_EVENT_UPDATE_SERVICE.
    void SetCallback(ServiceEventCallback callback, void* context);

    // A new instance on an interface at its bound displaces the oldest unresolved one there
    // or, when all are resolved, is not tracked (instancebound.h); either is reported once.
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

    // Number of leaves, in all and on one interface, and of those without TXT data there
    // (tests and diagnostics).
    size_t LeafCount();
    size_t LeafCount(uint32_t interfaceIndex);
    size_t UnresolvedCount(uint32_t interfaceIndex);
    // Instances displaced or turned away by the bound so far.
    uint64_t DisplacedCount();
    uint64_t RefusedCount();

    // The query-notification thread's entry: updates the resolver it names, if still held.
    void HandleQueryNotification(const QueryNotification& notification) override;

    void EnterCriticalSection();
    void LeaveCriticalSection();

private:
    // Where a resolver's leaf is, so that a notification or a displacement finds it at once.
    struct Leaf {
        BonjourServiceResolver* resolver = nullptr;
        std::list<ServiceTypeEntry>::iterator type;
        std::list<ServiceNameEntry>::iterator name;
    };

    using TypeIt = std::list<ServiceTypeEntry>::iterator;
    using NameIt = std::list<ServiceNameEntry>::iterator;

    // The entry, or the end of its level.
    TypeIt LocateServiceType(const std::string& type);
    NameIt LocateServiceName(ServiceTypeEntry& entry, const std::string& name);
    ServiceDataEntry* LocateServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex);
    TypeIt AddServiceType(const std::string& type);
    NameIt AddServiceName(ServiceTypeEntry& entry, const std::string& name);
    ServiceDataEntry& AddServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex, const std::string& domain);
    // Takes the leaf of the interface out of (type, name), and the levels it leaves empty;
    // its resolver, if any, is handed back to be destroyed outside the lock.
    std::unique_ptr<BonjourServiceResolver> TakeLeafLocked(TypeIt type, NameIt name, uint32_t interfaceIndex);
    // Makes room on the interface for one more resolver: the displaced resolvers go to
    // `displaced`. False when the instance is not to be tracked.
    bool AdmitLocked(uint32_t interfaceIndex, std::vector<std::unique_ptr<BonjourServiceResolver>>& displaced);
    // Reports a bound the first time it turns an instance away.
    void ReportBoundLocked(const InstanceBound::Admission& admission, uint32_t interfaceIndex);
    // Stops the resolvers' queries and frees them; called without the lock.
    void DestroyResolvers(std::vector<std::unique_ptr<BonjourServiceResolver>>& resolvers, const char* context);
    BonjourServiceResolver* FindResolver(uint64_t resolverId);
    void RaiseLocked(ServiceEventKind kind);

    std::list<std::string> _acceptedTypes;
    std::recursive_mutex _lock;
    std::atomic<uint32_t> _owner{0};  // thread holding _lock (diagnostics only)
    std::list<ServiceTypeEntry> _table;
    std::unordered_map<uint64_t, Leaf> _leaves;  // by resolver id
    InstanceBound _bound;
    bool _unresolvedBoundReported = false;
    bool _trackedBoundReported = false;
    uint64_t _displaced = 0;
    uint64_t _refused = 0;
    ServiceEventCallback _callback = nullptr;
    void* _context = nullptr;
    uint64_t _nextResolverId = 1;
};

}  // namespace discovery
