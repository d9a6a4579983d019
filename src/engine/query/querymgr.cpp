#include "engine/query/querymgr.h"

#include <list>
#include <mutex>
#include <new>

#include "diag/clog.h"
#include "engine/query/browsequerier.h"
#include "engine/query/queryquerier.h"

namespace tmdns {

namespace {

std::mutex g_mutex;                 // guards g_queriers; never held while a querier works
std::list<QuerierPtr> g_queriers;   // start order, browses and queries together

}  // namespace

TMDNS_Status querymgr::Register(uint64_t* handle, const QuerierPtr& querier) {
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queriers.push_back(querier);
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
    try {
        querier->Start();
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_queriers.remove(querier);
        return TMDNS_NoMemory;
    }
    *handle = querier->GetHandle();
    return TMDNS_Success;
}

TMDNS_Status querymgr::StartBrowse(uint64_t* handle, uint32_t ifindex, const std::string& serviceType,
                                   const std::string& subtype, const std::string& domain,
                                   TmdnsBrowseCallback callback, void* context) {
    if (handle == nullptr) return TMDNS_NullArgument;
    try {
        return Register(handle, browsequerier::Create(ifindex, serviceType, subtype, domain, callback, context));
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
}

TMDNS_Status querymgr::StartQuery(uint64_t* handle, uint32_t ifindex, const dnsname& name,
                                  const QueryNameParts& parts, uint16_t rrtype, uint16_t rrclass,
                                  TmdnsQueryCallback callback, void* context) {
    if (handle == nullptr) return TMDNS_NullArgument;
    try {
        return Register(handle, queryquerier::Create(ifindex, rrtype, rrclass, name, parts, callback, context));
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
}

TMDNS_Status querymgr::Stop(uint64_t handle) {
    QuerierPtr querier;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        for (auto it = g_queriers.begin(); it != g_queriers.end(); ++it) {
            if ((*it)->GetHandle() != handle) continue;
            querier = *it;
            g_queriers.erase(it);
            break;
        }
    }
    if (!querier) return TMDNS_UnknownHandle;
    querier->Stop();
    return TMDNS_Success;
}

void querymgr::OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
    TraceScope trace(5, "void __cdecl tmdns::querymgr::OnInterfaceChange(bool,unsigned int,unsigned short)");
    for (const auto& q : Snapshot()) q->OnInterfaceChange(added, ifindex, family, scope);
}

void querymgr::Suspend() {
    TraceScope trace(5, "void __cdecl tmdns::querymgr::Suspend(void)");
    const std::vector<QuerierPtr> queriers = Snapshot();
    for (const auto& q : queriers) q->StopWork();
    // One wait for all: a busy callback thread would otherwise cost 2 s per querier, far
    // beyond the few seconds the system waits for a suspension.
    if (!queriers.empty()) queriers.front()->WaitForDelivery();
}

void querymgr::Resume() {
    TraceScope trace(5, "void __cdecl tmdns::querymgr::Resume(void)");
    for (const auto& q : Snapshot()) {
        if (!q->IsRetired()) q->Start();
    }
}

void querymgr::Shutdown() {
    for (const auto& q : Snapshot()) q->Retire();
    Suspend();
}

std::vector<QuerierPtr> querymgr::Snapshot() {
    std::lock_guard<std::mutex> lock(g_mutex);
    return {g_queriers.begin(), g_queriers.end()};
}

void querymgr::ClearForTesting() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_queriers.clear();
}

}  // namespace tmdns
