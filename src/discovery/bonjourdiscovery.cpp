/*
 * Brings the engine and everything built on it up and down in a fixed order, and passes the host's
 * calls on to the advertiser or the service tables. One thread sits in TmdnsProcessEvents, and a
 * flag under _eventsLock tells the destructor when it has left. _advertiserLock keeps replacing,
 * updating and withdrawing the advertiser from overlapping.
 */
#include "discovery/bonjourdiscovery.h"

#include <chrono>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/bonjourbrowse.h"
#include "discovery/bonjourserviceadvertiser.h"
#include "discovery/bonjourservicehelper.h"
#include "engine/api/tmdns.h"
#include "engine/base/statusname.h"
#include "platform/thread_name.h"

namespace discovery {

namespace {
// Logs a failed lifecycle call by its status's name; the coordinator goes on either way.
void LogFailure(const char* call, TMDNS_Status status) {
    if (status != TMDNS_Success)
        diag::CLogger::Instance().Log("ERROR BonjourDiscovery -- %s failed: %s", call, tmdns::StatusName(status).c_str());
}

// How often the cancel request is repeated while the event thread has not left
// TmdnsProcessEvents: a request made before the thread entered it is cleared on entry.
constexpr auto kCancelRepeat = std::chrono::milliseconds(50);
}  // namespace

BonjourDiscovery::BonjourDiscovery() {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::BonjourDiscovery");
    LogFailure("TmdnsInitialize", TmdnsInitialize());
    // The thread may run before the lines below; it touches just the lock, the condition and the
    // flag, which are initialized before the constructor's body.
    _events = platform::StartNamedThread("dovex-events", [this] { MDNSCallBackThreadProc(); });
    diag::CLogger::Instance().Log("enter   : (%p) BonjourDiscovery::BonjourDiscovery - %s", static_cast<void*>(this),
                                  kServiceType);
    // The tables come before the browse, which keeps a bare pointer to them and can post
    // notifications as soon as it is built.
    _tables = std::make_unique<BonjourServiceHelper>();
    _browse = std::make_unique<BonjourBrowse>(_tables.get(), "");
    diag::CLogger::Instance().Log("exit    : (%p) BonjourDiscovery::BonjourDiscovery", static_cast<void*>(this));
}

void BonjourDiscovery::MDNSCallBackThreadProc() {
    LogFailure("TmdnsProcessEvents", TmdnsProcessEvents());
    // Reached however TmdnsProcessEvents returned, a failure included, so JoinEventThread does not
    // wait for a flag that stays false. The lock keeps the wake-up from falling between its check
    // of the flag and its wait.
    platform::MutexLock hold(_eventsLock);
    _eventsFinished = true;
    _eventsDone.notify_all();
}

void BonjourDiscovery::JoinEventThread() {
    // Joined, not abandoned after a time-out: a thread left running would crash the host
    // once the library is unloaded.
    {
        platform::MutexLock hold(_eventsLock);
        while (!_eventsFinished) {
            // If the thread enters TmdnsProcessEvents 20 ms after the first request, that request
            // is cleared, and the one sent about 50 ms after the first ends the call. WaitFor
            // gives up the lock while it waits, which lets the thread set the flag.
            LogFailure("TmdnsCancelEvents", TmdnsCancelEvents());
            hold.WaitFor(_eventsDone, kCancelRepeat);
        }
    }
    if (_events.joinable()) _events.join();
}

BonjourDiscovery::~BonjourDiscovery() {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::~BonjourDiscovery");
    diag::CLogger::Instance().Log("enter   : (%p) BonjourDiscovery::~BonjourDiscovery", static_cast<void*>(this));
    DeregisterServices();
    // The browse goes first because its destructor still stops, resets and resumes the tables
    // through its pointer.
    _browse.reset();
    _tables.reset();
    LogFailure("TmdnsUninitialize", TmdnsUninitialize());
    JoinEventThread();
    diag::CLogger::Instance().Log("exit    : (%p) BonjourDiscovery::~BonjourDiscovery", static_cast<void*>(this));
}

void BonjourDiscovery::RegisterServices(uint32_t hostPort, const std::list<char>& serviceFlags) {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::RegisterServices");
    platform::MutexLock hold(_advertiserLock);
    // Emptied on its own line: a plain assignment would build the new advertiser while the old one
    // was still published. If the constructor throws, no advertiser is left.
    _advertiser.reset();
    _advertiser = std::make_unique<BonjourServiceAdvertiser>(serviceFlags, hostPort);
}

void BonjourDiscovery::DeregisterServices() {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::DeregisterServices");
    platform::MutexLock hold(_advertiserLock);
    _advertiser.reset();
}

void BonjourDiscovery::BonjourServiceUpdateRecord() {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::BonjourServiceUpdateRecord");
    platform::MutexLock hold(_advertiserLock);
    if (_advertiser) _advertiser->UpdateRecord();
}

void BonjourDiscovery::GetServices(std::list<BonjourServiceRecord>& out) {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::GetServices");
    out.clear();
    if (!_tables) return;
    diag::CLogger::Instance().Log("enter   : (%p) BonjourDiscovery::GetServices", static_cast<void*>(this));
    // The tables return copies, so the records can be moved out here with no lock held.
    for (BonjourServiceRecord& r : _tables->GetServiceRecords()) out.push_back(std::move(r));
    diag::CLogger::Instance().Log("exit    : (%p) BonjourDiscovery::GetServices", static_cast<void*>(this));
}

NetworkAddress BonjourDiscovery::GetNetworkAddress(uint32_t interfaceIndex, const std::string& name,
                                                   const std::string& type, const std::string& domain) {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::GetNetworkAddress");
    diag::CLogger::Instance().Log("enter   : (%p) BonjourDiscovery::GetNetworkAddress", static_cast<void*>(this));
    NetworkAddress result;
    if (_tables) result = _tables->GetNetworkAddress(interfaceIndex, name, type, domain);
    diag::CLogger::Instance().Log("exit    : (%p) BonjourDiscovery::GetNetworkAddress", static_cast<void*>(this));
    return result;
}

void BonjourDiscovery::SetCallback(ServiceEventCallback callback, void* context) {
    DIAG_TRACE_FUNCTION("BonjourDiscovery", "BonjourDiscovery::SetCallback");
    if (_tables) _tables->SetCallback(callback, context);
}

}  // namespace discovery
