#pragma once
// SRV record (RFC 2782). mDNS service instances carry priority 0 and weight 0 (RFC 6763
// section 5); records with other values, port 0 or no target are refused on both reading
// and writing.
#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnssrv : public dnsresrecord {
public:
    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnssrv(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    // `port` is in network byte order, as on the wire.
    dnssrv(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, uint16_t priority,
           uint16_t weight, uint16_t port, const dnsname& target);

    uint16_t Priority() const noexcept { return _priority; }
    uint16_t Weight() const noexcept { return _weight; }
    // Network byte order.
    uint16_t Port() const noexcept { return _port; }
    uint16_t HostPort() const noexcept;
    const dnsname& Target() const noexcept { return _target; }

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;

private:
    uint16_t _priority;
    uint16_t _weight;
    uint16_t _port;  // network order
    dnsname _target;
};

}  // namespace tmdns
