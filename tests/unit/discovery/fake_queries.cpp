/*
 * Implements the engine's browse and query entry points as bookkeeping in one shared FakeQueries.
 * A start appends an entry to the history and maps its new handle to that index; a stop marks the
 * entry and drops the mapping. Callbacks are discarded, so a test has to deliver notifications
 * itself, using the stored context. The functions here that read or change the lists hold the one
 * lock.
 */
#include "fake_queries.h"

FakeQueries& FakeQueries::Instance() {
    static FakeQueries queries;
    return queries;
}

// The handle counter is left running, so a handle from before the clear does not match a later
// query.
void FakeQueries::Clear() {
    std::lock_guard<std::mutex> hold(lock);
    started.clear();
    running.clear();
    startRefusal = TMDNS_Success;
    stopRefusal = TMDNS_Success;
}

std::vector<FakeQuery> FakeQueries::Running(const std::string& name, uint16_t rrtype) {
    std::lock_guard<std::mutex> hold(lock);
    std::vector<FakeQuery> out;
    for (const FakeQuery& q : started)
        if (!q.stopped && q.name == name && q.rrtype == rrtype) out.push_back(q);
    return out;
}

namespace {
TMDNS_Status Start(uint64_t* handle, uint32_t interfaceIndex, const char* name, uint16_t rrtype, void* context) {
    FakeQueries& f = FakeQueries::Instance();
    std::lock_guard<std::mutex> hold(f.lock);
    if (f.startRefusal != TMDNS_Success) return f.startRefusal;
    *handle = f.nextHandle++;
    // The index is taken before the push, when the size equals the new entry's position.
    f.running[*handle] = f.started.size();
    f.started.push_back(FakeQuery{*handle, interfaceIndex, name, rrtype, context, false});
    return TMDNS_Success;
}

TMDNS_Status Stop(uint64_t handle) {
    FakeQueries& f = FakeQueries::Instance();
    std::lock_guard<std::mutex> hold(f.lock);
    const auto it = f.running.find(handle);
    if (it == f.running.end()) return TMDNS_UnknownHandle;
    // A refused stop leaves the query running.
    if (f.stopRefusal != TMDNS_Success) return f.stopRefusal;
    f.started[it->second].stopped = true;
    f.running.erase(it);
    return TMDNS_Success;
}
}  // namespace

TMDNS_Status TmdnsStartBrowse(uint64_t* handle, uint32_t interfaceIndex, const char* serviceType, const char*,
                              TmdnsBrowseCallback, void* context) {
    return Start(handle, interfaceIndex, serviceType, 12, context);
}
TMDNS_Status TmdnsStopBrowse(uint64_t handle) { return Stop(handle); }
TMDNS_Status TmdnsStartQuery(uint64_t* handle, uint32_t interfaceIndex, const char* fullName, uint16_t rrtype,
                             uint16_t, TmdnsQueryCallback, void* context) {
    return Start(handle, interfaceIndex, fullName, rrtype, context);
}
TMDNS_Status TmdnsStopQuery(uint64_t handle) { return Stop(handle); }
