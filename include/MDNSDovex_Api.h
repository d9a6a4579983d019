#pragma once
// MDNSDovex_Api: publish this machine on the local network as one instance of "_zel-qa._tcp"
// and read the other machines that publish it, merged into one entry per machine.
//
// The exports have C names but C++ standard-library parameters (std::string, std::list,
// std::vector): a host must be built with the same C++ standard library and ABI as the library
// (GCC or clang with libstdc++ and its C++11 ABI); the checks below refuse any other build.
//
// Result codes: DOVEX_RESULT_OK (0) done; DOVEX_RESULT_NOT_INITIALIZED (1) nothing done
// (Dovex_Initialize: already initialized; every other function: not initialized);
// DOVEX_RESULT_REFUSED (0x80045202) the call was refused.
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <unordered_set>
#include <vector>

// A host whose standard library lays these types out otherwise links cleanly and corrupts the
// heap at the first call (free(): invalid pointer), so such a build is refused here.
#if defined(_LIBCPP_VERSION) || !defined(__GLIBCXX__)
#error "MDNSDovex_Api.h: the exports pass libstdc++'s std::string, std::list and std::vector; build the host with libstdc++ (GCC, or clang without -stdlib=libc++)"
#elif !_GLIBCXX_USE_CXX11_ABI
#error "MDNSDovex_Api.h: the library is built with libstdc++'s C++11 ABI; a host built with -D_GLIBCXX_USE_CXX11_ABI=0 lays out std::string and std::list differently and would corrupt memory at the first call"
#endif

#if defined(MDNSDOVEX_BUILDING_LIBRARY)
#define DOVEX_EXPORT __attribute__((visibility("default")))
#else
#define DOVEX_EXPORT
#endif

// The only event code the host callback receives: the device list may have changed.
#define DOVEX_EVENT_DEVICES_CHANGED 0xABCDu

#define DOVEX_RESULT_OK 0
#define DOVEX_RESULT_NOT_INITIALIZED 1
#define DOVEX_RESULT_REFUSED static_cast<int>(0x80045202u)

// Called on a thread of the library, never with a library lock held, so it may call any
// export (also Dovex_GetDiscoveredDevices or Dovex_Uninitialize).
typedef void (*DovexCallback)(uint32_t eventCode, void* context);

struct DovexCallbackRegistration {
    DovexCallback callback;
    void* context;
};

// One peer machine. Devices are never removed; one that is no longer seen has present false
// and keeps its last values.
struct DovexDevice {
    // The two sets start with 8 buckets and a maximum load factor of 1.0.
    DovexDevice() : hardwareAddresses(8), registeredServices(8) {
        hardwareAddresses.max_load_factor(1.0f);
        registeredServices.max_load_factor(1.0f);
    }

    bool present = false;
    std::unordered_set<std::string> hardwareAddresses;   // as the peer sent them
    std::unordered_set<std::string> registeredServices;  // decimal ids, "99" to "105"
    std::string machineGuid;                             // the peer's "G"
    std::string name;                                    // the peer's DNS-SD instance name
    std::string advertisedName;                          // "AN"
    std::string version;                                 // "V"
    std::map<std::string, std::string> addresses;        // hardware address -> IPv4, from "MI"
    std::string machineGuid2;                            // the same value as machineGuid
    uint32_t port = 0;                                   // "P"
    uint64_t lastTxtTime = 0;                            // not filled
};

extern "C" {

// Starts discovery (engine, browse); the advertisement starts with the first
// Dovex_RegisterService. An empty machineGuid advertises this machine's id (/etc/machine-id).
// Discovery runs in the background: the callback says when the device list has changed.
DOVEX_EXPORT int Dovex_Initialize(unsigned int port, std::string machineGuid, std::string advertisedName);
// Withdraws the advertisement, stops discovery and the engine.
DOVEX_EXPORT int Dovex_Uninitialize();
DOVEX_EXPORT int Dovex_RegisterCallback(const DovexCallbackRegistration* registration);
DOVEX_EXPORT int Dovex_DeregisterCallback(DovexCallback callback);
// Empties out and fills it with every device known, present or not.
DOVEX_EXPORT int Dovex_GetDiscoveredDevices(std::vector<DovexDevice>& out);
// Adds the ids to the registered set (it does not replace it); ids 99 to 105 are advertised as
// flags, others are kept but not sent. Every call restarts the advertisement.
DOVEX_EXPORT int Dovex_RegisterService(std::list<unsigned int>& services);
DOVEX_EXPORT int Dovex_DeregisterService(std::list<unsigned int>& services);
// Sends a new TXT record at once when advertising; otherwise only stores the name.
DOVEX_EXPORT void Dovex_UpdateAdvertisedName(std::string name);
// Stored only; carried by the next TXT record the library builds.
DOVEX_EXPORT void Dovex_UpdateVersionName(std::string version);
DOVEX_EXPORT void Dovex_GetAdvertisedName(std::string& out);
// Kept for hosts that link against it: does nothing and returns 0.
DOVEX_EXPORT int MyFunc();

}  // extern "C"
