#include "engine/api/instancename.h"

#include "engine/dns/dnsname.h"

namespace tmdns {

std::string InstanceFullName(std::string_view instance, std::string_view serviceType, std::string_view domain) {
    std::string text = dnsname::EscapeLabel(instance);
    text.append(".").append(serviceType).append(".").append(domain).append(".");
    return text;
}

}  // namespace tmdns
