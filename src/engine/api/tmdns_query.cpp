// The browse and query entry points of the engine interface: the argument rules
// (queryargs), then the query manager.
#include <new>

#include "diag/clog.h"
#include "engine/api/queryargs.h"
#include "engine/api/tmdns.h"
#include "engine/core/mdnscore.h"
#include "engine/net/interfacemgr.h"
#include "engine/query/querymgr.h"

namespace {

// One call can come here twice: with a non-zero interface index IsKnownInterface starts the
// threads first, and the browse or query path asks for them again. Repeated calls therefore have
// to be harmless.
void EnsureEngineThreads() { tmdns::mdnscore::EnsureBackgroundThreadsAreRunning(); }

// The interface manager learns the interfaces when the engine's threads start (they open
// the sockets), so they are started before a non-zero index is looked up.
bool IsKnownInterface(uint32_t ifindex) {
    EnsureEngineThreads();
    return tmdns::InterfaceMgr::Instance()->HasInterface(ifindex);
}

}  // namespace

TMDNS_Status TmdnsStartBrowse(uint64_t* handle, uint32_t interfaceIndex, const char* serviceType, const char* domain,
                              TmdnsBrowseCallback callback, void* context) {
    tmdns::TraceScope trace(
        5, "enum TMDNS_Status __cdecl TmdnsStartBrowse(unsigned __int64 *,unsigned int,const char *,const char *,"
           "void (__cdecl *)(unsigned __int64,enum TMDNS_Status,enum NotificationState,unsigned int,const char *,"
           "const char *,const char *,void *),void *)");
    try {
        // The checks fill the request; it is used only after they returned TMDNS_Success.
        tmdns::BrowseRequest request;
        const TMDNS_Status status =
            tmdns::CheckBrowseArguments(handle, interfaceIndex, serviceType, domain, &IsKnownInterface, request);
        if (status != TMDNS_Success) return status;
        // The browse rules take no thread starter, so the threads are started here, once every
        // check has passed. For interface index 0 this is the first start in the call, as that
        // index needs no lookup.
        EnsureEngineThreads();
        return tmdns::querymgr::StartBrowse(handle, interfaceIndex, request.serviceType, request.subtype,
                                            request.domain, callback, context);
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
}

// Browses and queries both end in querymgr::Stop; nothing here tells the two kinds of handle
// apart.
TMDNS_Status TmdnsStopBrowse(uint64_t handle) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsStopBrowse(unsigned __int64)");
    return tmdns::querymgr::Stop(handle);
}

TMDNS_Status TmdnsStartQuery(uint64_t* handle, uint32_t interfaceIndex, const char* fullName, uint16_t rrtype,
                             uint16_t rrclass, TmdnsQueryCallback callback, void* context) {
    tmdns::TraceScope trace(
        5, "enum TMDNS_Status __cdecl TmdnsStartQuery(unsigned __int64 *,unsigned int,const char *,unsigned short,"
           "unsigned short,void (__cdecl *)(unsigned __int64,enum TMDNS_Status,enum NotificationState,unsigned int,"
           "const char *,unsigned short,unsigned short,unsigned int,unsigned short,const void *,void *),void *)");
    try {
        tmdns::QueryRequest request;
        // Unlike for a browse, the thread start is handed to the rules, which run it between the
        // record type checks and the name checks. A query for type A with a null name thus starts
        // the threads and then returns TMDNS_NullArgument, while an unknown type returns before
        // that step.
        const TMDNS_Status status = tmdns::CheckQueryArguments(handle, interfaceIndex, fullName, rrtype, rrclass,
                                                               &IsKnownInterface, &EnsureEngineThreads, request);
        if (status != TMDNS_Success) return status;
        // The query manager gets the name already parsed and split by the checks, not the caller's
        // text; type and class are passed on unchanged.
        return tmdns::querymgr::StartQuery(handle, interfaceIndex, request.name, request.parts, rrtype, rrclass,
                                           callback, context);
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
}

TMDNS_Status TmdnsStopQuery(uint64_t handle) {
    tmdns::TraceScope trace(5, "enum TMDNS_Status __cdecl TmdnsStopQuery(unsigned __int64)");
    return tmdns::querymgr::Stop(handle);
}
