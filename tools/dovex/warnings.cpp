/*
 * Forwards host name claim messages to the Output, which must outlive this object because the
 * observer holds a reference to it.
 */
#include "warnings.h"

#include "engine/responder/hostnameclaims.h"

namespace dovex {

EngineWarnings::EngineWarnings(Output& output, std::string subcommand) {
    tmdns::hostnameclaims::SetObserver(
        [&output, subcommand = std::move(subcommand)](const std::string& text) { output.Warning(subcommand, text); });
}

EngineWarnings::~EngineWarnings() { tmdns::hostnameclaims::SetObserver({}); }

}  // namespace dovex
