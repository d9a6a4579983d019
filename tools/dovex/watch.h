#pragma once
// The run of a subcommand that watches the network (browse, query): the engine session,
// the start, "stop" / SIGINT / SIGTERM / SIGHUP, the stop whose last "removed" lines are delivered
// before it returns, and the exit status.
#include <cstdint>
#include <functional>

#include "engine/api/tmdns.h"
#include "output.h"

namespace dovex {

struct WatchCalls {
    const char* startName;                        // "TmdnsStartBrowse", for messages
    std::function<TMDNS_Status(uint64_t*)> start;  // writes the handle
    const char* stopName;
    std::function<TMDNS_Status(uint64_t)> stop;
};

// Returns kExitOk, or kExitFailure after printing the refused call and its status.
int RunWatch(const char* subcommand, Output& output, const WatchCalls& calls);

}  // namespace dovex
