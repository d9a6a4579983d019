#pragma once
// The service tables: discovered instances in three levels (service type, instance name,
// interface), one resolver per leaf, and the service events raised to the facade.
//
// One queue in: the browse's and the resolvers' engine notifications are queued here by the
// engine's event thread, which never waits for the tables, and the tables' one worker
// thread applies them in the order the engine reported them (Post, PostQueryNotification).
// The host's thread only reads (GetServiceRecords, GetNetworkAddress) and, at the end,
// resets.
//
// Every operation on one instance costs the same however many are known: the levels keep
// their order of insertion (the order of the records the device list sees) and are indexed
// by name, and resolvers are found by their id. The number of instances per interface is
// bounded (instancebound.h).
//
// Lock: one mutex guards the table, every resolver, the bound and the callback. It is taken
// after the facade's lock and the query-notification target's lock (querynotifications.cpp)
// and before the host callbacks' and the workers' queue locks; the engine's locks come after
// it (a resolver starts its queries under it). The event callback is called with it held and
// must only hand the event on. Resolvers are destroyed with it released: stopping a query
// waits for the engine's event thread.
#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/bonjourserviceresolver.h"
#include "discovery/instancebound.h"
#include "discovery/querynotifications.h"
#include "discovery/serialworker.h"
#include "discovery/servicerecord.h"
#include "platform/mutex.h"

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
    // Stops being the target, ends the worker, then destroys every resolver.
    ~BonjourServiceHelper();
    BonjourServiceHelper(const BonjourServiceHelper&) = delete;
    BonjourServiceHelper& operator=(const BonjourServiceHelper&) = delete;

    // Stores the callback (null clears it); a set callback is then called once with
    // BONJOUR_EVENT_UPDATE_SERVICE.
    void SetCallback(ServiceEventCallback callback, void* context) EXCLUDES(_lock);

    // The worker's queue. Post queues a job (the browse's notifications: BrowseReply) and
    // PostQueryNotification a resolver's notification (HandleQueryNotification); both only
    // queue, from the engine's event thread. A full queue drops them (logged once per
    // overflow); a stopped worker drops them silently.
    void Post(SerialWorker::Job job);
    void PostQueryNotification(QueryNotification notification) override;
    // Runs what is queued and ends the worker; until ResumeWorker, notifications are dropped.
    void StopWorker();
    void ResumeWorker();

    // A new instance on an interface at its bound displaces the oldest unresolved one there
    // or, when all are resolved, is not tracked (instancebound.h); either is reported once.
    void AddService(const std::string& name, const std::string& type, const std::string& domain,
                    uint32_t interfaceIndex) EXCLUDES(_lock);
    void RemoveService(const std::string& name, const std::string& type, const std::string& domain,
                       uint32_t interfaceIndex) EXCLUDES(_lock);
    // Hands the notification to the resolver it names, if still held; raises an update when
    // what the device list reads changed.
    void HandleQueryNotification(const QueryNotification& notification) EXCLUDES(_lock);

    // True while some leaf holds the resolver with this id.
    bool IsResolverValid(uint64_t resolverId) EXCLUDES(_lock);

    // One record per leaf whose resolver is valid, in table order, read under the lock.
    std::vector<BonjourServiceRecord> GetServiceRecords() EXCLUDES(_lock);
    // The first leaf of (type, name) with this domain and interface; empty and port 0 when none.
    NetworkAddress GetNetworkAddress(uint32_t interfaceIndex, const std::string& name, const std::string& type,
                                     const std::string& domain) EXCLUDES(_lock);

    // Destroys every resolver and empties the table.
    void Reset() EXCLUDES(_lock);
    // Destroys every resolver; the leaves stay, without resolver.
    void DeleteAllResolvers() EXCLUDES(_lock);

    // Number of leaves, in all and on one interface, and of those without TXT data there
    // (tests and diagnostics).
    size_t LeafCount() EXCLUDES(_lock);
    size_t LeafCount(uint32_t interfaceIndex) EXCLUDES(_lock);
    size_t UnresolvedCount(uint32_t interfaceIndex) EXCLUDES(_lock);
    // Instances displaced or turned away by the bound so far.
    uint64_t DisplacedCount() EXCLUDES(_lock);
    uint64_t RefusedCount() EXCLUDES(_lock);

    // The tables' lock, with a diagnostic line naming the holder (TablesLock uses them).
    void EnterCriticalSection() ACQUIRE(_lock);
    void LeaveCriticalSection() RELEASE(_lock);

private:
    class SCOPED_CAPABILITY TablesLock;
    using Resolvers = std::vector<std::unique_ptr<BonjourServiceResolver>>;
    using TypeIt = std::list<ServiceTypeEntry>::iterator;
    using NameIt = std::list<ServiceNameEntry>::iterator;

    // Where a resolver's leaf is, so that a notification or a displacement finds it at once.
    struct Leaf {
        BonjourServiceResolver* resolver = nullptr;
        TypeIt type;
        NameIt name;
    };

    // The entry, or the end of its level (null for the data level).
    TypeIt LocateServiceType(const std::string& type) REQUIRES(_lock);
    NameIt LocateServiceName(ServiceTypeEntry& entry, const std::string& name) REQUIRES(_lock);
    ServiceDataEntry* LocateServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex) REQUIRES(_lock);
    // The leaf of (type, name, interface) through the three look-ups; null when there is none.
    struct Located {
        TypeIt type;
        NameIt name;
        ServiceDataEntry* data = nullptr;
    };
    Located LocateLeafLocked(const std::string& type, const std::string& name, uint32_t interfaceIndex)
        REQUIRES(_lock);
    TypeIt AddServiceType(const std::string& type) REQUIRES(_lock);
    NameIt AddServiceName(ServiceTypeEntry& entry, const std::string& name) REQUIRES(_lock);
    ServiceDataEntry& AddServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex, const std::string& domain)
        REQUIRES(_lock);
    // Takes the located leaf out, and the levels it leaves empty; its resolver, if any, is
    // handed back to be destroyed outside the lock.
    std::unique_ptr<BonjourServiceResolver> TakeLeafLocked(const Located& leaf) REQUIRES(_lock);
    // Every resolver out of the table (the leaves stay), to be destroyed outside the lock.
    Resolvers TakeAllResolversLocked() REQUIRES(_lock);
    // Makes room on the interface for one more resolver: the displaced resolvers go to
    // `displaced`. False when the instance is not to be tracked.
    bool AdmitLocked(uint32_t interfaceIndex, Resolvers& displaced) REQUIRES(_lock);
    // Reports a bound the first time it turns an instance away.
    void ReportBoundLocked(const InstanceBound::Admission& admission, uint32_t interfaceIndex) REQUIRES(_lock);
    // Stops the resolvers' queries and frees them; called without the lock.
    void DestroyResolvers(Resolvers& resolvers, const char* context) EXCLUDES(_lock);
    BonjourServiceResolver* FindResolverLocked(uint64_t resolverId) REQUIRES(_lock);
    void RaiseLocked(ServiceEventKind kind) REQUIRES(_lock);
    void Queue(SerialWorker::Job job, const char* what);

    const std::list<std::string> _acceptedTypes;
    platform::Mutex _lock;
    std::atomic<uint32_t> _owner{0};  // thread holding _lock (diagnostics only; read unlocked)
    std::list<ServiceTypeEntry> _table GUARDED_BY(_lock);
    std::unordered_map<uint64_t, Leaf> _leaves GUARDED_BY(_lock);  // by resolver id
    InstanceBound _bound GUARDED_BY(_lock);
    bool _unresolvedBoundReported GUARDED_BY(_lock) = false;
    bool _trackedBoundReported GUARDED_BY(_lock) = false;
    uint64_t _displaced GUARDED_BY(_lock) = 0;
    uint64_t _refused GUARDED_BY(_lock) = 0;
    ServiceEventCallback _callback GUARDED_BY(_lock) = nullptr;
    void* _context GUARDED_BY(_lock) = nullptr;
    uint64_t _nextResolverId GUARDED_BY(_lock) = 1;

    // A full queue was logged and has had no room since (set and cleared by the posters).
    std::atomic<bool> _overflowLogged{false};
    // Last: its jobs use everything above. Named dovex-discovery.
    SerialWorker _worker;
};

}  // namespace discovery
