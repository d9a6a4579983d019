/*
 * Keeps the rdata of types that have no class of their own as a plain byte string, and holds the
 * dispatch that turns a parsed head into a record object. ReadResourceRecord picks the class by
 * the head's type, and the chosen constructor takes its bytes from the shared WireReader. Writing,
 * comparing and printing then work on the kept bytes alone.
 */
#include "engine/dns/dnsresunknown.h"

#include <cstdio>
#include <cstring>

#include "diag/clog.h"
#include "engine/dns/dnsrecords.h"

namespace tmdns {

dnsresunknown::dnsresunknown(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    // The base constructor has run by now, so _rdlength is set and the reader stands at the rdata.
    // The bytes are copied below, so the record does not depend on the message buffer.
    const uint8_t* rdata = reader.Bytes(_rdlength, "resource data extends beyond end of buffer");
    _rdata = std::make_shared<const std::string>(reinterpret_cast<const char*>(rdata), _rdlength);
}

dnsresunknown::dnsresunknown(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush, uint32_t ttl,
                             std::shared_ptr<const std::string> rdata)
    : dnsresrecord(name, type, rrclass, cacheFlush, ttl), _rdata(std::move(rdata)) {
    // Null becomes an empty string here because the other methods dereference _rdata without a
    // check.
    if (!_rdata) _rdata = std::make_shared<const std::string>();
}

std::optional<size_t> dnsresunknown::SerializeRdata(CompressionMap&, uint8_t* buffer, size_t offset,
                                                    size_t limit) const {
    // The first test guards the unsigned subtraction: with offset 10 and limit 8 it would wrap
    // around to a huge value.
    if (offset > limit || limit - offset < _rdata->size()) {
        TMDNS_LOG(3, "buffer too small to serialize unknown resrecord header");
        return std::nullopt;
    }
    if (!_rdata->empty()) std::memcpy(buffer + offset, _rdata->data(), _rdata->size());
    return offset + _rdata->size();
}

bool dnsresunknown::RdataEquals(const dnsresrecord& other) const {
    const auto* unknown = dynamic_cast<const dnsresunknown*>(&other);
    // Equal bytes under two different types do not match.
    return unknown != nullptr && _type == unknown->_type && *_rdata == *unknown->_rdata;
}

std::string dnsresunknown::RdataToString() const {
    std::string text = " [";
    text.reserve(3 + 2 * _rdata->size());
    char hex[4];
    for (char c : *_rdata) {
        // Without the step through uint8_t a negative char would widen with its sign, and e1 would
        // print as ffffffe1.
        std::snprintf(hex, sizeof hex, "%02x", static_cast<unsigned>(static_cast<uint8_t>(c)));
        text.append(hex);
    }
    text.append("]");
    return text;
}

std::shared_ptr<dnsresrecord> ReadResourceRecord(dnsrecord&& head, WireReader& reader,
                                                 const boost::posix_time::ptime& now) {
    // A constructor may throw after moving the reader; the Rewinder then restores the position,
    // unless Commit has been reached.
    WireReader::Rewinder rewind(reader);
    std::shared_ptr<dnsresrecord> record;
    switch (head.Type()) {
        case dnstype::A: record = std::make_shared<dnsa>(std::move(head), reader, now); break;
        case dnstype::PTR: record = std::make_shared<dnsptr>(std::move(head), reader, now); break;
        case dnstype::TXT: record = std::make_shared<dnstxt>(std::move(head), reader, now); break;
        case dnstype::AAAA: record = std::make_shared<dnsaaaa>(std::move(head), reader, now); break;
        case dnstype::SRV: record = std::make_shared<dnssrv>(std::move(head), reader, now); break;
        case dnstype::NSEC: record = std::make_shared<dnsnsec>(std::move(head), reader, now); break;
        default: record = std::make_shared<dnsresunknown>(std::move(head), reader, now); break;
    }
    rewind.Commit();
    return record;
}

}  // namespace tmdns
