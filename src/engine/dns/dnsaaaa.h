#pragma once
// AAAA record (RFC 3596 section 2.2): one IPv6 address.
#include <array>

#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnsaaaa : public dnsresrecord {
public:
    using Address = std::array<uint8_t, 16>;  // network order

    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsaaaa(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    dnsaaaa(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const Address& address);

    const Address& GetAddress() const noexcept { return _address; }

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;

private:
    Address _address;
};

}  // namespace tmdns
