#pragma once
// Any other record type (HINFO and ANY included): the rdata kept as received.
#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnsresunknown : public dnsresrecord {
public:
    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsresunknown(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    dnsresunknown(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush, uint32_t ttl,
                  std::shared_ptr<const std::string> rdata);

    const std::shared_ptr<const std::string>& Rdata() const noexcept { return _rdata; }

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;
    bool RdataEquals(const dnsresrecord& other) const override;

private:
    std::shared_ptr<const std::string> _rdata;
};

}  // namespace tmdns
