/*
 * Keeps one advertisement of this machine in step with its network addresses. Starting runs a
 * network monitor and a listener thread, then builds a TXT record and hands it to the engine. The
 * monitor only sets a flag; the listener waits for quiet, compares the addresses with those last
 * built and sends an update if they differ. UpdateRecord lets the host send one without a change.
 * _listenerLock covers the flags, _buildLock the records and the handle. Stopping must end the
 * monitor and the listener before the advertisement is withdrawn.
 */
#include "discovery/bonjourserviceadvertiser.h"

#include <chrono>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/processtexts.h"
#include "discovery/servicerecord.h"
#include "engine/base/statusname.h"
#include "platform/netlink_monitor.h"
#include "platform/thread_name.h"

namespace discovery {

namespace {
// Quiet time after the last address or link notification before the addresses are compared,
// and the longest a steady stream of notifications can delay the comparison.
constexpr auto kSettleTime = std::chrono::milliseconds(1000);
// With a notification every 300 ms the quiet second never comes, and the one at 5100 ms, the first
// past the limit, ends the wait. If the last one arrives at 4900 ms it is still given its quiet
// second, and the comparison comes at 5900 ms.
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
        platform::MutexLock hold(_listenerLock);
        // StopRegistration leaves _stop set when it has ended a listener; a new listener would
        // return at once if it stayed so.
        _stop = false;
        _addressChanged = false;
    }
    // The monitor's subscriber only marks the change; the listener thread does the work.
    try {
        _monitor = std::make_unique<platform::NetlinkMonitor>(platform::kSysClassNet, "dovex-netlink");
        // Subscribed before Start, so the first notification already finds its subscriber. It runs
        // on the monitor's thread and holds the lock just long enough to set the flag.
        _monitor->Subscribe([this](const platform::NetChange&) {
            platform::MutexLock hold(_listenerLock);
            _addressChanged = true;
            _listenerWake.notify_one();
        });
        _monitor->Start();
    } catch (const std::exception& e) {
        log.Log("NotifyAddrChange error...%s\n", e.what());
        // The listener is started all the same, but with no monitor to set _addressChanged the
        // record changes only when the host calls UpdateRecord.
        _monitor.reset();
    }
    _listener = platform::StartNamedThread("dovex-ipchange", [this] { IpChangeListener(); });
    log.Log("Exiting (%p) - BonjourServiceAdvertiser::StartRegistration %s", static_cast<void*>(this),
            _serviceType.c_str());
    MDNSStartRegister();
}

AdvertisementTexts BonjourServiceAdvertiser::CurrentTextsLocked() {
    AdvertisementTexts texts;
    // The names are asked for at each build, so a changed text goes out with the next record. The
    // addresses are the stored ones; a caller refreshes _addressRecords first.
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
    platform::MutexLock hold(_buildLock);
    log.Log("BonjourServiceAdvertiser::ThreadHandlerProc -- ThreadHandlerProc - port string - %d",
            static_cast<int32_t>(_hostPort));
    // These records are also the baseline that IsRegInfoChanged compares with, so they are stored
    // and not just passed on.
    _addressRecords = CollectLocalAddressRecords();
    const std::vector<uint8_t> txt =
        BuildAdvertisementTxt(CurrentTextsLocked(), "BonjourServiceAdvertiser::ThreadHandlerProc");
    // Either failure leaves no advertisement; the host is not told (its calls return 0).
    if (txt.empty()) {
        log.Log("ERROR (%p) - BonjourServiceAdvertiser::ThreadHandlerProc -- no TXT record: not advertised",
                static_cast<void*>(this));
        return;
    }
    uint64_t handle = 0;
    // The context is null because the callback does nothing but log and needs no object.
    const TMDNS_Status status =
        TmdnsStartAdvertise(&handle, 0, nullptr, _serviceType.c_str(), kDomain, _reserved.port(),
                            static_cast<uint16_t>(txt.size()), txt.data(), &myAdvertiseNotify, nullptr);
    if (status != TMDNS_Success) {
        log.Log("ERROR (%p) - BonjourServiceAdvertiser::ThreadHandlerProc -- TmdnsStartAdvertise failed: %s",
                static_cast<void*>(this), tmdns::StatusName(status).c_str());
        return;
    }
    _handle = handle;
    log.Log("(%p) - BonjourServiceAdvertiser::ThreadHandlerProc -- %s - ThreadHandlerProc - exit",
            static_cast<void*>(this), _serviceType.c_str());
}

int BonjourServiceAdvertiser::UpdateRecord() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::UpdateRecord");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("BonjourServiceAdvertiser::UpdateRecord -- enter");
    // Host and listener can both get here. The lock spans collecting, building and sending, so a
    // record built from older addresses cannot go out after a newer one.
    platform::MutexLock hold(_buildLock);
    log.Log("BonjourServiceAdvertiser::UpdateRecord - port string - %d", static_cast<int32_t>(_hostPort));
    _addressRecords = CollectLocalAddressRecords();
    const std::vector<uint8_t> txt = BuildAdvertisementTxt(CurrentTextsLocked(), "BonjourServiceAdvertiser::UpdateRecord");
    // Without an advertisement (a failed start) the engine answers TMDNS_UnknownHandle.
    const TMDNS_Status status =
        TmdnsUpdateTextRecord(_handle, static_cast<uint16_t>(txt.size()), txt.empty() ? nullptr : txt.data());
    if (status != TMDNS_Success)
        log.Log("ERROR (%p) - BonjourServiceAdvertiser::UpdateRecord -- TmdnsUpdateTextRecord failed: %s",
                static_cast<void*>(this), tmdns::StatusName(status).c_str());
    log.Log("BonjourServiceAdvertiser::UpdateRecord exit");
    return 0;
}

bool BonjourServiceAdvertiser::IsRegInfoChanged() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::IsRegInfoChanged");
    // Collected before the lock is taken, so a build on another thread is held up just for the
    // comparison.
    const std::list<MacIpRecord> fresh = CollectLocalAddressRecords();
    platform::MutexLock hold(_buildLock);
    return AddressRecordsChanged(_addressRecords, fresh);
}

void BonjourServiceAdvertiser::IpChangeListener() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::IpChangeListener");
    platform::MutexLock hold(_listenerLock);
    for (;;) {
        while (!_stop && !_addressChanged) hold.Wait(_listenerWake);
        if (_stop) return;
        // One change of the machine arrives as a burst of notifications (a link appears, comes
        // up, gets its address): compare once the burst has settled, so it sends one update.
        const auto latest = std::chrono::steady_clock::now() + kSettleLimit;
        for (;;) {
            // Cleared so that a later notification can be told from those already seen and starts
            // the quiet second anew: with notifications at 0, 200 and 350 ms the comparison comes
            // at about 1350 ms.
            _addressChanged = false;
            const auto quiet = std::chrono::steady_clock::now() + kSettleTime;
            // WaitUntil returns false at the deadline. Waking for no reason just repeats the wait
            // with the same deadline, so the body is empty.
            while (!_stop && !_addressChanged && hold.WaitUntil(_listenerWake, quiet)) {
            }
            if (_stop) return;
            // When the limit ends the wait, _addressChanged is still set; the outer loop then
            // settles and compares again, so the last change is not missed.
            if (!_addressChanged || std::chrono::steady_clock::now() >= latest) break;
        }
        // The work takes _buildLock and may last, and the subscriber must be able to set its flag
        // meanwhile; a change marked now is seen when the loop comes round.
        hold.Unlock();
        try {
            if (IsRegInfoChanged()) UpdateRecord();
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("ERROR (%p) - BonjourServiceAdvertiser::UpdateRecord -- EXCEPTION(%s)",
                                          static_cast<void*>(this), e.what());
        }
        hold.Lock();
    }
}

void BonjourServiceAdvertiser::StopRegistration() {
    DIAG_TRACE_FUNCTION("BonjourServiceAdvertiser", "BonjourServiceAdvertiser::StopRegistration");
    if (_monitor) {
        // Called without _listenerLock: a subscriber call in progress needs that lock to finish,
        // and Stop lets none run on after it returns.
        _monitor->Stop();  // no subscriber call after this returns
        _monitor.reset();
    }
    if (_listener.joinable()) {
        {
            platform::MutexLock hold(_listenerLock);
            _stop = true;
            _listenerWake.notify_one();
        }
        // Joined with both locks free: the listener needs _listenerLock to wake from its wait and
        // may be inside UpdateRecord, which needs _buildLock.
        _listener.join();
    }
    platform::MutexLock hold(_buildLock);
    if (_handle != 0) {
        const TMDNS_Status status = TmdnsStopAdvertise(_handle);  // the goodbye is sent
        if (status != TMDNS_Success)
            diag::CLogger::Instance().Log("ERROR (%p) - BonjourServiceAdvertiser::StopRegistration -- "
                                          "TmdnsStopAdvertise failed: %s",
                                          static_cast<void*>(this), tmdns::StatusName(status).c_str());
        // Back to 0 so that a second stop, such as the destructor's after StopRegistration,
        // withdraws nothing.
        _handle = 0;
    }
}

void BonjourServiceAdvertiser::myAdvertiseNotify(uint64_t handle, TMDNS_Status status, NotificationState state,
                                                 const char* instance, const char* type, const char* domain,
                                                 void* context) {
    diag::CLogger::Instance().Log("BonjourServiceAdvertiser::BonjourServiceAdvertiser -- Staus: %s",
                                  state == Added ? "add" : "rem");
    if (status != TMDNS_Success)
        diag::CLogger::Instance().Log("BonjourServiceAdvertiser::myAdvertiseNotify -- status %s",
                                      tmdns::StatusName(status).c_str());
}

}  // namespace discovery
