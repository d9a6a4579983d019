#include "discovery/bonjourservicehelper.h"

#include <algorithm>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "engine/api/instancename.h"
#include "platform/thread_id.h"

namespace discovery {

namespace {
constexpr uint16_t kRrTypeTxt = 16;
constexpr uint16_t kRrTypeSrv = 33;

// Holds the tables' lock for a scope, through EnterCriticalSection/LeaveCriticalSection.
class TablesLock {
public:
    explicit TablesLock(BonjourServiceHelper& tables) : _tables(tables) { _tables.EnterCriticalSection(); }
    ~TablesLock() { _tables.LeaveCriticalSection(); }
    TablesLock(const TablesLock&) = delete;
    TablesLock& operator=(const TablesLock&) = delete;

private:
    BonjourServiceHelper& _tables;
};
}  // namespace

BonjourServiceHelper::BonjourServiceHelper() {
    _acceptedTypes.push_back(kServiceType);
    SetQueryTarget(this);
}

BonjourServiceHelper::~BonjourServiceHelper() {
    SetQueryTarget(nullptr);  // returns once no notification is being handled here
    TablesLock hold(*this);
    DeleteAllResolvers();
    _table.clear();
    _callback = nullptr;
    _context = nullptr;
}

void BonjourServiceHelper::EnterCriticalSection() {
    diag::CLogger::Instance().Log("Current Thread = %u     Current Owner = %u", platform::CurrentThreadId(),
                                  _owner.load());
    _lock.lock();
    _owner = platform::CurrentThreadId();
}

void BonjourServiceHelper::LeaveCriticalSection() {
    _owner = 0;
    _lock.unlock();
}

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
        ServiceEvent event;
        event.kind = BONJOUR_EVENT_UPDATE_SERVICE;
        set(&event, setContext);
    }
}

ServiceTypeEntry* BonjourServiceHelper::LocateServiceType(const std::string& type) {
    for (ServiceTypeEntry& e : _table)
        if (e.serviceType == type) return &e;
    return nullptr;
}

ServiceNameEntry* BonjourServiceHelper::LocateServiceName(ServiceTypeEntry& entry, const std::string& name) {
    for (ServiceNameEntry& e : entry.names)
        if (e.instanceName == name) return &e;
    return nullptr;
}

ServiceDataEntry* BonjourServiceHelper::LocateServiceData(ServiceNameEntry& entry, uint32_t interfaceIndex) {
    for (ServiceDataEntry& e : entry.data)
        if (e.interfaceIndex == interfaceIndex) return &e;
    return nullptr;
}

ServiceTypeEntry& BonjourServiceHelper::AddServiceType(const std::string& type) {
    _table.push_back(ServiceTypeEntry{type, {}});
    return _table.back();
}

ServiceNameEntry& BonjourServiceHelper::AddServiceName(ServiceTypeEntry& entry, const std::string& name) {
    entry.names.push_back(ServiceNameEntry{name, {}});
    return entry.names.back();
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
    {
        TablesLock hold(*this);
        log.Log("enter   : (%p) BonjourServiceHelper::AddService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        ServiceTypeEntry* typeEntry = LocateServiceType(type);
        if (typeEntry == nullptr) typeEntry = &AddServiceType(type);
        ServiceNameEntry* nameEntry = LocateServiceName(*typeEntry, name);
        if (nameEntry == nullptr) nameEntry = &AddServiceName(*typeEntry, name);
        ServiceDataEntry* data = LocateServiceData(*nameEntry, interfaceIndex);
        if (data == nullptr) data = &AddServiceData(*nameEntry, interfaceIndex, domain);
        if (!data->resolver) {
            // The reported domain is not used: the engine serves only "local".
            data->fullName = tmdns::InstanceFullName(name, type, "local");
            data->resolver = std::make_unique<BonjourServiceResolver>(_nextResolverId++, interfaceIndex,
                                                                      data->fullName, name, type, domain);
        }
        data->resolver->setValid(1);
        log.Log("exit    : (%p) BonjourServiceHelper::AddService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        if (_callback != nullptr)
            log.Log("exit 02 : (%p) BonjourServiceHelper::AddService - send event BONJOUR_EVENT_ADD_SERVICE",
                    static_cast<void*>(this));
        RaiseLocked(BONJOUR_EVENT_ADD_SERVICE);
    }
    log.Log("Exiting BonjourServiceHelper::AddService");
}

void BonjourServiceHelper::RemoveService(const std::string& name, const std::string& type, const std::string& domain,
                                         uint32_t interfaceIndex) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::RemoveService");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering BonjourServiceHelper::RemoveService");
    std::unique_ptr<BonjourServiceResolver> removed;
    {
        TablesLock hold(*this);
        log.Log("enter   : (%p) BonjourServiceHelper::RemoveService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        auto typeIt = std::find_if(_table.begin(), _table.end(), [&](const ServiceTypeEntry& e) { return e.serviceType == type; });
        if (typeIt != _table.end()) {
            auto& names = typeIt->names;
            auto nameIt = std::find_if(names.begin(), names.end(), [&](const ServiceNameEntry& e) { return e.instanceName == name; });
            if (nameIt != names.end()) {
                auto& data = nameIt->data;
                auto dataIt = std::find_if(data.begin(), data.end(),
                                           [&](const ServiceDataEntry& e) { return e.interfaceIndex == interfaceIndex; });
                if (dataIt != data.end()) {
                    removed = std::move(dataIt->resolver);
                    data.erase(dataIt);
                    if (data.empty()) names.erase(nameIt);
                    if (names.empty()) _table.erase(typeIt);
                }
            }
        }
        if (_callback != nullptr)
            log.Log("exit 03 : (%p) BonjourServiceHelper::RemoveService - send event BONJOUR_EVENT_REMOVE_SERVICE",
                    static_cast<void*>(this));
        RaiseLocked(BONJOUR_EVENT_REMOVE_SERVICE);
        log.Log("exit 01 : (%p) BonjourServiceHelper::RemoveService - %s : %s : %s : %u", static_cast<void*>(this),
                type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
    }
    log.Log("Exiting BonjourServiceHelper::RemoveService");
    if (removed) {
        log.Log("exit 02 : (%p) BonjourServiceHelper::RemoveService - delete resolver for %s : %s : %s : %u",
                static_cast<void*>(this), type.c_str(), name.c_str(), domain.c_str(), interfaceIndex);
        try {
            removed.reset();  // stops its queries, outside the lock
        } catch (const std::exception& e) {
            log.Log("ERROR 01: BonjourServiceHelper delete resolver -- EXCEPTION -- %s", e.what());
        }
    }
}

BonjourServiceResolver* BonjourServiceHelper::FindResolver(uint64_t resolverId) {
    for (ServiceTypeEntry& t : _table)
        for (ServiceNameEntry& n : t.names)
            for (ServiceDataEntry& d : n.data)
                if (d.resolver && d.resolver->id() == resolverId) return d.resolver.get();
    return nullptr;
}

bool BonjourServiceHelper::IsResolverValid(uint64_t resolverId) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::IsResolverValid");
    TablesLock hold(*this);
    const bool held = FindResolver(resolverId) != nullptr;
    diag::CLogger::Instance().Log("Exiting BonjourServiceHelper::IsResolverValid");
    return held;
}

void BonjourServiceHelper::HandleQueryNotification(const QueryNotification& n) {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::HandleQueryNotification");
    TablesLock hold(*this);
    BonjourServiceResolver* resolver = FindResolver(n.resolverId);
    if (resolver == nullptr) return;  // removed meanwhile
    const uint8_t validBefore = resolver->valid();
    bool txtChanged = false;
    if (n.rrtype == kRrTypeTxt) {
        if (n.state == Added) {
            txtChanged = resolver->DNS_ServiceQueryRecordReply(static_cast<uint16_t>(n.data.size()),
                                                               n.data.empty() ? nullptr : n.data.data());
            resolver->setValid(1);
            resolver->StartSrvQuery();
        } else {
            resolver->setValid(0);
        }
    } else if (n.rrtype == kRrTypeSrv) {
        resolver->setValid(n.state == Added ? 1 : 0);
    } else {
        return;
    }
    // The device list reads TXT fields and the valid flag: tell the host when they changed.
    if (txtChanged || resolver->valid() != validBefore) RaiseLocked(BONJOUR_EVENT_UPDATE_SERVICE);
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
    ServiceTypeEntry* t = LocateServiceType(type);
    if (t == nullptr) return result;
    ServiceNameEntry* n = LocateServiceName(*t, name);
    if (n == nullptr) return result;
    for (const ServiceDataEntry& d : n->data) {
        if (d.domain != domain || d.interfaceIndex != interfaceIndex || !d.resolver) continue;
        result.hostAddress = d.resolver->hostAddress();
        result.hostName = d.resolver->hostName();
        result.port = d.resolver->fields().port;
        break;
    }
    return result;
}

void BonjourServiceHelper::DeleteAllResolvers() {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::DeleteAllResolvers");
    diag::CLogger::Instance().Log("Entering BonjourServiceHelper::DeleteAllResolvers");
    TablesLock hold(*this);
    for (ServiceTypeEntry& t : _table)
        for (ServiceNameEntry& n : t.names)
            for (ServiceDataEntry& d : n.data) d.resolver.reset();
    diag::CLogger::Instance().Log("Exiting BonjourServiceHelper::DeleteAllResolvers");
}

void BonjourServiceHelper::Reset() {
    DIAG_TRACE_FUNCTION("BonjourServiceHelper", "BonjourServiceHelper::Reset");
    diag::CLogger::Instance().Log("enter   : (%p) BonjourServiceHelper::Reset - no args", static_cast<void*>(this));
    TablesLock hold(*this);
    DeleteAllResolvers();
    _table.clear();
    diag::CLogger::Instance().Log("exit    : (%p) BonjourServiceHelper::Reset - no args", static_cast<void*>(this));
}

size_t BonjourServiceHelper::LeafCount() {
    TablesLock hold(*this);
    size_t count = 0;
    for (const ServiceTypeEntry& t : _table)
        for (const ServiceNameEntry& n : t.names) count += n.data.size();
    return count;
}

}  // namespace discovery
