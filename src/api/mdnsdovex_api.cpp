// The eleven exported functions: each takes the process-wide API lock and forwards to the
// one ServiceApi facade.
#include <memory>

#include "MDNSDovex_Api.h"
#include "api/library.h"
#include "api/serviceapi.h"
#include "diag/event_recorder.h"
#include "diag/function_tracer.h"
#include "discovery/processtexts.h"
#include "platform/mutex.h"

namespace {

constexpr const char* kSource = "MDNSDovex_Api";

// The process-wide API lock, the first of the library's lock order. Recursive, as the
// critical section it stands in for: the exports promise that an export called again on
// the thread that holds it goes through. No path of the library does that (host callbacks
// run on the library's own thread, without it); each export takes it once.
// Made by the first export called, so it is destroyed after the shutdown at exit has run.
platform::RecursiveMutex& ApiLock() {
    static platform::RecursiveMutex lock;
    return lock;
}
api::ServiceApi* g_facade GUARDED_BY(ApiLock()) = nullptr;
bool g_recorderStarted GUARDED_BY(ApiLock()) = false;

}  // namespace

extern "C" {

int Dovex_Initialize(unsigned int port, std::string machineGuid, std::string advertisedName) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_Initialize");
    platform::RecursiveMutexLock hold(ApiLock());
    if (!g_recorderStarted) g_recorderStarted = diag::StartEventRecorder();
    if (g_facade != nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    auto facade = std::make_unique<api::ServiceApi>(port, std::move(machineGuid), std::move(advertisedName));
    const int result = facade->Init();
    g_facade = facade.release();
    api::LibraryInitialized();
    return result;
}

int Dovex_Uninitialize() {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_Uninitialize");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    std::unique_ptr<api::ServiceApi> facade(g_facade);
    g_facade = nullptr;
    return facade->Uninit();
}

int Dovex_RegisterCallback(const DovexCallbackRegistration* registration) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_RegisterCallback");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    return g_facade->RegisterCallback(registration);
}

int Dovex_DeregisterCallback(DovexCallback callback) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_DeregisterCallback");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    return g_facade->DeregisterCallback(callback);
}

int Dovex_GetDiscoveredDevices(std::vector<DovexDevice>& out) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_GetDiscoveredDevices");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    g_facade->GetAggregatedDeviceList(out);
    return DOVEX_RESULT_OK;
}

int Dovex_RegisterService(std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_RegisterService");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    return g_facade->RegisterService(services);
}

int Dovex_DeregisterService(std::list<unsigned int>& services) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_DeregisterService");
    platform::RecursiveMutexLock hold(ApiLock());
    if (g_facade == nullptr) return DOVEX_RESULT_NOT_INITIALIZED;
    return g_facade->DeregisterService(services);
}

void Dovex_UpdateAdvertisedName(std::string name) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_UpdateAdvertisedName");
    platform::RecursiveMutexLock hold(ApiLock());
    discovery::SetAdvertisedName(name);
    if (g_facade != nullptr) g_facade->BonjourDiscoveryUpdateRecord();
}

void Dovex_UpdateVersionName(std::string version) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_UpdateVersionName");
    discovery::SetVersionName(version);
}

void Dovex_GetAdvertisedName(std::string& out) {
    DIAG_TRACE_FUNCTION(kSource, "Dovex_GetAdvertisedName");
    out = discovery::AdvertisedName();
}

int MyFunc() { return 0; }

}  // extern "C"
