/*
 * Keeps the facade's state behind one lock and turns requests into calls on the discovery
 * coordinator and the device list. Both exist only between Init and Uninit; outside that span
 * service ids are still recorded, but nothing is advertised and a device query is refused.
 * Registered ids accumulate in a sorted list without duplicates, and RegisterService and
 * DeregisterService advertise that whole list through Convert. Events travel the other way,
 * through EventCallback to the host callbacks, which does not take the lock.
 */
#include "api/serviceapi.h"

#include <iterator>

#include "api/aggregatedlist.h"
#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/bonjourdiscovery.h"
#include "discovery/processtexts.h"

namespace api {

namespace {
constexpr int kRefused = DOVEX_RESULT_REFUSED;
}

// Ids 100 and 104 give 0x60, A, b, c, d, E, f: 100 matches 'a' (97 + 3) and becomes 65, 104
// matches 'e' (101 + 3) and becomes 69. A repeated id finds no match, since a changed flag plus 3
// is at most 73.
std::list<char> Convert(const std::list<unsigned int>& registeredServices) {
    std::list<unsigned int> registered = registeredServices;
    registered.sort();
    std::list<char> flags;
    for (unsigned int known : kKnownServices) flags.push_back(static_cast<char>(known - 3));
    for (unsigned int r : registered) {
        // Relies on kKnownServices being ascending, so that its first and last entries bound the
        // range.
        if (r < kKnownServices[0] || r > std::end(kKnownServices)[-1]) continue;
        for (char& c : flags) {
            if (static_cast<int>(static_cast<signed char>(c)) + 3 == static_cast<int64_t>(r)) {
                c = static_cast<char>(r - 35);
                break;
            }
        }
    }
    return flags;
}

ServiceApi::ServiceApi(uint32_t port, std::string machineGuid, std::string advertisedName)
    : _port(port),
      _machineGuid(std::move(machineGuid)),
      _advertisedName(std::move(advertisedName)),
      _callbacks(std::make_shared<HostCallbacks>()),
      _knownServices(std::begin(kKnownServices), std::end(kKnownServices)) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::ServiceApi");
    // Reads the members, since the parameters were moved from.
    discovery::SetMachineGuid(_machineGuid);
    discovery::SetAdvertisedName(_advertisedName);
}

ServiceApi::~ServiceApi() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::~ServiceApi");
    // After an explicit Uninit this second run finds both pointers null and has nothing left to
    // destroy.
    Uninit();
}

int ServiceApi::Init() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::Init");
    diag::CLogger::Instance().Log("Entering ServiceApi::Init");
    platform::MutexLock hold(_lock);
    _discovery = std::make_unique<discovery::BonjourDiscovery>();
    // The list takes the coordinator's raw pointer, so the coordinator is made first.
    _deviceList = std::make_unique<AggregatedList>(_discovery.get());
    _discovery->SetCallback(&EventCallback, this);
    diag::CLogger::Instance().Log("Exiting ServiceApi::Init");
    return 0;
}

int ServiceApi::Uninit() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::Uninit");
    platform::MutexLock hold(_lock);
    _callbacks->Close();  // a delivery still queued calls nobody
    try {
        _discovery.reset();
        _deviceList.reset();
        return 0;
    } catch (const std::exception& e) {
        diag::CLogger::Instance().Log("ServiceApi::Uninit - EXCEPTION - %s", e.what());
        _discovery.release();  // half torn down: leaking is safer than a second teardown
        _deviceList.reset();
        return kRefused;
    }
}

// Hands Notify the shared callbacks object, not the event or the facade; event kinds past the
// remove event are ignored.
void ServiceApi::EventCallback(const discovery::ServiceEvent* event, void* context) {
    if (event == nullptr || context == nullptr || event->kind > discovery::BONJOUR_EVENT_REMOVE_SERVICE) return;
    // The tables raise events only while the facade owns them, so the facade is alive here.
    Notify(static_cast<ServiceApi*>(context)->_callbacks);
}

int ServiceApi::RegisterCallback(const DovexCallbackRegistration* registration) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::RegisterCallback");
    if (registration == nullptr) return kRefused;
    diag::CLogger::Instance().Log("Entering ServiceApi::RegisterCallback");
    _callbacks->Register(*registration);
    diag::CLogger::Instance().Log("Exiting ServiceApi::RegisterCallback");
    return 0;
}

int ServiceApi::DeregisterCallback(DovexCallback callback) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::DeregisterCallback");
    diag::CLogger::Instance().Log("Entering ServiceApi::DeregisterCallback");
    _callbacks->Deregister(callback);
    diag::CLogger::Instance().Log("Exiting ServiceApi::DeregisterCallback");
    return 0;
}

// Takes the lock itself, so code that already holds _lock must call InsertServicesLocked instead:
// the mutex is not recursive.
void ServiceApi::InsertServicesToRegisteredServicesList(const std::list<unsigned int>& services) {
    platform::MutexLock hold(_lock);
    InsertServicesLocked(services);
}

void ServiceApi::RemoveServicesFromRegisteredServicesList(const std::list<unsigned int>& services) {
    platform::MutexLock hold(_lock);
    RemoveServicesLocked(services);
}

std::list<unsigned int> ServiceApi::registeredServices() {
    platform::MutexLock hold(_lock);
    return _registeredServices;
}

void ServiceApi::InsertServicesLocked(const std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::InsertServicesToRegisteredServicesList");
    // unique() compares neighbours only, so the sort must come first: 100, 104 plus 100 becomes
    // 100, 100, 104, then 100, 104.
    _registeredServices.insert(_registeredServices.end(), services.begin(), services.end());
    _registeredServices.sort();
    _registeredServices.unique();
}

void ServiceApi::RemoveServicesLocked(const std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::RemoveServicesFromRegisteredServicesList");
    for (unsigned int id : services) _registeredServices.remove(id);
}

int ServiceApi::RegisterService(const std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::RegisterService");
    platform::MutexLock hold(_lock);
    try {
        InsertServicesLocked(services);
    } catch (const std::exception& e) {
        // The host sees 0 all the same; the advertisement stays as it was.
        diag::CLogger::Instance().Log("ServiceApi::RegisterService - EXCEPTION - %s - not advertised", e.what());
        return 0;
    }
    // A failure here is only logged and the ids stay in the list, so the next call that advertises
    // includes them.
    try {
        if (_discovery) _discovery->RegisterServices(_port, Convert(_registeredServices));
    } catch (const std::exception& e) {
        diag::CLogger::Instance().Log("ServiceApi::RegisterService - EXCEPTION - %s", e.what());
    }
    return 0;
}

int ServiceApi::DeregisterService(const std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::DeregisterService");
    platform::MutexLock hold(_lock);
    try {
        RemoveServicesLocked(services);
        if (_discovery) {
            // Withdraws the old advertisement before the remaining ids are advertised; with none
            // left, all seven flags go out in their unregistered form.
            _discovery->DeregisterServices();
            _discovery->RegisterServices(_port, Convert(_registeredServices));
        }
    } catch (const std::exception& e) {
        diag::CLogger::Instance().Log("ServiceApi::DeregisterService - EXCEPTION - %s", e.what());
    }
    return 0;
}

int ServiceApi::GetAggregatedDeviceList(std::vector<DovexDevice>& out) {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::GetAggregatedDeviceList");
    // Cleared before the check, so a refused call leaves an empty list, not stale devices.
    out.clear();
    platform::MutexLock hold(_lock);
    if (!_deviceList) return kRefused;
    // Brings the list up to date first, as GetList then fills the result from it.
    _deviceList->UpdateFromBonjour();
    _deviceList->GetList(out);
    return 0;
}

void ServiceApi::BonjourDiscoveryUpdateRecord() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::BonjourDiscoveryUpdateRecord");
    platform::MutexLock hold(_lock);
    if (_discovery) _discovery->BonjourServiceUpdateRecord();
}

}  // namespace api
