#pragma once
// The service type rule of the engine (RFC 6763 section 7): "_name._tcp" or
// "_name._udp" with a name of 1 to 15 letters, digits and inner hyphens, then up to 15
// subtypes ",sub" of 1 to 63 characters other than a comma, no two equal ignoring ASCII
// case, and nothing else. A subtype may also be written as the name it is browsed under,
// "_printer._sub._http._tcp" (RFC 6763 section 7.1), which is "_http._tcp,_printer".
#include <string>
#include <string_view>
#include <vector>

namespace tmdns {

// The text in the engine's own spelling: "SUB._sub.TYPE[,more]" becomes "TYPE,SUB[,more]"
// when SUB is one label (1 to 63 bytes without "." or ","; "_sub" in any letter case);
// every other text comes back unchanged.
std::string CanonicalServiceType(std::string_view text);

// Takes both spellings.
bool IsValidServiceType(std::string_view text);

// The domain rule: only "local" is served; null and "" count as "local". Exact, so
// "local." and "Local" are refused.
bool IsServedDomain(const char* domain);

}  // namespace tmdns
