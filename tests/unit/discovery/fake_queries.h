#pragma once
// A stand-in for the engine's browse and query entry points: it records what was started and
// stopped and opens nothing.
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/api/tmdns.h"

struct FakeQuery {
    uint64_t handle = 0;
    uint32_t interfaceIndex = 0;
    std::string name;  // full name, or the service type of a browse
    uint16_t rrtype = 0;
    void* context = nullptr;
    bool stopped = false;
};

struct FakeQueries {
    std::mutex lock;
    std::vector<FakeQuery> started;
    std::unordered_map<uint64_t, size_t> running;  // handle -> its entry in `started`
    uint64_t nextHandle = 100;
    // What the start and stop functions answer instead of success (Success: they work).
    TMDNS_Status startRefusal = TMDNS_Success;
    TMDNS_Status stopRefusal = TMDNS_Success;

    static FakeQueries& Instance();
    void Clear();  // also makes starts and stops work again
    // Queries of this type for this name that are still running.
    std::vector<FakeQuery> Running(const std::string& name, uint16_t rrtype);
};
