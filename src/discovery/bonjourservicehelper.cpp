/*
 * Holds the discovered instances in a tree of service type, instance name and interface, where a
 * leaf owns the resolver for one instance on one interface. Browse and query notifications pass
 * through one worker queue, whose jobs change the tree under the tables' lock; host calls read it
 * under the same lock. Beside the tree, _leaves finds a leaf by resolver id and _bound limits the
 * instances per interface, and the three must change together. Changes raise events through the
 * host's callback. Resolvers are moved out under the lock and destroyed after it is released.
 */
#include "discovery/bonjourservicehelper.h"

#include <algorithm>
#include <cstdio>

#include "diag/boundnotice.h"
#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "engine/api/instancename.h"
#include "platform/thread_id.h"

namespace discovery {

// Holds the tables' lock for a scope, through EnterCriticalSection/LeaveCriticalSection.
class SCOPED_CAPABILITY BonjourServiceHelper::TablesLock {
public:
    explicit TablesLock(BonjourServiceHelper& tables) ACQUIRE(tables._lock) : _tables(tables) {
        _tables.EnterCriticalSection();
    }
    ~TablesLock() RELEASE() { _tables.LeaveCriticalSection(); }
    TablesLock(const TablesLock&) = delete;
    TablesLock& operator=(const TablesLock&) = delete;

private:
    BonjourServiceHelper& _tables;
};

BonjourServiceHelper::BonjourServiceHelper(size_t maxTrackedPerInterface, size_t maxUnresolvedPerInterface)
    : _acceptedTypes{kServiceType}, _bound(maxTrackedPerInterface, maxUnresolvedPerInterface), _worker("dovex-discovery") {
    // Done last, when the worker and the tables exist, since query notifications can be handed
    // here from now on.
    SetQueryTarget(this);
}

// The order matters: with the query target still set, notifications could be queued behind the
// worker's stop, and with the worker still running, a job could add a leaf to the emptied tables.
BonjourServiceHelper::~BonjourServiceHelper() {
    ClearQueryTarget(this);  // returns once no notification is being handed here
    _worker.Stop();           // what was queued is applied; nothing runs on the tables after this
    Resolvers all;
    {
        TablesLock hold(*this);
        all = TakeAllResolversLocked();
        _table.clear();
        _callback = nullptr;
        _context = nullptr;
    }
    DestroyResolvers(all, "~BonjourServiceHelper");
}

void BonjourServiceHelper::EnterCriticalSection() {
    // Logged before waiting, so the last line of a blocked thread names the holder. _owner is read
    // without the lock and may already be out of date; 0 means that no holder is recorded.
    diag::CLogger::Instance().Log("Current Thread = %u     Current Owner = %u", platform::CurrentThreadId(),
                                  _owner.load());
    _lock.lock();
    _owner = platform::CurrentThreadId();
}

void BonjourServiceHelper::LeaveCriticalSection() {
    // Cleared while the lock is still held; after the unlock it could wipe out the id the next
    // owner has just stored.
    _owner = 0;
    _lock.unlock();
}

void BonjourServiceHelper::Queue(SerialWorker::Job job, const char* what) {
    const bool full = _worker.Post(std::move(job)) == SerialWorker::Posted::Full;
    // A job that finds the queue full is lost, not tried again. A run of losses is logged once,
    // because exchange returns the old value: of three in a row the first finds false and logs,
    // the next two find true. A post that fits clears the flag for the next run.
    if (!full) {
        _overflowLogged.store(false, std::memory_order_relaxed);
    } else if (!_overflowLogged.exchange(true, std::memory_order_relaxed)) {
        diag::CLogger::Instance().Log("discovery: the notification queue is full (%zu), dropping %s notifications",
                                      SerialWorker::kMaxQueued, what);
    }
}

void BonjourServiceHelper::Post(SerialWorker::Job job) { Queue(std::move(job), "browse"); }

void BonjourServiceHelper::PostQueryNotification(QueryNotification notification) {
    // The job owns the notification and names its resolver by id, since the resolver may be gone
    // by the time the job runs; HandleQueryNotification looks it up again.
    Queue(
        [this, n = std::move(notification)] {
            try {
                HandleQueryNotification(n);
            } catch (const std::exception& e) {
                diag::CLogger::Instance().Log("ERROR 01: BonjourServiceResolver queryrecord_reply -- EXCEPTION -- %s",
                                              e.what());
            }
        },
        "query");
}

void BonjourServiceHelper::StopWorker() { _worker.Stop(); }

void BonjourServiceHelper::ResumeWorker() { _worker.Resume(); }

// Calls the host with the tables' lock held, which keeps events in the order of the changes. The
// callback must therefore not wait for another thread that needs the tables. The event lives on
// the stack, so a host that wants to keep it has to copy it.
void BonjourServiceHelper::RaiseLocked(ServiceEventKind kind) {
    if (_callback == nullptr) return;
    ServiceEvent event;
    event.kind = kind;
    _callback(&event, _context);
}

void BonjourServiceHelper::SetCallback(ServiceEventCallback callback, void* context) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::SetCallback");
    ServiceEventCallback set = nullptr;
    void* setContext = nullptr;
    {
        // RaiseLocked runs under this lock too, so once the swap is done the worker makes no more
        // calls to the old callback.
        TablesLock hold(*this);
        _callback = callback;
        _context = callback ? context : nullptr;
        set = _callback;
        setContext = _context;
    }
    if (set != nullptr) {
        diag::CLogger::Instance().Log(
            "exit : (%p) BonjourServiceHelper::SetCallback - send event BONJOUR_EVENT_UPDATE_SERVICE",
            static_cast<void*>(this));
        // A new callback is called at once, because services found before it was set raised no
        // event for it. The copies made above let this happen with the lock released.
        ServiceEvent event;
        event.kind = BONJOUR_EVENT_UPDATE_SERVICE;
        set(&event, setContext);
    }
}

BonjourServiceHelper::TypeIt BonjourServiceHelper::LocateServiceType(const std::string& type) {
    // One entry per accepted type: a walk of one or two entries.
    return std::find_if(_table.begin(), _table.end(), [&](const ServiceTypeEntry& e) { return e.serviceType == type; });
}

BonjourServiceHelper::NameIt BonjourServiceHelper::LocateServiceName(ServiceTypeEntry& entry, const std::string& name) {
    // byName is an index into names, which keeps the order of arrival; the stored iterators must
    // stay valid while other names are added and erased.
    const auto it = entry.byName.find(name);
    return it == entry.byName.end() ? entry.names.end() : it->second;
}

ServiceDataEntry* BonjourServiceHelper::LocateServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex) {
    for (ServiceDataEntry& e : entry.data)
        if (e.interfaceIndex == interfaceIndex) return &e;
    return nullptr;
}

BonjourServiceHelper::Located BonjourServiceHelper::LocateLeafLocked(const std::string& type, const std::string& name,
                                                                     uint32_t interfaceIndex) {
    // The search stops at the first level that is missing. Callers test data first: while it is
    // null, type and name may not point at an entry.
    Located found;
    found.type = LocateServiceType(type);
    if (found.type == _table.end()) return found;
    found.name = LocateServiceName(*found.type, name);
    if (found.name == found.type->names.end()) return found;
    found.data = LocateServiceData(*found.name, interfaceIndex);
    return found;
}

BonjourServiceHelper::TypeIt BonjourServiceHelper::AddServiceType(const std::string& type) {
    return _table.insert(_table.end(), ServiceTypeEntry{type, {}, {}});
}

BonjourServiceHelper::NameIt BonjourServiceHelper::AddServiceName(ServiceTypeEntry& entry, const std::string& name) {
    const NameIt added = entry.names.insert(entry.names.end(), ServiceNameEntry{name, {}});
    entry.byName.emplace(name, added);
    return added;
}

ServiceDataEntry& BonjourServiceHelper::AddServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex,
                                                       const std::string& domain) {
    ServiceDataEntry data;
    data.interfaceIndex = interfaceIndex;
    data.interfaceName = BonjourServiceResolver::GetInterfaceName(interfaceIndex);
    data.domain = domain;
    entry.data.push_back(std::move(data));
    return entry.data.back();
}

// Takes one leaf out of the tree, _leaves and _bound and hands its resolver to the caller, who
// destroys it after unlocking. leaf.data must not be null. Levels left empty go too, so iterators
// to them may be stale afterwards.
std::unique_ptr<BonjourServiceResolver> BonjourServiceHelper::TakeLeafLocked(const Located& leaf) {
    // Moved out first; the erase below would otherwise destroy it while the lock is held.
    std::unique_ptr<BonjourServiceResolver> taken = std::move(leaf.data->resolver);
    auto& data = leaf.name->data;
    // The pointer becomes an index: for the third entry the difference is 2, and begin() + 2 is
    // erased.
    data.erase(data.begin() + (leaf.data - data.data()));
    if (taken) {
        _leaves.erase(taken->id());
        _bound.Forget(taken->id());
    }
    if (data.empty()) {
        // The index goes first, because its key is read from the name entry that the next line
        // destroys.
        leaf.type->byName.erase(leaf.name->instanceName);
        leaf.type->names.erase(leaf.name);
    }
    if (leaf.type->names.empty()) _table.erase(leaf.type);
    return taken;
}

// Empties the leaves but keeps the tree itself: Reset and the destructor clear it next, while
// DeleteAllResolvers leaves it for AddService to fill again.
BonjourServiceHelper::Resolvers BonjourServiceHelper::TakeAllResolversLocked() {
    Resolvers taken;
    for (ServiceTypeEntry& t : _table)
        for (ServiceNameEntry& n : t.names)
            for (ServiceDataEntry& d : n.data)
                if (d.resolver) taken.push_back(std::move(d.resolver));
    // These entries point to resolvers the caller is about to delete. With them gone, a
    // notification still queued finds no resolver and is ignored.
    _leaves.clear();
    _bound.Clear();
    return taken;
}

void BonjourServiceHelper::ReportBoundLocked(const InstanceBound::Admission& admission, uint32_t interfaceIndex) {
    // Each kind is reported once for this object, whichever interface reaches its bound first; one
    // call can report both.
    const bool unresolved = admission.unresolvedBoundHit && !_unresolvedBoundReported;
    const bool tracked = admission.trackedBoundHit && !_trackedBoundReported;
    if (!unresolved && !tracked) return;
    const std::string interfaceName = BonjourServiceResolver::GetInterfaceName(interfaceIndex);
    const auto report = [&](size_t most, const char* which, const char* then) {
        char text[320];
        // With a bound of 8 reached on interface 2, named eth0, the text begins: discovery: 8
        // instances without TXT data on interface 2 (eth0), the most tracked there. A text that is
        // too long is cut to 319 characters.
        std::snprintf(text, sizeof text, "discovery: %zu instances%s on interface %u (%s), the most tracked there; %s",
                      most, which, interfaceIndex, interfaceName.c_str(), then);
        diag::ReportBoundReached(text);
    };
    if (unresolved) {
        _unresolvedBoundReported = true;
        report(_bound.maxUnresolved(), " without TXT data", "each new instance displaces the oldest of them");
    }
    if (tracked) {
        _trackedBoundReported = true;
        report(_bound.maxTracked(), "",
               "a new instance displaces the oldest one without TXT data, or is not tracked while all have it");
    }
}

bool BonjourServiceHelper::AdmitLocked(uint32_t interfaceIndex, Resolvers& displaced) {
    // _bound decides and names the ids that must go; carrying it out is this method's part. On a
    // refusal it returns before displacing anything.
    const InstanceBound::Admission admission = _bound.Admit(interfaceIndex);
    ReportBoundLocked(admission, interfaceIndex);
    if (!admission.admitted) {
        ++_refused;
        return false;
    }
    for (const uint64_t id : admission.displace) {
        const auto leaf = _leaves.find(id);
        // An id that no longer has a leaf is dropped from _bound, so it stops taking up room.
        if (leaf == _leaves.end()) {
            _bound.Forget(id);
            continue;
        }
        const BonjourServiceResolver& resolver = *leaf->second.resolver;
        diag::CLogger::Instance().Log("BonjourServiceHelper::AddService - displacing %s : %u",
                                      resolver.fullName().c_str(), resolver.interfaceIndex());
        // The iterators are copied out because TakeLeafLocked erases the _leaves entry they come
        // from. The resolver itself lives on in displaced until the caller destroys it.
        Located where{leaf->second.type, leaf->second.name, nullptr};
        where.data = LocateServiceData(*where.name, resolver.interfaceIndex());
        displaced.push_back(TakeLeafLocked(where));
        ++_displaced;
    }
    return true;
}

void BonjourServiceHelper::DestroyResolvers(Resolvers& resolvers, const char* context) {
    diag::CLogger& log = diag::CLogger::Instance();
    for (auto& resolver : resolvers) {
        // Null entries occur: RemoveService may take a leaf whose resolver DeleteAllResolvers had
        // already taken.
        if (!resolver) continue;
        log.Log("exit 02 : (%p) BonjourServiceHelper::%s - delete resolver for %s : %s : %s : %u",
                static_cast<void*>(this), context, resolver->serviceType().c_str(), resolver->instanceName().c_str(),
                resolver->domain().c_str(), resolver->interfaceIndex());
        try {
            resolver.reset();  // stops its queries
        } catch (const std::exception& e) {
            log.Log("ERROR 01: BonjourServiceHelper delete resolver -- EXCEPTION -- %s", e.what());
        }
    }
    resolvers.clear();
}

void BonjourServiceHelper::AddService(const std::string& name, const std::string& type, const std::string& domain,
                                      uint32_t interfaceIndex) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::AddService");
    diag::CLogger& log = diag::CLogger::Instance();
    if (!_acceptedTypes.empty() && std::find(_acceptedTypes.begin(), _acceptedTypes.end(), type) == _acceptedTypes.end()) {
        log.Log("skip    : (%p) BonjourServiceHelper::AddService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        return;
    }
    log.Log("Entering BonjourServiceHelper::AddService");
    Resolvers displaced;
    {
        TablesLock hold(*this);
        log.Log("enter   : (%p) BonjourServiceHelper::AddService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        const Located leaf = LocateLeafLocked(type, name, interfaceIndex);
        // An instance reported again keeps its resolver, needs no admission and goes straight to
        // OnBrowseAdded.
        BonjourServiceResolver* resolver = leaf.data ? leaf.data->resolver.get() : nullptr;
        // A new leaf needs room first; making room may take away levels looked up above.
        if (resolver == nullptr && AdmitLocked(interfaceIndex, displaced)) {
            TypeIt typeIt = LocateServiceType(type);
            if (typeIt == _table.end()) typeIt = AddServiceType(type);
            NameIt nameIt = LocateServiceName(*typeIt, name);
            if (nameIt == typeIt->names.end()) nameIt = AddServiceName(*typeIt, name);
            ServiceDataEntry* data = LocateServiceData(*nameIt, interfaceIndex);
            // A leaf without a resolver is left by DeleteAllResolvers and is used again, so a name
            // keeps one leaf per interface.
            if (data == nullptr) data = &AddServiceData(*nameIt, interfaceIndex, domain);
            // The reported domain is not used: the engine serves only "local".
            data->fullName = tmdns::InstanceFullName(name, type, "local");
            // Ids count up and are not used twice, so a late notification for a removed resolver
            // cannot reach a new one of the same name.
            data->resolver = std::make_unique<BonjourServiceResolver>(_nextResolverId++, interfaceIndex,
                                                                      data->fullName, name, type, domain);
            resolver = data->resolver.get();
            _leaves[resolver->id()] = Leaf{resolver, typeIt, nameIt};
            _bound.Add(interfaceIndex, resolver->id());
        }
        if (resolver != nullptr) {
            resolver->OnBrowseAdded();
            // Runs for new and known resolvers alike, after Add has made the id known. Having data
            // protects an instance from displacement, so this has to be right before the next
            // admission.
            _bound.SetResolved(resolver->id(), resolver->HasData());
            log.Log("exit    : (%p) BonjourServiceHelper::AddService - %s : %s : %s : %u", static_cast<void*>(this),
                    type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
            if (_callback != nullptr)
                log.Log("exit 02 : (%p) BonjourServiceHelper::AddService - send event BONJOUR_EVENT_ADD_SERVICE",
                        static_cast<void*>(this));
            RaiseLocked(BONJOUR_EVENT_ADD_SERVICE);
        } else {
            log.Log("skip    : (%p) BonjourServiceHelper::AddService - interface %u is full - %s : %s",
                    static_cast<void*>(this), interfaceIndex, type.c_str(), name.c_str());
        }
    }
    log.Log("Exiting BonjourServiceHelper::AddService");
    DestroyResolvers(displaced, "AddService");
}

void BonjourServiceHelper::RemoveService(const std::string& name, const std::string& type, const std::string& domain,
                                         uint32_t interfaceIndex) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::RemoveService");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering BonjourServiceHelper::RemoveService");
    Resolvers removed;
    {
        TablesLock hold(*this);
        log.Log("enter   : (%p) BonjourServiceHelper::RemoveService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        // The domain plays no part in the match.
        const Located leaf = LocateLeafLocked(type, name, interfaceIndex);
        // An unknown instance changes nothing in the tables; the event below is raised in both
        // cases.
        if (leaf.data != nullptr) removed.push_back(TakeLeafLocked(leaf));
        if (_callback != nullptr)
            log.Log("exit 03 : (%p) BonjourServiceHelper::RemoveService - send event BONJOUR_EVENT_REMOVE_SERVICE",
                    static_cast<void*>(this));
        RaiseLocked(BONJOUR_EVENT_REMOVE_SERVICE);
        log.Log("exit 01 : (%p) BonjourServiceHelper::RemoveService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
    }
    log.Log("Exiting BonjourServiceHelper::RemoveService");
    DestroyResolvers(removed, "RemoveService");
}

// The pointer is good only while the lock is held; code outside it keeps the id instead.
BonjourServiceResolver* BonjourServiceHelper::FindResolverLocked(uint64_t resolverId) {
    const auto it = _leaves.find(resolverId);
    return it == _leaves.end() ? nullptr : it->second.resolver;
}

bool BonjourServiceHelper::IsResolverValid(uint64_t resolverId) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::IsResolverValid");
    TablesLock hold(*this);
    const bool held = FindResolverLocked(resolverId) != nullptr;
    diag::CLogger::Instance().Log("Exiting BonjourServiceHelper::IsResolverValid");
    return held;
}

void BonjourServiceHelper::HandleQueryNotification(const QueryNotification& n) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::HandleQueryNotification");
    TablesLock hold(*this);
    BonjourServiceResolver* resolver = FindResolverLocked(n.resolverId);
    if (resolver == nullptr) return;  // removed meanwhile
    const bool visibleChange = resolver->OnRecordNotification(n.state, n.rrtype, n.data);
    // Updated even when nothing visible changed, because gaining or losing data changes which
    // instances may be displaced.
    _bound.SetResolved(resolver->id(), resolver->HasData());
    if (visibleChange) RaiseLocked(BONJOUR_EVENT_UPDATE_SERVICE);
}

std::vector<BonjourServiceRecord> BonjourServiceHelper::GetServiceRecords() {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::GetServices");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering BonjourServiceHelper::GetServices");
    std::vector<BonjourServiceRecord> records;
    {
        TablesLock hold(*this);
        log.Log("enter   : (%p) BonjourServiceHelper::GetServices", static_cast<void*>(this));
        for (const ServiceTypeEntry& t : _table)
            for (const ServiceNameEntry& n : t.names)
                for (const ServiceDataEntry& d : n.data) {
                    const BonjourServiceResolver* r = d.resolver.get();
                    // A leaf emptied by DeleteAllResolvers, or a resolver whose valid() is not 1,
                    // is left out, so the list can be shorter than LeafCount().
                    if (r == nullptr || r->valid() != 1) continue;
                    BonjourServiceRecord rec;
                    rec.interfaceName = BonjourServiceResolver::GetInterfaceName(r->interfaceIndex());
                    rec.domain = r->domain();
                    rec.fullName = r->fullName();
                    rec.instanceName = r->instanceName();
                    rec.serviceType = r->serviceType();
                    rec.advertisedName = r->fields().advertisedName;
                    rec.version = r->fields().version;
                    rec.txt = r->fields().txt;
                    rec.serviceFlags = r->fields().serviceFlags;
                    rec.addresses = r->fields().addresses;
                    rec.machineGuid = r->fields().machineGuid;
                    rec.lastTxtTime = r->lastTxtTime();
                    rec.interfaceIndex = r->interfaceIndex();
                    records.push_back(std::move(rec));
                }
        log.Log("exit    : (%p) BonjourServiceHelper::~GetServices", static_cast<void*>(this));
    }
    log.Log("Exiting BonjourServiceHelper::GetServices");
    return records;
}

NetworkAddress BonjourServiceHelper::GetNetworkAddress(uint32_t interfaceIndex, const std::string& name,
                                                       const std::string& type, const std::string& domain) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::GetNetworkAddress");
    TablesLock hold(*this);
    NetworkAddress result;
    // A name has at most one leaf per interface, so the first match is the leaf itself.
    const Located leaf = LocateLeafLocked(type, name, interfaceIndex);
    // Unlike in RemoveService, the domain must match here, and it is the one stored when the leaf
    // was made. A miss gives the default-constructed result.
    if (leaf.data == nullptr || leaf.data->domain != domain || !leaf.data->resolver) return result;
    result.hostAddress = leaf.data->resolver->hostAddress();
    result.hostName = leaf.data->resolver->hostName();
    result.port = leaf.data->resolver->fields().port;
    return result;
}

void BonjourServiceHelper::DeleteAllResolvers() {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::DeleteAllResolvers");
    diag::CLogger::Instance().Log("Entering BonjourServiceHelper::DeleteAllResolvers");
    Resolvers all;
    {
        TablesLock hold(*this);
        // The tree and its names stay, with null resolvers; a later browse report of the same
        // instance puts a new resolver into the old leaf.
        all = TakeAllResolversLocked();
    }
    DestroyResolvers(all, "DeleteAllResolvers");
    diag::CLogger::Instance().Log("Exiting BonjourServiceHelper::DeleteAllResolvers");
}

void BonjourServiceHelper::Reset() {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::Reset");
    diag::CLogger::Instance().Log("enter   : (%p) BonjourServiceHelper::Reset - no args", static_cast<void*>(this));
    Resolvers all;
    {
        TablesLock hold(*this);
        all = TakeAllResolversLocked();
        // Beyond DeleteAllResolvers this removes the levels themselves. The callback, the report
        // flags and the totals of displaced and refused instances are kept.
        _table.clear();
    }
    DestroyResolvers(all, "Reset");
    diag::CLogger::Instance().Log("exit    : (%p) BonjourServiceHelper::Reset - no args", static_cast<void*>(this));
}

size_t BonjourServiceHelper::LeafCount() {
    TablesLock hold(*this);
    size_t count = 0;
    // Counts the leaves of the tree, those without a resolver included: after DeleteAllResolvers
    // on three leaves it still returns 3, although _bound was cleared.
    for (const ServiceTypeEntry& t : _table)
        for (const ServiceNameEntry& n : t.names) count += n.data.size();
    return count;
}

size_t BonjourServiceHelper::LeafCount(uint32_t interfaceIndex) {
    TablesLock hold(*this);
    return _bound.Tracked(interfaceIndex);
}

size_t BonjourServiceHelper::UnresolvedCount(uint32_t interfaceIndex) {
    TablesLock hold(*this);
    return _bound.Unresolved(interfaceIndex);
}

uint64_t BonjourServiceHelper::DisplacedCount() {
    TablesLock hold(*this);
    // A running total since construction; Reset does not set it back.
    return _displaced;
}

uint64_t BonjourServiceHelper::RefusedCount() {
    TablesLock hold(*this);
    return _refused;
}

}  // namespace discovery
