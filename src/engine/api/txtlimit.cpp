/*
 * Turns a valid service type into its name under "local" and asks dnsrrset for that name's TXT
 * limit; the validity check precedes the split, so bad text never reaches it.
 */
#include "engine/api/txtlimit.h"

#include <string>

#include "engine/dns/servicetype.h"
#include "engine/responder/announcer.h"
#include "engine/responder/dnsrrset.h"

namespace tmdns {

std::optional<size_t> MaxTxtDataLength(std::string_view serviceType) {
    if (!IsValidServiceType(serviceType)) return std::nullopt;
    const std::string type = announcer::SplitServiceType(std::string(serviceType)).first;
    return dnsrrset::MaxTxtWireSize(dnsname(type) + dnsname("local"));
}

}  // namespace tmdns
