#include "engine/dns/dnsnsec.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "diag/clog.h"

namespace tmdns {

dnsnsec::dnsnsec(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    // Bounded by the rdata: one window block is read and any further ones are skipped.
    WireReader rdata = RdataReader(reader);
    _nextName = dnsname(rdata);
    if (!rdata.AtEnd()) {
        _block = rdata.U8("buffer too small to parse nsec block number");
        const uint8_t length = rdata.U8("buffer too small to parse nsec bitmap len");
        const uint8_t* bitmap = rdata.Bytes(length, "buffer too small to parse nsec bitmap");
        _bitmap.assign(reinterpret_cast<const char*>(bitmap), length);
    }
    reader.Seek(rdata.End());
}

dnsnsec::dnsnsec(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, const dnsname& nextName,
                 uint8_t block, std::string bitmap)
    : dnsresrecord(name, dnstype::NSEC, rrclass, cacheFlush, ttl),
      _nextName(nextName),
      _block(block),
      _bitmap(std::move(bitmap)) {
    if (_bitmap.size() > 255) throw std::invalid_argument("nsec bitmap longer than 255 bytes");
}

bool dnsnsec::HasType(uint16_t type) const noexcept {
    if ((type >> 8) != _block) return false;
    const size_t index = (type & 0xFF) / 8;
    return index < _bitmap.size() && (static_cast<uint8_t>(_bitmap[index]) & (0x80 >> (type % 8))) != 0;
}

std::optional<size_t> dnsnsec::SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    const size_t pos = _nextName.NameToStream(map, buffer, offset, limit);
    if (pos == offset) return std::nullopt;
    if (pos > limit || limit - pos < 2 + _bitmap.size()) {
        TMDNS_LOG(3, "buffer too small to serialize nsec header");
        return std::nullopt;
    }
    buffer[pos] = _block;
    buffer[pos + 1] = static_cast<uint8_t>(_bitmap.size());
    std::memcpy(buffer + pos + 2, _bitmap.data(), _bitmap.size());
    return pos + 2 + _bitmap.size();
}

std::string dnsnsec::RdataToString() const {
    char number[16];
    std::string text = " " + _nextName.ToString();
    std::snprintf(number, sizeof number, " / %u / %zu /", unsigned{_block}, _bitmap.size());
    text.append(number);
    for (char c : _bitmap) {
        std::snprintf(number, sizeof number, " %02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
        text.append(number);
    }
    return text;
}

}  // namespace tmdns
