#include "warnings.h"

#include <string_view>

#include "diag/clog.h"
#include "engine/responder/hostnameclaims.h"

namespace dovex {

namespace {

constexpr uint8_t kWarningLevel = 2;

}  // namespace

EngineWarnings::EngineWarnings(Output& output, std::string subcommand)
    : _capture(tmdns::LogProviderMdns::kProviderGuid, kWarningLevel,
               [&output, subcommand = std::move(subcommand)](const platform::TraceEvent& event) {
                   if (std::string_view(event.text).starts_with(tmdns::kHostNameClaimedTrace))
                       output.Warning(subcommand, event.text);
               }) {}

}  // namespace dovex
