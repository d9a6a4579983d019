#pragma once
// The argument rules of TmdnsStartBrowse and TmdnsStartQuery, in their fixed order: the
// first failing check decides the status. The interface lookup and the start of the
// engine's threads are passed in, so the rules run without sockets.
#include <cstdint>
#include <functional>
#include <string>

#include "engine/api/tmdns.h"
#include "engine/dns/dnsname.h"
#include "engine/query/querynames.h"

namespace tmdns {

// The domain a null or empty domain argument stands for.
inline constexpr const char* kDefaultDomain = "local";

struct BrowseRequest {
    std::string serviceType;  // "_name._tcp"
    std::string subtype;      // empty, or the one subtype browsed
    std::string domain;
};

// Null handle pointer: TMDNS_NullArgument; a non-zero interface index `interfaceKnown`
// refuses: TMDNS_UnknownInterface; an invalid service type, or one with more than one
// subtype: TMDNS_BadServiceType; a domain other than "local": TMDNS_BadDomain.
TMDNS_Status CheckBrowseArguments(const uint64_t* handle, uint32_t ifindex, const char* serviceType,
                                  const char* domain, const std::function<bool(uint32_t)>& interfaceKnown,
                                  BrowseRequest& out);

struct QueryRequest {
    dnsname name;
    QueryNameParts parts;
};

// Null handle pointer: TMDNS_NullArgument; unknown non-zero interface:
// TMDNS_UnknownInterface; a type outside A, PTR, HINFO, TXT, AAAA, SRV, NSEC, ANY:
// TMDNS_UnknownRecordType; HINFO or ANY: TMDNS_UnsupportedRecordType. Then
// `ensureEngineThreads` runs (also when a later check fails). A null name:
// TMDNS_NullArgument; a class other than IN or ANY, or text that is no name:
// TMDNS_BadParameter; a last label other than "local": TMDNS_BadDomain; and unless the
// type is A or AAAA: an invalid service type part: TMDNS_BadServiceType, an instance label
// over 63 bytes or with a control character: TMDNS_BadInstanceName.
TMDNS_Status CheckQueryArguments(const uint64_t* handle, uint32_t ifindex, const char* fullName, uint16_t rrtype,
                                 uint16_t rrclass, const std::function<bool(uint32_t)>& interfaceKnown,
                                 const std::function<void()>& ensureEngineThreads, QueryRequest& out);

}  // namespace tmdns
