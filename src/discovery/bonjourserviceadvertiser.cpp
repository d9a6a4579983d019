#include "discovery/bonjourserviceadvertiser.h"

#include <chrono>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/processtexts.h"
#include "discovery/servicerecord.h"
#include "platform/netlink_monitor.h"

namespace discovery {

namespace {
// Quiet time after the last address or link notification before the addresses are compared,
// and the longest a steady stream of notifications can delay the comparison.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);
constexpr auto kSettleLimit = std::chrono::milliseconds(5000);
}  // namespace

BonjourServiceAdvertiser::BonjourServiceAdvertiser(std::list<char> serviceFlags, uint32_t hostPort)
    : _serviceType(kServiceType), _serviceFlags(std::move(serviceFlags)), _hostPort(hostPort) {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::BonjourServiceAdvertiser");
    diag::CLogger& log = diag::CLogger::Instance();
    if (_reserved.failedStep() == "socket")
        log.Log("socket function failed with error = %d\n", _reserved.error());
    else if (_reserved.failedStep() == "bind")
        log.Log("bind failed with error %u\n", static_cast<unsigned>(_reserved.error()));
    else if (_reserved.failedStep() == "getsockname")
        log.Log("getsockname failed with error = %d\n", _reserved.error());
    else
        log.Log("Port selected - %d\n", _reserved.port());
    StartRegistration();
}

BonjourServiceAdvertiser::~BonjourServiceAdvertiser() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::~BonjourServiceAdvertiser");
    StopRegistration();
}

void BonjourServiceAdvertiser::StartRegistration() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::StartRegistration");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering (%p) - BonjourServiceAdvertiser::StartRegistration %s", static_cast<void*>(this),
            _serviceType.c_str());
    StopRegistration();
    {
        std::lock_guard<std::mutex> hold(_listenerLock);
        _stop = false;
        _addressChanged = false;
    }
    // The monitor's subscriber only marks the change; the listener thread does the work.
    try {
        _monitor = std::make_unique<platform::NetlinkMonitor>();
        _monitor->Subscribe([this](const platform::NetChange&) {
            std::lock_guard<std::mutex> hold(_listenerLock);
            _addressChanged = true;
            _listenerWake.notify_one();
        });
        _monitor->Start();
    } catch (const std::exception& e) {
        log.Log("NotifyAddrChange error...%s\n", e.what());
        _monitor.reset();
    }
    _listener = std::thread([this] { IpChangeListener(); });
    log.Log("Exiting (%p) - BonjourServiceAdvertiser::StartRegistration %s", static_cast<void*>(this),
            _serviceType.c_str());
    MDNSStartRegister();
}

AdvertisementTexts BonjourServiceAdvertiser::CurrentTexts() {
    AdvertisementTexts texts;
    texts.advertisedName = AdvertisedName();
    texts.versionName = VersionName();
    texts.machineGuid = MachineGuid();
    texts.hostPort = _hostPort;
    texts.addresses = _addressRecords;
    texts.serviceFlags = _serviceFlags;
    return texts;
}

void BonjourServiceAdvertiser::MDNSStartRegister() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::MDNSStartRegister");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("(%p) - BonjourServiceAdvertiser::ThreadHandlerProc -- %s - ThreadHandlerProc - start - port - %u",
            static_cast<void*>(this), _serviceType.c_str(), _hostPort);
    std::lock_guard<std::mutex> hold(_buildLock);
    log.Log("BonjourServiceAdvertiser::ThreadHandlerProc -- ThreadHandlerProc - port string - %d",
            static_cast<int32_t>(_hostPort));
    _addressRecords = CollectLocalAddressRecords();
    const std::vector<uint8_t> txt = BuildAdvertisementTxt(CurrentTexts(), "BonjourServiceAdvertiser::ThreadHandlerProc");
    if (txt.empty()) return;
    uint64_t handle = 0;
    if (TmdnsStartAdvertise(&handle, 0, nullptr, _serviceType.c_str(), kDomain, _reserved.port(),
                            static_cast<uint16_t>(txt.size()), txt.data(), &myAdvertiseNotify, nullptr) != TMDNS_Success)
        return;
    _handle = handle;
    log.Log("(%p) - BonjourServiceAdvertiser::ThreadHandlerProc -- %s - ThreadHandlerProc - exit",
            static_cast<void*>(this), _serviceType.c_str());
}

int BonjourServiceAdvertiser::UpdateRecord() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::UpdateRecord");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("BonjourServiceAdvertiser::UpdateRecord -- enter");
    std::lock_guard<std::mutex> hold(_buildLock);
    log.Log("BonjourServiceAdvertiser::UpdateRecord - port string - %d", static_cast<int32_t>(_hostPort));
    _addressRecords = CollectLocalAddressRecords();
    const std::vector<uint8_t> txt = BuildAdvertisementTxt(CurrentTexts(), "BonjourServiceAdvertiser::UpdateRecord");
    TmdnsUpdateTextRecord(_handle, static_cast<uint16_t>(txt.size()), txt.empty() ? nullptr : txt.data());
    log.Log("BonjourServiceAdvertiser::UpdateRecord exit");
    return 0;
}

bool BonjourServiceAdvertiser::IsRegInfoChanged() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::IsRegInfoChanged");
    const std::list<MacIpRecord> fresh = CollectLocalAddressRecords();
    std::lock_guard<std::mutex> hold(_buildLock);
    return AddressRecordsChanged(_addressRecords, fresh);
}

void BonjourServiceAdvertiser::IpChangeListener() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::IpChangeListener");
    std::unique_lock<std::mutex> hold(_listenerLock);
    for (;;) {
        _listenerWake.wait(hold, [&] { return _stop || _addressChanged; });
        if (_stop) return;
        // One change of the machine arrives as a burst of notifications (a link appears, comes
        // up, gets its address): compare once the burst has settled, so it sends one update.
        const auto latest = std::chrono::steady_clock::now() + kSettleLimit;
        for (;;) {
            _addressChanged = false;
            const bool more = _listenerWake.wait_for(hold, kSettleTime, [&] { return _stop || _addressChanged; });
            if (_stop) return;
            if (!more || std::chrono::steady_clock::now() >= latest) break;
        }
        hold.unlock();
        try {
            if (IsRegInfoChanged()) UpdateRecord();
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("ERROR (%p) - BonjourServiceAdvertiser::UpdateRecord -- EXCEPTION(%s)",
                                          static_cast<void*>(this), e.what());
        }
        hold.lock();
    }
}

void BonjourServiceAdvertiser::StopRegistration() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::StopRegistration");
    if (_monitor) {
        _monitor->Stop();  // no subscriber call after this returns
        _monitor.reset();
    }
    if (_listener.joinable()) {
        {
            std::lock_guard<std::mutex> hold(_listenerLock);
            _stop = true;
            _listenerWake.notify_one();
        }
        _listener.join();
    }
    std::lock_guard<std::mutex> hold(_buildLock);
    if (_handle != 0) {
        TmdnsStopAdvertise(_handle);
        _handle = 0;
    }
}

void BonjourServiceAdvertiser::myAdvertiseNotify(uint64_t handle, TMDNS_Status status, NotificationState state,
                                                 const char* instance, const char* type, const char* domain,
                                                 void* context) {
    diag::CLogger::Instance().Log("BonjourServiceAdvertiser::BonjourServiceAdvertiser -- Staus: %s",
                                  state == Added ? "add" : "rem");
}

}  // namespace discovery
