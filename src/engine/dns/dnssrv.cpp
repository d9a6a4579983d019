/*
 * Reads, writes and prints SRV rdata: priority, weight, port, then the target name. The port keeps
 * network byte order from reading to writing, and HostPort converts it for callers and for
 * printing. The constructor from values checks nothing, so SerializeRdata refuses bad values
 * itself before a record goes out.
 */
#include "engine/dns/dnssrv.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

#include "diag/clog.h"

namespace tmdns {

dnssrv::dnssrv(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsresrecord(std::move(head), reader, now) {
    // A cursor of its own that ends with the rdata, so the target cannot run on into the next
    // record. The shared reader moves only at the last line, once all checks have passed.
    WireReader rdata = RdataReader(reader);
    _priority = rdata.U16("buffer size to small to parse srv priority");
    if (_priority != 0) WireReader::Fail("srv priority must be zero");
    _weight = rdata.U16("buffer size to small to parse srv weight");
    if (_weight != 0) WireReader::Fail("srv weight must be zero");
    // Copied as raw bytes, not read with U16, which would turn it into host order. Zero is the
    // same in both orders, so the test below holds.
    rdata.CopyTo(&_port, 2, "buffer size to small to parse srv port");
    if (_port == 0) WireReader::Fail("srv port must not be zero");
    _target = dnsname(rdata);
    if (!rdata.AtEnd()) WireReader::Fail("rdata too long: malformed srv");
    reader.Seek(rdata.End());
}

dnssrv::dnssrv(const dnsname& name, uint16_t rrclass, bool cacheFlush, uint32_t ttl, uint16_t priority,
               uint16_t weight, uint16_t port, const dnsname& target)
    : dnsresrecord(name, dnstype::SRV, rrclass, cacheFlush, ttl),
      _priority(priority),
      _weight(weight),
      _port(port),
      _target(target) {}

uint16_t dnssrv::HostPort() const noexcept { return ntohs(_port); }

std::optional<size_t> dnssrv::SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    // Six fixed bytes and at least two for the target, the size of a compression pointer.
    if (offset > limit || limit - offset < 8) {
        TMDNS_LOG(3, "buffer too small to serialize srv rdata");
        return std::nullopt;
    }
    if (_priority != 0) throw serialization_error("srv priority must be zero");
    buffer[offset] = 0;
    buffer[offset + 1] = 0;
    if (_weight != 0) throw serialization_error("srv weight must be zero");
    buffer[offset + 2] = 0;
    buffer[offset + 3] = 0;
    if (_port == 0) throw serialization_error("srv port must not be zero");
    std::memcpy(buffer + offset + 4, &_port, 2);
    if (_target.empty()) throw serialization_error("srv target name cannot be empty");
    const size_t end = _target.NameToStream(map, buffer, offset + 6, limit);
    // A name that is not empty takes up bytes, so an unchanged offset means that nothing was
    // written.
    if (end == offset + 6) {
        TMDNS_LOG(3, "srv target name could not be serialized");
        return std::nullopt;
    }
    return end;
}

std::string dnssrv::RdataToString() const {
    char text[48];
    std::snprintf(text, sizeof text, " %u / %u / %u / ", unsigned{_priority}, unsigned{_weight}, unsigned{HostPort()});
    return text + _target.ToString();
}

}  // namespace tmdns
