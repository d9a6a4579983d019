#pragma once
// PTR record (RFC 1035 section 3.3.12): the target name, written with compression. The
// record's hash includes the target's, so the instances of one service type stay apart.
#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnsptr : public dnsresrecord {
public:
    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsptr(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    dnsptr(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const dnsname& target);

    const dnsname& Target() const noexcept { return _target; }

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;

private:
    dnsname _target;
};

}  // namespace tmdns
