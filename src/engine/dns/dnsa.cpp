#include "engine/dns/dnsa.h"

#include <cstdio>
#include <cstring>

#include "diag/clog.h"

namespace tmdns {

dnsa::dnsa(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    if (_rdlength != 4) WireReader::Fail("rdata not correct size for v4 address");
    reader.CopyTo(_address.data(), 4, "buffer size too small for v4 address");
}

dnsa::dnsa(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const Address& address)
    : dnsresrecord(name, dnstype::A, rrclass, cacheFlush, ttl), _address(address) {}

std::optional<size_t> dnsa::SerializeRdata(CompressionMap&, uint8_t* buffer, size_t offset, size_t limit) const {
    if (offset > limit || limit - offset < 4) {
        TMDNS_LOG(3, "buffer too small to serialize v4 address");
        return std::nullopt;
    }
    std::memcpy(buffer + offset, _address.data(), 4);
    return offset + 4;
}

std::string dnsa::RdataToString() const {
    char text[24];
    std::snprintf(text, sizeof text, " %u.%u.%u.%u", _address[0], _address[1], _address[2], _address[3]);
    return text;
}

}  // namespace tmdns
