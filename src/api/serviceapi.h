#pragma once
// The one object behind the exported functions: it owns the discovery coordinator and the
// device list, keeps the host's callbacks and registered services, and turns the services
// into the advertised flag characters.
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "MDNSDovex_Api.h"
#include "api/hostnotifier.h"
#include "discovery/servicerecord.h"
#include "platform/mutex.h"

namespace discovery {
class BonjourDiscovery;
}

namespace api {

class AggregatedList;

// The service ids whose flags are advertised, ascending.
inline constexpr unsigned int kKnownServices[] = {99, 100, 101, 102, 103, 104, 105};

// One flag character per known id, ascending: id - 3 when not registered (0x60 and a to f),
// id - 35 when registered (@ and A to F). Ids outside 99..105 change nothing.
std::list<char> Convert(const std::list<unsigned int>& registeredServices);

class ServiceApi {
public:
    ServiceApi(uint32_t port, std::string machineGuid, std::string advertisedName);
    ~ServiceApi();
    ServiceApi(const ServiceApi&) = delete;
    ServiceApi& operator=(const ServiceApi&) = delete;

    int Init() EXCLUDES(_lock);
    int Uninit() EXCLUDES(_lock);

    int RegisterCallback(const DovexCallbackRegistration* registration);
    int DeregisterCallback(DovexCallback callback);
    // 0 in every case; a failure is logged.
    int RegisterService(const std::list<unsigned int>& services) EXCLUDES(_lock);
    int DeregisterService(const std::list<unsigned int>& services) EXCLUDES(_lock);
    int GetAggregatedDeviceList(std::vector<DovexDevice>& out) EXCLUDES(_lock);
    void BonjourDiscoveryUpdateRecord() EXCLUDES(_lock);

    void InsertServicesToRegisteredServicesList(const std::list<unsigned int>& services) EXCLUDES(_lock);
    void RemoveServicesFromRegisteredServicesList(const std::list<unsigned int>& services) EXCLUDES(_lock);

    std::list<unsigned int> registeredServices() EXCLUDES(_lock);

private:
    // The tables' event callback: queues a delivery of the host callbacks and returns.
    static void EventCallback(const discovery::ServiceEvent* event, void* context);

    void InsertServicesLocked(const std::list<unsigned int>& services) REQUIRES(_lock);
    void RemoveServicesLocked(const std::list<unsigned int>& services) REQUIRES(_lock);

    const uint32_t _port;
    const std::string _machineGuid;
    const std::string _advertisedName;
    // Init/Uninit, the coordinator, the device list and the service lists. Taken after the
    // API lock, before every lock of the discovery layer and the device list's. Not
    // recursive: nothing under it calls back into the facade.
    platform::Mutex _lock;
    std::unique_ptr<discovery::BonjourDiscovery> _discovery GUARDED_BY(_lock);
    std::unique_ptr<AggregatedList> _deviceList GUARDED_BY(_lock);
    // Its own lock; the tables' events reach it without this one.
    const std::shared_ptr<HostCallbacks> _callbacks;
    std::list<unsigned int> _registeredServices GUARDED_BY(_lock);
    const std::list<unsigned int> _knownServices;
};

}  // namespace api
