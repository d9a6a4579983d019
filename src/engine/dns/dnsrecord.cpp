#include "engine/dns/dnsrecord.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/clog.h"
#include "engine/dns/dnsa.h"
#include "engine/dns/dnsaaaa.h"
#include "engine/dns/dnsnsec.h"
#include "engine/dns/dnsptr.h"
#include "engine/dns/dnssrv.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

constexpr const char* kHeadSignature = "dnsrecord::dnsrecord(WireReader&)";

bool IsKnownType(uint16_t type) noexcept {
    switch (type) {
        case dnstype::A:
        case dnstype::PTR:
        case dnstype::HINFO:
        case dnstype::TXT:
        case dnstype::AAAA:
        case dnstype::SRV:
        case dnstype::NSEC:
        case dnstype::ANY:
            return true;
        default:
            return false;
    }
}

std::string UnknownName(uint16_t value) {
    char text[24];
    std::snprintf(text, sizeof text, "unknown (%x)", value);
    return text;
}

inline void PutU16(uint8_t* p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

}  // namespace

// ---- dnsrecord -------------------------------------------------------------------------

dnsrecord::dnsrecord(WireReader& reader) : _type(0), _class(0), _cacheFlush(false), _hash(0), _identityHash(0) {
    WireReader::Rewinder rewind(reader);
    _name = dnsname(reader);
    if (!reader.Has(2)) {
        TMDNS_LOG(2, "%s: parsing dnsrecord/type failed", kHeadSignature);
        throw parse_error(std::string(kHeadSignature) + ": parsing dnsrecord/type failed");
    }
    _type = reader.U16("parsing dnsrecord/type failed");
    if (!reader.Has(2)) {
        TMDNS_LOG(2, "%s: parsing dnsrecord/class failed", kHeadSignature);
        throw parse_error(std::string(kHeadSignature) + ": parsing dnsrecord/class failed");
    }
    const uint16_t rrclass = reader.U16("parsing dnsrecord/class failed");
    _class = rrclass & static_cast<uint16_t>(~kCacheFlushBit);
    _cacheFlush = (rrclass & kCacheFlushBit) != 0;
    _hash = uint64_t{dnsname::Scramble(_type)} ^ _name.Hash();
    _identityHash = uint64_t{dnsname::Scramble(_type)} ^ _name.FoldedHash();
    rewind.Commit();
}

dnsrecord::dnsrecord(const uint8_t* buffer, size_t& offset, size_t length)
    : dnsrecord(WireReader(buffer, length, offset), offset) {}

dnsrecord::dnsrecord(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush)
    : _name(name), _type(type), _class(rrclass), _cacheFlush(cacheFlush) {
    if (!dnsname::IsValid(_name.LabelForm())) throw bad_dns_label(_name.ToString());
    if (!IsKnownType(type)) throw bad_rrtype(TypeName(type));
    if (rrclass != dnsclass::IN && rrclass != dnsclass::ANY) throw bad_rrclass(ClassName(rrclass));
    _hash = uint64_t{dnsname::Scramble(_type)} ^ _name.Hash();
    _identityHash = uint64_t{dnsname::Scramble(_type)} ^ _name.FoldedHash();
}

size_t dnsrecord::Serialize(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    const size_t mark = map.Size();
    const size_t pos = _name.NameToStream(map, buffer, offset, limit);
    if (pos == offset) return offset;
    if (pos > limit || limit - pos < 4) {
        TMDNS_LOG(3, "buffer to small to serialize type and class");
        map.Truncate(mark);
        return offset;
    }
    PutU16(buffer + pos, _type);
    PutU16(buffer + pos + 2, static_cast<uint16_t>(_class | (_cacheFlush ? kCacheFlushBit : 0)));
    return pos + 4;
}

std::string dnsrecord::HeadToString() const {
    std::string text = _name.ToString();
    text.append(" ").append(TypeName(_type)).append(" ").append(ClassName(_class)).append(_cacheFlush ? " 1" : " 0");
    return text;
}

std::string dnsrecord::ToString() const { return HeadToString(); }

std::string dnsrecord::TypeName(uint16_t type) {
    switch (type) {
        case dnstype::A: return "A    ";
        case dnstype::PTR: return "PTR  ";
        case dnstype::HINFO: return "HINFO";
        case dnstype::TXT: return "TXT  ";
        case dnstype::AAAA: return "AAAA ";
        case dnstype::SRV: return "SRV  ";
        case dnstype::NSEC: return "NSEC ";
        case dnstype::ANY: return "ANY  ";
        default: return UnknownName(type);
    }
}

std::string dnsrecord::ClassName(uint16_t rrclass) {
    switch (rrclass) {
        case dnsclass::IN: return "IN";
        case dnsclass::ANY: return "ANY";
        default: return UnknownName(rrclass);
    }
}

bool operator==(const dnsrecord& a, const dnsrecord& b) noexcept { return SameRecordEntry(a, b); }

namespace {

// For the types that hold one entry per data: both records of type Record and `same` data, or
// two questions (neither a record).
template <typename Record, typename Same>
bool SameData(const dnsrecord& a, const dnsrecord& b, Same same) noexcept {
    const auto* ra = dynamic_cast<const Record*>(&a);
    const auto* rb = dynamic_cast<const Record*>(&b);
    if (ra == nullptr || rb == nullptr) return ra == rb;
    return same(*ra, *rb);
}

template <typename Record>
bool SameAddress(const Record& a, const Record& b) noexcept {
    return a.GetAddress() == b.GetAddress();
}

}  // namespace

bool SameRecordEntry(const dnsrecord& a, const dnsrecord& b) noexcept {
    if (a.IdentityHash() != b.IdentityHash()) return false;
    if (a.Type() != b.Type() || a.Class() != b.Class() || !(a.Name() == b.Name())) return false;
    switch (a.Type()) {
        case dnstype::PTR: return SameData<dnsptr>(a, b, [](const dnsptr& x, const dnsptr& y) { return x.Target() == y.Target(); });
        case dnstype::A: return SameData<dnsa>(a, b, SameAddress<dnsa>);
        case dnstype::AAAA: return SameData<dnsaaaa>(a, b, SameAddress<dnsaaaa>);
        default: return true;
    }
}

bool AnswersQuestion(const dnsrecord& question, const dnsrecord& record) noexcept {
    if (question.Type() != dnstype::ANY && question.Type() != record.Type()) return false;
    if (question.Class() != dnsclass::ANY && question.Class() != record.Class()) return false;
    return question.Name() == record.Name();
}

bool SameRecordData(const dnsresrecord& a, const dnsresrecord& b) {
    if (a.Type() != b.Type()) return false;
    if (const auto* pa = dynamic_cast<const dnsptr*>(&a)) {
        const auto* pb = dynamic_cast<const dnsptr*>(&b);
        return pb != nullptr && pa->Target() == pb->Target();
    }
    if (const auto* sa = dynamic_cast<const dnssrv*>(&a)) {
        const auto* sb = dynamic_cast<const dnssrv*>(&b);
        return sb != nullptr && sa->Priority() == sb->Priority() && sa->Weight() == sb->Weight() &&
               sa->HostPort() == sb->HostPort() && sa->Target() == sb->Target();
    }
    if (const auto* na = dynamic_cast<const dnsnsec*>(&a)) {
        const auto* nb = dynamic_cast<const dnsnsec*>(&b);
        return nb != nullptr && na->NextName() == nb->NextName() && na->Block() == nb->Block() && na->Bitmap() == nb->Bitmap();
    }
    return a.RdataEquals(b);
}

// ---- dnsresrecord ----------------------------------------------------------------------

dnsresrecord::dnsresrecord(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now)
    : dnsrecord(std::move(head)) {
    const uint32_t ttl = reader.U32("buffer size to small to parse ttl");
    _ttl = std::min(ttl, kMaxTtl);
    _rdlength = reader.U16("buffer size to small to parse resource data len");
    if (!reader.Has(_rdlength)) WireReader::Fail("resource data extends beyond end of buffer");
    _expiry = (now.is_special() ? platform::SteadyNow() : now) + boost::posix_time::seconds(_ttl);
}

dnsresrecord::dnsresrecord(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush, uint32_t ttl)
    : dnsrecord(name, type, rrclass, cacheFlush) {
    SetTtl(ttl);
}

void dnsresrecord::SetTtl(uint32_t ttl) {
    _previousTtl = _ttl;
    _ttl = std::min(ttl, kMaxTtl);
    _expiry = platform::SteadyNow() + boost::posix_time::seconds(_ttl);
}

int64_t dnsresrecord::RemainingMs() const {
    if (_expiry.is_special()) return 0;
    const int64_t ms = (_expiry - platform::SteadyNow()).total_milliseconds();
    return ms > 0 ? ms : 0;
}

int dnsresrecord::RemainingPercent() const {
    const int64_t remaining = RemainingMs();
    if (remaining == 0 || _ttl == 0) return 0;
    return static_cast<int>(remaining * 100 / (int64_t{_ttl} * 1000));
}

size_t dnsresrecord::Serialize(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const {
    const size_t mark = map.Size();
    const size_t head = dnsrecord::Serialize(map, buffer, offset, limit);
    if (head == offset) return offset;
    auto fail = [&](const char* text) {
        if (text != nullptr) TMDNS_LOG(3, "%s", text);
        map.Truncate(mark);
        return offset;
    };
    if (head > limit || limit - head < 4) return fail("buffer size to small to serialize ttl");
    buffer[head] = static_cast<uint8_t>(_ttl >> 24);
    buffer[head + 1] = static_cast<uint8_t>(_ttl >> 16);
    buffer[head + 2] = static_cast<uint8_t>(_ttl >> 8);
    buffer[head + 3] = static_cast<uint8_t>(_ttl);
    if (limit - head - 4 < 2) return fail("buffer size to small to serialize rdatalen");
    const size_t rdata = head + 6;
    std::optional<size_t> end;
    try {
        end = SerializeRdata(map, buffer, rdata, limit);
    } catch (...) {
        map.Truncate(mark);
        throw;
    }
    if (!end) return fail(nullptr);
    PutU16(buffer + head + 4, static_cast<uint16_t>(*end - rdata));
    return *end;
}

bool dnsresrecord::RdataEquals(const dnsresrecord& other) const {
    if (_type != other._type) return false;
    uint8_t mine[kScratchSize];
    uint8_t theirs[kScratchSize];
    const std::optional<size_t> a = SerializeRdata(NoCompression, mine, 0, kScratchSize);
    const std::optional<size_t> b = other.SerializeRdata(NoCompression, theirs, 0, kScratchSize);
    if (!a || !b) return false;
    return *a == *b && std::memcmp(mine, theirs, *a) == 0;
}

std::string dnsresrecord::ToString() const {
    std::string text = HeadToString();
    const int64_t remaining = RemainingMs();
    char part[96];
    if (remaining >= 1000) {
        std::snprintf(part, sizeof part, " /ttl %4u %3d%% %4llds  %s", _ttl, RemainingPercent(),
                      static_cast<long long>(remaining / 1000), remaining == 0 ? "t" : "f");
    } else {
        std::snprintf(part, sizeof part, " /ttl %4u %3d%% %4lldms %s", _ttl, RemainingPercent(),
                      static_cast<long long>(remaining), remaining == 0 ? "t" : "f");
    }
    text.append(part);
    if (_rdlength < kLocalRdLength) {
        std::snprintf(part, sizeof part, " /rd %2u", unsigned{_rdlength});
        text.append(part);
    }
    text.append(" //").append(RdataToString());
    return text;
}

}  // namespace tmdns
