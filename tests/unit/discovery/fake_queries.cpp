#include "fake_queries.h"

FakeQueries& FakeQueries::Instance() {
    static FakeQueries queries;
    return queries;
}

void FakeQueries::Clear() {
    std::lock_guard<std::mutex> hold(lock);
    started.clear();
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
    *handle = f.nextHandle++;
    f.started.push_back(FakeQuery{*handle, interfaceIndex, name, rrtype, context, false});
    return TMDNS_Success;
}

TMDNS_Status Stop(uint64_t handle) {
    FakeQueries& f = FakeQueries::Instance();
    std::lock_guard<std::mutex> hold(f.lock);
    for (FakeQuery& q : f.started)
        if (q.handle == handle && !q.stopped) {
            q.stopped = true;
            return TMDNS_Success;
        }
    return TMDNS_UnknownHandle;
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
