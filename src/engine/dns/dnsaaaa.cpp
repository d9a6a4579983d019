#include "engine/dns/dnsaaaa.h"

#include <cstdio>
#include <cstring>

#include "diag/clog.h"

namespace tmdns {

dnsaaaa::dnsaaaa(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    if (_rdlength != 16) WireReader::Fail("rdata not correct size for v6 address");
    reader.CopyTo(_address.data(), 16, "buffer size too small for for v6 address");
}

dnsaaaa::dnsaaaa(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const Address& address)
    : dnsresrecord(name, dnstype::AAAA, rrclass, cacheFlush, ttl), _address(address) {}

std::optional<size_t> dnsaaaa::SerializeRdata(CompressionMap&, uint8_t* buffer, size_t offset, size_t limit) const {
    if (offset > limit || limit - offset < 16) {
        TMDNS_LOG(3, "buffer too small to serialize v6 address");
        return std::nullopt;
    }
    std::memcpy(buffer + offset, _address.data(), 16);
    return offset + 16;
}

std::string dnsaaaa::RdataToString() const {
    // Eight groups without leading zeros and without zero compression.
    std::string text;
    char group[8];
    for (size_t i = 0; i < 16; i += 2) {
        std::snprintf(group, sizeof group, "%s%x", i == 0 ? " " : ":", unsigned{_address[i]} << 8 | _address[i + 1]);
        text.append(group);
    }
    return text;
}

}  // namespace tmdns
