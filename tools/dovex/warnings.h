#pragma once
// Engine trace lines that a user of the tool should see, shown as warnings on standard error
// for as long as the object lives: another host claims our host name (its level-2 line, see
// engine/responder/hostnameclaims.h). Other trace lines stay with TMDNS_TRACE.
#include <string>

#include "output.h"
#include "platform/event_trace.h"

namespace dovex {

class EngineWarnings {
  public:
    EngineWarnings(Output& output, std::string subcommand);
    EngineWarnings(const EngineWarnings&) = delete;
    EngineWarnings& operator=(const EngineWarnings&) = delete;

  private:
    platform::TraceCapture _capture;
};

}  // namespace dovex
