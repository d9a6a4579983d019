/*
 * Fits the shared address record template to IPv4: the traits supply size, type code and error
 * texts, and the class adds only the text form.
 */
#pragma once
// A record (RFC 1035 section 3.4.1): one IPv4 address.
#include "engine/dns/dnsaddress.h"

namespace tmdns {

struct dnsaTraits {
    // RdataToString indexes bytes 0 to 3 and relies on this size.
    static constexpr size_t kSize = 4;
    static constexpr uint16_t kType = dnstype::A;
    static constexpr const char* kWrongSize = "rdata not correct size for v4 address";
    static constexpr const char* kTooShort = "buffer size too small for v4 address";
    static constexpr const char* kNoRoom = "buffer too small to serialize v4 address";
};

class dnsa : public dnsaddressrecord<dnsaTraits> {
public:
    using dnsaddressrecord::dnsaddressrecord;

    std::string RdataToString() const override;
};

}  // namespace tmdns
