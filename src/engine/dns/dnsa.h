#pragma once
// A record (RFC 1035 section 3.4.1): one IPv4 address.
#include <array>

#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnsa : public dnsresrecord {
public:
    using Address = std::array<uint8_t, 4>;  // network order

    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsa(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    dnsa(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const Address& address);

    const Address& GetAddress() const noexcept { return _address; }

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;

private:
    Address _address;
};

}  // namespace tmdns
