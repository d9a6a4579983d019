#include "engine/query/querymgr.h"

#include <list>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "diag/clog.h"
#include "engine/query/browsequerier.h"
#include "engine/query/queryquerier.h"

namespace tmdns {

namespace {

using QuerierList = std::list<QuerierPtr>;

std::mutex g_mutex;          // guards the two below; never held while a querier works
QuerierList g_queriers;      // start order, browses and queries together
// The entries of g_queriers by handle, oldest first, so that a stop finds its querier without
// a walk of thousands of resolvers' queries. A handle is a hash: two live queriers sharing
// one are not expected, and a stop takes the older one, as a walk in start order would.
std::unordered_map<uint64_t, std::vector<QuerierList::iterator>> g_byHandle;

// Takes the entry of a querier with this handle out of both, unless a stop took it already;
// g_mutex held.
void EraseLocked(uint64_t handle, QuerierList::iterator entry) {
    const auto indexed = g_byHandle.find(handle);
    if (indexed == g_byHandle.end() || std::erase(indexed->second, entry) == 0) return;
    if (indexed->second.empty()) g_byHandle.erase(indexed);
    g_queriers.erase(entry);
}

}  // namespace

TMDNS_Status querymgr::Register(uint64_t* handle, const QuerierPtr& querier) {
    QuerierList::iterator entry;
    try {
        std::lock_guard<std::mutex> lock(g_mutex);
        entry = g_queriers.insert(g_queriers.end(), querier);
        try {
            g_byHandle[querier->GetHandle()].push_back(entry);
        } catch (const std::bad_alloc&) {
            g_queriers.erase(entry);
            throw;
        }
    } catch (const std::bad_alloc&) {
        return TMDNS_NoMemory;
    }
    try {
        querier->Start();
    } catch (const std::bad_alloc&) {
        std::lock_guard<std::mutex> lock(g_mutex);
        EraseLocked(querier->GetHandle(), entry);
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
        const auto indexed = g_byHandle.find(handle);
        if (indexed != g_byHandle.end()) {
            const QuerierList::iterator entry = indexed->second.front();
            querier = *entry;
            EraseLocked(handle, entry);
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
    g_byHandle.clear();
}

}  // namespace tmdns
