#include "engine/api/queryargs.h"

#include <stdexcept>

#include "engine/dns/servicetype.h"
#include "engine/dns/dnsrecord.h"
#include "engine/responder/announcer.h"

namespace tmdns {

namespace {

bool IsKnownRecordType(uint16_t rrtype) {
    using namespace dnstype;
    return rrtype == A || rrtype == PTR || rrtype == HINFO || rrtype == TXT || rrtype == AAAA || rrtype == SRV ||
           rrtype == NSEC || rrtype == ANY;
}

// 0 to 63 characters, none of them a control character (0x01 to 0x1F, 0x7F).
bool IsAcceptableInstance(const std::string& label) {
    if (label.size() > dnsname::kMaxLabelLength) return false;
    for (const char c : label) {
        const auto byte = static_cast<unsigned char>(c);
        if ((byte >= 0x01 && byte <= 0x1F) || byte == 0x7F) return false;
    }
    return true;
}

bool InterfaceOk(uint32_t ifindex, const std::function<bool(uint32_t)>& interfaceKnown) {
    return ifindex == 0 || (interfaceKnown && interfaceKnown(ifindex));
}

}  // namespace

TMDNS_Status CheckBrowseArguments(const uint64_t* handle, uint32_t ifindex, const char* serviceType,
                                  const char* domain, const std::function<bool(uint32_t)>& interfaceKnown,
                                  BrowseRequest& out) {
    if (handle == nullptr) return TMDNS_NullArgument;
    if (!InterfaceOk(ifindex, interfaceKnown)) return TMDNS_UnknownInterface;
    if (serviceType == nullptr || !IsValidServiceType(serviceType)) return TMDNS_BadServiceType;
    // A browse asks for one name: the type's, or one subtype's (RFC 6763 section 7.1).
    auto [type, subtypes] = announcer::SplitServiceType(serviceType);
    if (subtypes.size() > 1) return TMDNS_BadServiceType;
    if (!IsServedDomain(domain)) return TMDNS_BadDomain;
    out.serviceType = std::move(type);
    out.subtype = subtypes.empty() ? std::string() : std::move(subtypes.front());
    out.domain = kDefaultDomain;
    return TMDNS_Success;
}

TMDNS_Status CheckQueryArguments(const uint64_t* handle, uint32_t ifindex, const char* fullName, uint16_t rrtype,
                                 uint16_t rrclass, const std::function<bool(uint32_t)>& interfaceKnown,
                                 const std::function<void()>& ensureEngineThreads, QueryRequest& out) {
    using namespace dnstype;
    if (handle == nullptr) return TMDNS_NullArgument;
    if (!InterfaceOk(ifindex, interfaceKnown)) return TMDNS_UnknownInterface;
    if (!IsKnownRecordType(rrtype)) return TMDNS_UnknownRecordType;
    if (rrtype == HINFO || rrtype == ANY) return TMDNS_UnsupportedRecordType;
    if (ensureEngineThreads) ensureEngineThreads();
    if (fullName == nullptr) return TMDNS_NullArgument;
    // A question carries class IN or ANY; the top bit is the unicast-response bit.
    if (rrclass != dnsclass::IN && rrclass != dnsclass::ANY) return TMDNS_BadParameter;
    try {
        out.name = dnsname(fullName);
    } catch (const std::invalid_argument&) {
        return TMDNS_BadParameter;  // a label over 63 bytes, a name over 255, a bad escape
    } catch (const std::runtime_error&) {
        return TMDNS_BadParameter;
    }
    out.parts = SplitQueryName(out.name);
    if (out.parts.domain != kDefaultDomain) return TMDNS_BadDomain;
    if (rrtype != A && rrtype != AAAA) {
        if (!IsValidServiceType(out.parts.middle)) return TMDNS_BadServiceType;
        if (!IsAcceptableInstance(out.parts.instance)) return TMDNS_BadInstanceName;
    }
    return TMDNS_Success;
}

}  // namespace tmdns
