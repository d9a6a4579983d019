#pragma once
// How much TXT data the advertise entry points accept, for callers that check before they
// call (the dovex tool).
#include <cstddef>
#include <optional>
#include <string_view>

namespace tmdns {

// The most TXT data bytes TmdnsStartAdvertise and TmdnsUpdateTextRecord accept for an
// instance of this service type in "local" (what fits into one datagram beside the longest
// instance name, dnsrrset::MaxTxtWireSize); nullopt for a type that is not valid.
std::optional<size_t> MaxTxtDataLength(std::string_view serviceType);

}  // namespace tmdns
