#pragma once
// NSEC record as mDNS uses it (RFC 6762 section 6.1): the next name (the owner itself) and
// one type-bitmap window block. Only the first block is kept; further blocks are skipped.
#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnsnsec : public dnsresrecord {
public:
    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnsnsec(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    // `bitmap` holds at most 255 bytes (else std::invalid_argument).
    dnsnsec(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const dnsname& nextName,
            uint8_t block, std::string bitmap);

    const dnsname& NextName() const noexcept { return _nextName; }
    uint8_t Block() const noexcept { return _block; }
    const std::string& Bitmap() const noexcept { return _bitmap; }
    // True when the bitmap of window block 0 lists the type (RFC 4034 section 4.1.2).
    bool HasType(uint16_t type) const noexcept;

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;

private:
    dnsname _nextName;
    uint8_t _block = 0;
    std::string _bitmap;
};

}  // namespace tmdns
