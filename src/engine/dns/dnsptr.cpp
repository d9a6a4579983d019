#include "engine/dns/dnsptr.h"

namespace tmdns {

dnsptr::dnsptr(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    WireReader rdata = RdataReader(reader);
    _target = dnsname(rdata);
    if (_target.empty()) WireReader::Fail("ptr target cannot be empty");
    _hash ^= _target.Hash();
    _identityHash ^= _target.FoldedHash();
    reader.Seek(rdata.End());
}

dnsptr::dnsptr(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const dnsname& target)
    : dnsresrecord(name, dnstype::PTR, rrclass, cacheFlush, ttl), _target(target) {
    _hash ^= _target.Hash();
    _identityHash ^= _target.FoldedHash();
}

std::optional<size_t> dnsptr::SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    const size_t end = _target.NameToStream(map, buffer, offset, limit);
    if (end == offset) return std::nullopt;
    return end;
}

std::string dnsptr::RdataToString() const { return " " + _target.ToString(); }

}  // namespace tmdns
