#pragma once
// The service type rule of the engine (RFC 6763 section 7): "_name._tcp" or
// "_name._udp" with a name of 1 to 13 letters, digits and inner hyphens, then up to 15
// subtypes ",sub" of 1 to 63 characters other than a comma, no two equal ignoring ASCII
// case, and nothing else.
#include <string>
#include <string_view>
#include <vector>

namespace tmdns {

bool IsValidServiceType(std::string_view text);

// The domain rule: only "local" is served; null and "" count as "local". Exact, so
// "local." and "Local" are refused.
bool IsServedDomain(const char* domain);

}  // namespace tmdns
