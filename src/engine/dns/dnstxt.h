#pragma once
// TXT record (RFC 1035 section 3.3.14, RFC 6763 section 6): character-strings, each a
// length byte followed by its bytes. They are kept in wire form, as one contiguous
// string, so writing is a plain copy and comparing is one memcmp. An empty list is
// stored and written as one empty string (a single zero byte, RFC 6763 section 6.1).
#include <vector>

#include "engine/dns/dnsrecord.h"

namespace tmdns {

class dnstxt : public dnsresrecord {
public:
    // Each element one character-string with its length byte first, exactly as on the wire.
    using Strings = std::vector<std::shared_ptr<std::string>>;

    // From a parsed head and the message (`now`: time of reception; default: read the clock).
    dnstxt(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now = {});
    // Throws std::invalid_argument when a string's length byte is not its size − 1.
    dnstxt(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl,
           const std::shared_ptr<Strings>& strings);
    // From the whole rdata in wire form (for example a TmdnsTXTRecord's bytes); throws
    // std::invalid_argument when a length byte reaches past the end.
    dnstxt(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, std::string wireRdata);

    // The rdata in wire form (never empty).
    const std::string& Rdata() const noexcept { return _rdata; }
    // The character-strings, each with its length byte first (views into Rdata()).
    std::vector<std::string_view> StringViews() const;

    std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                         size_t limit) const override;
    std::string RdataToString() const override;
    bool RdataEquals(const dnsresrecord& other) const override;

private:
    std::string _rdata;
};

}  // namespace tmdns
