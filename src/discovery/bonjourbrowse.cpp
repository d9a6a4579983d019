/*
 * Keeps one engine browse for the service type running and turns its reports into additions and
 * removals in the service tables. The static callback filters and copies a notification on the
 * engine's event thread and posts it as a job, which calls BrowseReply on the tables' worker.
 * _handle links start and stop, with 0 meaning that no browse runs. Stopping goes engine first,
 * then worker, then tables, so that nothing can refill tables that were just emptied.
 */
#include "discovery/bonjourbrowse.h"

#include <cstring>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/bonjourservicehelper.h"
#include "discovery/servicerecord.h"
#include "engine/base/statusname.h"

namespace discovery {

namespace {
// Longest instance, type and domain text a notification may carry (a DNS label is at most 63
// bytes, but escaped instance names can be longer).
constexpr size_t kMaxNotificationText = 127;

// A null text passes, because the callback later turns it into an empty string. A text of 127
// bytes passes and one of 128 is dropped.
bool Fits(const char* text) { return text == nullptr || std::strlen(text) <= kMaxNotificationText; }
}  // namespace

BonjourBrowse::BonjourBrowse(BonjourServiceHelper* tables, std::string domain)
    : _serviceType(kServiceType), _domain(std::move(domain)), _tables(tables) {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::BonjourBrowse");
    // Notifications can come in before this returns, so the members have to be set by now; the
    // initializer list and the default of _handle see to that.
    StartBrowse();
}

BonjourBrowse::~BonjourBrowse() {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::~BonjourBrowse");
    StopBrowse();
}

void BonjourBrowse::StartBrowse() {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::StartBrowse");
    // A browse that is still running is ended first; otherwise StartMDNSBrowse would see its
    // handle and start nothing.
    StopEngineBrowse();
    diag::CLogger::Instance().Log("(%p) - BonjourBrowse::BonjourBrowse -- start thread for %s : %s",
                                  static_cast<void*>(this), _serviceType.c_str(), _domain.c_str());
    StartMDNSBrowse();
}

void BonjourBrowse::StartMDNSBrowse() {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::StartMDNSBrowse");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("(%p) - BonjourBrowse::ThreadHandlerProc -- %s : %s - ThreadHandlerProc - start", static_cast<void*>(this),
            _serviceType.c_str(), _domain.c_str());
    if (_handle == 0) {
        uint64_t handle = 0;
        // The raw this pointer is the callback's context, so the object has to outlive the browse;
        // the destructor stops it before the members go. The browse is asked for in kDomain, while
        // _domain serves the log lines.
        const TMDNS_Status status = TmdnsStartBrowse(&handle, 0, _serviceType.c_str(), kDomain, &MyBrowseNotify, this);
        if (status == TMDNS_Success) {
            _handle = handle;
            log.Log("TmdnsStartBrowse Succeed!!");
        } else {
            // Nothing is retried: no instance is found until the coordinator is made again.
            log.Log("ERROR (%p) - BonjourBrowse::ThreadHandlerProc -- TmdnsStartBrowse failed: %s",
                    static_cast<void*>(this), tmdns::StatusName(status).c_str());
        }
    }
    log.Log("(%p) - BonjourBrowse::ThreadHandlerProc -- %s : %s - ThreadHandlerProc - exit", static_cast<void*>(this),
            _serviceType.c_str(), _domain.c_str());
}

void BonjourBrowse::StopEngineBrowse() {
    if (_handle == 0) return;
    // After it returns no notification of this browse is delivered.
    const TMDNS_Status status = TmdnsStopBrowse(_handle);
    if (status != TMDNS_Success)
        diag::CLogger::Instance().Log("ERROR (%p) - BonjourBrowse -- TmdnsStopBrowse failed: %s",
                                      static_cast<void*>(this), tmdns::StatusName(status).c_str());
    _handle = 0;
}

void BonjourBrowse::StopBrowse() {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::StopBrowse");
    // Must come before the worker is stopped: with the browse still running, new jobs holding a
    // pointer to this object could be posted behind the ones being finished.
    StopEngineBrowse();
    // The worker's queue may still hold notifications of this browse: they run before it ends.
    if (_tables != nullptr) _tables->StopWorker();
    diag::CLogger::Instance().Log("(%p) - BonjourBrowse::~BonjourBrowse -- %s : %s - before wait",
                                  static_cast<void*>(this), _serviceType.c_str(), _domain.c_str());
    if (_tables != nullptr) {
        // The worker is stopped here, so no queued AddService can put an instance back after the
        // reset. It is resumed afterwards because the tables can serve another StartBrowse.
        _tables->Reset();
        _tables->ResumeWorker();
    }
}

void BonjourBrowse::MyBrowseNotify(uint64_t handle, TMDNS_Status status, NotificationState state,
                                   uint32_t interfaceIndex, const char* instance, const char* type, const char* domain,
                                   void* context) {
    if (context == nullptr) return;
    if (status != TMDNS_Success || !Fits(instance) || !Fits(type) || !Fits(domain)) {
        // A failure status, or texts too long to be queued.
        diag::CLogger::Instance().Log("MyBrowseNotify -- notification dropped: %s - %.128s : %.128s : %.128s : %u",
                                      tmdns::StatusName(status).c_str(), instance ? instance : "", type ? type : "",
                                      domain ? domain : "", interfaceIndex);
        return;
    }
    auto* browse = static_cast<BonjourBrowse*>(context);
    if (browse->_tables == nullptr) return;
    try {
        // The job runs later on another thread, so it owns copies of the texts and does not rely
        // on the engine's pointers. Copying and posting can throw; the catch keeps such an
        // exception from passing into the engine's thread.
        std::string i = instance ? instance : "", t = type ? type : "", d = domain ? domain : "";
        browse->_tables->Post([browse, state, interfaceIndex, i = std::move(i), t = std::move(t), d = std::move(d)] {
            browse->BrowseReply(state, interfaceIndex, i, t, d);
        });
    } catch (const std::exception& e) {
        diag::CLogger::Instance().Log("ERROR - MyBrowseNotify -- EXCEPTION(%s) - %s : %s : %s : %u", e.what(),
                                      instance ? instance : "", type ? type : "", domain ? domain : "",
                                      interfaceIndex);
    }
}

void BonjourBrowse::BrowseReply(NotificationState state, uint32_t interfaceIndex, const std::string& instance,
                                const std::string& type, const std::string& domain) {
    DIAG_TRACE_FUNCTION("BonjourBrowse", "BonjourBrowse::BrowseReply");
    diag::CLogger::Instance().Log(
        "ERROR (%p) - BonjourBrowse::BrowseReply -- Name - %s : Tyep - %s : Domain - %s : IfIndex - %u",
        static_cast<void*>(this), instance.c_str(), type.c_str(), domain.c_str(), interfaceIndex);
    if (_tables == nullptr) return;
    // A state other than Added or Removed leaves the tables as they are.
    if (state == Added)
        _tables->AddService(instance, type, domain, interfaceIndex);
    else if (state == Removed)
        _tables->RemoveService(instance, type, domain, interfaceIndex);
}

}  // namespace discovery
