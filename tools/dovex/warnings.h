#pragma once
// What the engine reports that a user of the tool should see, shown as warnings on standard
// error for as long as the object lives: another host claims our host name
// (engine/responder/hostnameclaims.h). Trace lines stay with TMDNS_TRACE.
#include <string>

#include "output.h"

namespace dovex {

class EngineWarnings {
  public:
    EngineWarnings(Output& output, std::string subcommand);
    ~EngineWarnings();
    EngineWarnings(const EngineWarnings&) = delete;
    EngineWarnings& operator=(const EngineWarnings&) = delete;
};

}  // namespace dovex
