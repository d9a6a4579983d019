#pragma once
// The full name of a service instance as the text TmdnsStartQuery takes, built from the
// parts a browse callback reports, for callers above the engine (the discovery client).
#include <string>
#include <string_view>

namespace tmdns {

// "<instance>.<service type>.<domain>." with the instance label escaped (RFC 6763 section
// 4.3, dnsname::EscapeLabel): an instance "Dot.Name" is asked for as the one label it is,
// not as the two labels "Dot" and "Name". The service type and the domain are names already
// and are taken as they are.
std::string InstanceFullName(std::string_view instance, std::string_view serviceType, std::string_view domain);

}  // namespace tmdns
