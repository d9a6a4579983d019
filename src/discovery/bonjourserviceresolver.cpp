/*
 * Follows one discovered instance on one interface through engine queries, keeping its parsed TXT
 * fields and a validity flag. Construction starts the TXT query, and the first TXT answer starts
 * the SRV query. Answers come back through OnRecordNotification, whose result tells the caller
 * whether anything visible changed. Destruction stops whatever is still running.
 */
#include "discovery/bonjourserviceresolver.h"

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/querynotifications.h"
#include "engine/base/statusname.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace discovery {

namespace {
constexpr uint16_t kRrTypeTxt = 16;
constexpr uint16_t kRrTypeSrv = 33;
constexpr uint16_t kRrClassIn = 1;

// The engine carries the id, not a pointer, so a notification arriving after the resolver is gone
// fails its look-up instead of reaching freed memory.
void* ContextOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

const char* TypeName(uint16_t rrtype) { return rrtype == kRrTypeTxt ? "TXT" : rrtype == kRrTypeSrv ? "SRV" : "?"; }
}  // namespace

// A failed query start is only logged, so construction still completes, with the handle left at 0.
BonjourServiceResolver::BonjourServiceResolver(uint64_t id, uint32_t interfaceIndex, std::string fullName,
                                               std::string instanceName, std::string serviceType, std::string domain)
    : _id(id),
      _interfaceIndex(interfaceIndex),
      _fullName(std::move(fullName)),
      _instanceName(std::move(instanceName)),
      _serviceType(std::move(serviceType)),
      _domain(std::move(domain)) {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::BonjourServiceResolver");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("enter   : (%p) BonjourServiceResolver::BonjourServiceResolver", static_cast<void*>(this));
    log.Log("BonjourServiceResolver::BonjourServiceResolver -- Start thread for %s\n", _fullName.c_str());
    StartMDNSSolver();
    log.Log("exit    : (%p) BonjourServiceResolver::BonjourServiceResolver - %s", static_cast<void*>(this),
            _fullName.c_str());
}

BonjourServiceResolver::~BonjourServiceResolver() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::~BonjourServiceResolver");
    StopQuery();
}

// A handle of 0 means no query is running, which makes a repeated start harmless. After a failure
// the handle is put back to 0, so a later call can try again and StopOne has nothing to stop.
void BonjourServiceResolver::StartQueryOf(uint64_t& handle, uint16_t rrtype) {
    if (handle != 0) return;
    const TMDNS_Status status = TmdnsStartQuery(&handle, _interfaceIndex, _fullName.c_str(), rrtype, kRrClassIn,
                                                &QueryNotificationCallback, ContextOf(_id));
    if (status == TMDNS_Success) return;
    handle = 0;
    diag::CLogger::Instance().Log("ERROR (%p) BonjourServiceResolver -- TmdnsStartQuery %s for %s on %u failed: %s",
                                  static_cast<void*>(this), TypeName(rrtype), _fullName.c_str(), _interfaceIndex,
                                  tmdns::StatusName(status).c_str());
}

void BonjourServiceResolver::StartMDNSSolver() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StartMDNSSolver");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("enter   : (%p) BonjourServiceResolver::ThreadHandlerProc - start - %s", static_cast<void*>(this),
            _fullName.c_str());
    StartQueryOf(_txtQueryHandle, kRrTypeTxt);
    log.Log("exit    : (%p) BonjourBrowse::ThreadHandlerProc -- %s", static_cast<void*>(this), _fullName.c_str());
}

void BonjourServiceResolver::StartSrvQuery() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StartSrvQuery");
    StartQueryOf(_srvQueryHandle, kRrTypeSrv);
}

void BonjourServiceResolver::StopOne(uint64_t& handle, uint16_t rrtype) {
    if (handle == 0) return;
    const TMDNS_Status status = TmdnsStopQuery(handle);
    handle = 0;  // cleared all the same: the engine no longer knows it either way
    if (status != TMDNS_Success)
        diag::CLogger::Instance().Log("ERROR 02: (%p) mDNS::StopQuery - TmdnsStopQuery %s failed: %s - %s",
                                      static_cast<void*>(this), TypeName(rrtype), tmdns::StatusName(status).c_str(),
                                      _fullName.c_str());
}

// Each handle is zeroed as it is stopped, so a second call, such as the destructor's after an
// explicit stop, does nothing but log.
void BonjourServiceResolver::StopQuery() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StopQuery");
    StopOne(_txtQueryHandle, kRrTypeTxt);
    StopOne(_srvQueryHandle, kRrTypeSrv);
    // Type 0 matches neither known record type, so a failure here is logged with "?".
    StopOne(_addressQueryHandle, 0);  // StopAddressQuery
    diag::CLogger::Instance().Log("(%p) - BonjourResolver::~BonjourResolver -- %s : %s - before wait",
                                  static_cast<void*>(this), _serviceType.c_str(), _domain.c_str());
}

// Makes the instance valid before any TXT data has arrived.
void BonjourServiceResolver::OnBrowseAdded() { _valid = 1; }

// The latest TXT or SRV notification decides validity: a removed SRV clears it even while TXT data
// is held. Other record types change nothing and return false.
bool BonjourServiceResolver::OnRecordNotification(NotificationState state, uint16_t rrtype,
                                                  const std::vector<uint8_t>& data) {
    const uint8_t validBefore = _valid;
    bool fieldsChanged = false;
    if (rrtype == kRrTypeTxt) {
        if (state == Added) {
            fieldsChanged =
                DNS_ServiceQueryRecordReply(static_cast<uint16_t>(data.size()), data.empty() ? nullptr : data.data());
            _valid = 1;
            // Reached on every TXT answer; once the SRV query runs, the call returns at once.
            StartSrvQuery();
        } else {
            // Only the flag drops: the parsed fields and the SRV query stay.
            _valid = 0;
        }
    } else if (rrtype == kRrTypeSrv) {
        _valid = state == Added ? 1 : 0;
    }
    // Example: an identical TXT answer while valid gives false; after a removal the same answer
    // moves the flag from 0 to 1 and gives true.
    return fieldsChanged || _valid != validBefore;
}

bool BonjourServiceResolver::DNS_ServiceQueryRecordReply(uint16_t length, const void* data) {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::DNS_ServiceQueryRecordReply");
    // Parsing writes into _fields, so the old values must be copied first for the comparison
    // below.
    const TxtFields before = _fields;
    ParseTxtRecord(_fields, length, data);
    _txtKnown = true;
    _lastTxtTime = platform::TickCountMs();
    diag::CLogger::Instance().Log("exit    : (%p) BonjourServiceResolver::DNS_ServiceQueryRecordReply -- %s",
                                  static_cast<void*>(this), _fullName.c_str());
    return !(before == _fields);
}

std::string BonjourServiceResolver::GetInterfaceName(uint32_t interfaceIndex) {
    return platform::InterfaceName(interfaceIndex).value_or("");
}

}  // namespace discovery
