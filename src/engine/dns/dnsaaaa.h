/*
 * Fits the same address record template to IPv6 through its own traits; the constructors are
 * inherited, and only the text form is specific to this class.
 */
#pragma once
// AAAA record (RFC 3596 section 2.2): one IPv6 address.
#include "engine/dns/dnsaddress.h"

namespace tmdns {

struct dnsaaaaTraits {
    // RdataToString walks bytes 0 to 15 in pairs and relies on this size.
    static constexpr size_t kSize = 16;
    static constexpr uint16_t kType = dnstype::AAAA;
    static constexpr const char* kWrongSize = "rdata not correct size for v6 address";
    static constexpr const char* kTooShort = "buffer size too small for for v6 address";
    static constexpr const char* kNoRoom = "buffer too small to serialize v6 address";
};

class dnsaaaa : public dnsaddressrecord<dnsaaaaTraits> {
public:
    using dnsaddressrecord::dnsaddressrecord;

    std::string RdataToString() const override;
};

}  // namespace tmdns
