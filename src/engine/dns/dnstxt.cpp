/*
 * Holds TXT rdata as one run of length-prefixed strings and converts it from and to the wire. Each
 * constructor proves that the length bytes chain exactly to the end and turns empty content into a
 * single zero byte. StringViews, SerializeRdata and RdataToString rely on both and check neither
 * again.
 */
#include "engine/dns/dnstxt.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "diag/clog.h"

namespace tmdns {

namespace {

constexpr const char* kStringPastRdata = "txt string extends beyond end of rdata";

// True when the length bytes of `rdata` chain exactly to its end.
bool ChainsToEnd(std::string_view rdata) noexcept {
    // For the bytes 03 'a' '=' 'b' 00 the index goes 0, 4, 5 and meets the size, so the result is
    // true. With 05 in front it jumps to 6, past the end, and the result is false. Empty rdata
    // passes.
    size_t i = 0;
    while (i < rdata.size()) i += 1 + static_cast<uint8_t>(rdata[i]);
    return i == rdata.size();
}

}  // namespace

dnstxt::dnstxt(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    if (_rdlength == 0) {
        // RFC 6763 section 6.1: empty rdata means one empty string.
        _rdata.assign(1, '\0');
        return;
    }
    WireReader rdata = RdataReader(reader);
    // Asking for zero bytes yields the start address without moving the cursor. The loop then only
    // checks the lengths, and the whole run is copied at once afterwards.
    const uint8_t* start = rdata.Bytes(0, kStringPastRdata);
    while (!rdata.AtEnd()) {
        const uint8_t length = rdata.U8(kStringPastRdata);
        rdata.Skip(length, kStringPastRdata);
    }
    _rdata.assign(reinterpret_cast<const char*>(start), _rdlength);
    reader.Seek(rdata.End());
}

dnstxt::dnstxt(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl,
               const std::shared_ptr<Strings>& strings)
    : dnsresrecord(name, dnstype::TXT, rrclass, cacheFlush, ttl) {
    if (strings) {
        size_t total = 0;
        // Null elements count as 0 here just so that the sum can be made; the loop below refuses
        // them.
        for (const auto& s : *strings) total += s ? s->size() : 0;
        _rdata.reserve(total);
        for (const auto& s : *strings) {
            // The largest string that passes has 256 bytes, with 255 in front. At 257 bytes the
            // comparison value is 256, which no length byte can equal.
            if (!s || s->empty() || static_cast<uint8_t>((*s)[0]) != s->size() - 1)
                throw std::invalid_argument("txt string length byte does not match its size");
            _rdata.append(*s);
        }
    }
    if (_rdata.empty()) _rdata.assign(1, '\0');
}

dnstxt::dnstxt(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, std::string wireRdata)
    : dnsresrecord(name, dnstype::TXT, rrclass, cacheFlush, ttl), _rdata(std::move(wireRdata)) {
    if (!ChainsToEnd(_rdata)) throw std::invalid_argument(kStringPastRdata);
    // Comes after the chain check, which lets empty rdata through.
    if (_rdata.empty()) _rdata.assign(1, '\0');
}

std::vector<std::string_view> dnstxt::StringViews() const {
    std::vector<std::string_view> strings;
    const std::string_view rdata(_rdata);
    // The step and the view have the same size, so the views cover the rdata without gaps. They
    // point into _rdata and must not outlive the record.
    for (size_t i = 0; i < rdata.size(); i += 1 + static_cast<uint8_t>(rdata[i]))
        strings.push_back(rdata.substr(i, 1 + static_cast<uint8_t>(rdata[i])));
    return strings;
}

std::optional<size_t> dnstxt::SerializeRdata(CompressionMap&, uint8_t* buffer, size_t offset, size_t limit) const {
    if (offset > limit || limit - offset < _rdata.size()) {
        TMDNS_LOG(3, "buffer too small to serialize txt records");
        return std::nullopt;
    }
    std::memcpy(buffer + offset, _rdata.data(), _rdata.size());
    return offset + _rdata.size();
}

bool dnstxt::RdataEquals(const dnsresrecord& other) const {
    const auto* txt = dynamic_cast<const dnstxt*>(&other);
    return txt != nullptr && txt->_rdata == _rdata;
}

std::string dnstxt::RdataToString() const {
    // Per string: "[length:key=" then the value bytes in hexadecimal. Once a hexadecimal
    // byte has been printed, later length bytes print in hexadecimal too.
    std::string text;
    bool hex = false;
    char number[8];
    for (std::string_view s : StringViews()) {
        const uint8_t length = static_cast<uint8_t>(s[0]);
        std::snprintf(number, sizeof number, hex ? "%x" : "%u", unsigned{length});
        text.append(" [").append(number).append(":");
        size_t i = 1;
        const size_t equals = s.find('=', 1);
        // Without '=' the whole string prints as key. For 03 'a' '=' 'b' the sign is at index 2,
        // so keyEnd is 3, "a=" prints as text and 'b' as 62, giving " [3:a= 62]".
        const size_t keyEnd = equals == std::string_view::npos ? s.size() : equals + 1;
        text.append(s.substr(1, keyEnd - 1));
        for (i = keyEnd; i < s.size(); ++i) {
            std::snprintf(number, sizeof number, " %02x", static_cast<unsigned>(static_cast<uint8_t>(s[i])));
            text.append(number);
            hex = true;
        }
        text.append("]");
    }
    return text;
}

}  // namespace tmdns
