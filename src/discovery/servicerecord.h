#pragma once
// What the discovery layer hands upwards: service events, one record per resolved peer
// service, and a peer's network address.
#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace discovery {

// The process-wide service type that is advertised and browsed.
inline constexpr const char* kServiceType = "_zel-qa._tcp";
inline constexpr const char* kDomain = "local";

// Kinds of service events raised by the service tables.
enum ServiceEventKind : uint32_t {
    BONJOUR_EVENT_UPDATE_SERVICE = 0,
    BONJOUR_EVENT_ADD_SERVICE = 1,
    BONJOUR_EVENT_REMOVE_SERVICE = 2,
};

// A 16-byte event: the kind, the rest zero.
struct ServiceEvent {
    uint32_t kind = BONJOUR_EVENT_UPDATE_SERVICE;
    uint32_t reserved[3] = {0, 0, 0};
};
static_assert(sizeof(ServiceEvent) == 16);

// The facade's event callback; it must only hand the event on (it may be called with the
// service tables' lock held).
using ServiceEventCallback = void (*)(const ServiceEvent* event, void* context);

// One resolved (instance, interface) of a peer.
struct BonjourServiceRecord {
    std::string fullName;
    std::string instanceName;
    std::string serviceType;
    std::string domain;
    std::string interfaceName;
    std::string advertisedName;  // "AN"
    std::string version;         // "V"
    uint32_t interfaceIndex = 0;
    std::string machineGuid;                       // "G"
    std::map<std::string, std::string> addresses;  // hardware address text -> IPv4 text ("MI..")
    std::list<char> serviceFlags;                  // bytes of "S"
    std::map<std::string, std::string> txt;        // every item with a value
    uint64_t lastTxtTime = 0;                      // steady milliseconds of the last TXT parse
};

struct NetworkAddress {
    std::string hostAddress;
    std::string hostName;
    uint32_t port = 0;
};

}  // namespace discovery
