#pragma once
// The one object behind the exported functions: it owns the discovery coordinator and the
// device list, keeps the host's callbacks and registered services, and turns the services
// into the advertised flag characters.
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "MDNSDovex_Api.h"
#include "api/hostnotifier.h"
#include "discovery/servicerecord.h"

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

    int Init();
    int Uninit();

    int RegisterCallback(const DovexCallbackRegistration* registration);
    int DeregisterCallback(DovexCallback callback);
    int RegisterService(const std::list<unsigned int>& services);
    int DeregisterService(const std::list<unsigned int>& services);
    int GetAggregatedDeviceList(std::vector<DovexDevice>& out);
    void BonjourDiscoveryUpdateRecord();

    void InsertServicesToRegisteredServicesList(const std::list<unsigned int>& services);
    void RemoveServicesFromRegisteredServicesList(const std::list<unsigned int>& services);

    const std::list<unsigned int>& registeredServices() const { return _registeredServices; }

private:
    // The tables' event callback: queues a delivery of the host callbacks and returns.
    static void EventCallback(const discovery::ServiceEvent* event, void* context);

    const uint32_t _port;
    const std::string _machineGuid;
    const std::string _advertisedName;
    std::recursive_mutex _lock;  // Init/Uninit and the service lists; after the API lock
    std::unique_ptr<discovery::BonjourDiscovery> _discovery;
    std::unique_ptr<AggregatedList> _deviceList;
    std::shared_ptr<HostCallbacks> _callbacks;
    std::list<unsigned int> _registeredServices;
    std::list<unsigned int> _knownServices;
};

}  // namespace api
