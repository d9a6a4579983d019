#include "discovery/bonjourserviceresolver.h"

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/querynotifications.h"
#include "engine/api/tmdns.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace discovery {

namespace {
constexpr uint16_t kRrTypeTxt = 16;
constexpr uint16_t kRrTypeSrv = 33;
constexpr uint16_t kRrClassIn = 1;

void* ContextOf(uint64_t id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }

void StartQuery(uint64_t& handle, uint32_t interfaceIndex, const std::string& fullName, uint16_t rrtype, uint64_t id) {
    if (handle != 0) return;
    if (TmdnsStartQuery(&handle, interfaceIndex, fullName.c_str(), rrtype, kRrClassIn, &QueryNotificationCallback,
                        ContextOf(id)) != TMDNS_Success)
        handle = 0;
}
}  // namespace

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

void BonjourServiceResolver::StartMDNSSolver() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StartMDNSSolver");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("enter   : (%p) BonjourServiceResolver::ThreadHandlerProc - start - %s", static_cast<void*>(this),
            _fullName.c_str());
    StartQuery(_txtQueryHandle, _interfaceIndex, _fullName, kRrTypeTxt, _id);
    log.Log("exit    : (%p) BonjourBrowse::ThreadHandlerProc -- %s", static_cast<void*>(this), _fullName.c_str());
}

void BonjourServiceResolver::StartSrvQuery() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StartSrvQuery");
    StartQuery(_srvQueryHandle, _interfaceIndex, _fullName, kRrTypeSrv, _id);
}

void BonjourServiceResolver::StopOne(uint64_t& handle) {
    if (handle == 0) return;
    TmdnsStopQuery(handle);
    handle = 0;
}

void BonjourServiceResolver::StopQuery() {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::StopQuery");
    StopOne(_txtQueryHandle);
    StopOne(_srvQueryHandle);
    StopOne(_addressQueryHandle);  // StopAddressQuery
    diag::CLogger::Instance().Log("(%p) - BonjourResolver::~BonjourResolver -- %s : %s - before wait",
                                  static_cast<void*>(this), _serviceType.c_str(), _domain.c_str());
}

bool BonjourServiceResolver::DNS_ServiceQueryRecordReply(uint16_t length, const void* data) {
    DIAG_TRACE_FUNCTION("BonjourServiceResolver", "BonjourServiceResolver::DNS_ServiceQueryRecordReply");
    const TxtFields before = _fields;
    ParseTxtRecord(_fields, length, data);
    _txtRead = true;
    _lastTxtTime = platform::TickCountMs();
    diag::CLogger::Instance().Log("exit    : (%p) BonjourServiceResolver::DNS_ServiceQueryRecordReply -- %s",
                                  static_cast<void*>(this), _fullName.c_str());
    return !(before == _fields);
}

std::string BonjourServiceResolver::GetInterfaceName(uint32_t interfaceIndex) {
    return platform::InterfaceName(interfaceIndex).value_or("");
}

}  // namespace discovery
