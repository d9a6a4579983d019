#pragma once
// Questions and resource records: dnsrecord (owner name, type, class: the head of every
// entry of a message), dnsquestion, and dnsresrecord (TTL, lifetime and rdata) from which
// each record type derives. Records are shared by std::shared_ptr between messages, the
// cache and the responder and are not changed once shared, except for the responder's
// cache-flush switch: SetTtl is for a record being built (the record cache keeps what changes
// with time in its own entries).
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "engine/dns/dnsname.h"
#include "engine/dns/exceptions.h"
#include "engine/dns/wirereader.h"

namespace tmdns {

// Record types the engine knows by number (RFC 1035, 2782, 3596, 4034).
namespace dnstype {
constexpr uint16_t A = 1;
constexpr uint16_t PTR = 12;
constexpr uint16_t HINFO = 13;
constexpr uint16_t TXT = 16;
constexpr uint16_t AAAA = 28;
constexpr uint16_t SRV = 33;
constexpr uint16_t NSEC = 47;
constexpr uint16_t ANY = 255;
}  // namespace dnstype

namespace dnsclass {
constexpr uint16_t IN = 1;
constexpr uint16_t ANY = 255;
}  // namespace dnsclass

class dnsrecord {
public:
    // Top bit of the class field: cache-flush in answers, unicast-response in questions
    // (RFC 6762 sections 10.2 and 5.4).
    static constexpr uint16_t kCacheFlushBit = 0x8000;

    // Reads the head (name, type, class) at the reader's position. Throws parse_error;
    // on failure the reader's position is left where it was.
    explicit dnsrecord(WireReader& reader);
    dnsrecord(const uint8_t* buffer, size_t& offset, size_t length);
    // From values: type one of A, PTR, HINFO, TXT, AAAA, SRV, NSEC, ANY (else bad_rrtype)
    // and class IN or ANY (else bad_rrclass).
    dnsrecord(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush);

    dnsrecord(const dnsrecord&) = default;
    dnsrecord(dnsrecord&&) = default;
    dnsrecord& operator=(const dnsrecord&) = delete;
    virtual ~dnsrecord() = default;

    // Writes the entry at `offset`, never reaching `limit`. Returns the offset behind it,
    // or `offset` unchanged when it did not fit (the map is then as before the call).
    virtual size_t Serialize(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const;
    // Text for traces: "name type class cacheFlush".
    virtual std::string ToString() const;

    const dnsname& Name() const noexcept { return _name; }
    uint16_t Type() const noexcept { return _type; }
    uint16_t Class() const noexcept { return _class; }
    // The top bit of the class field in a resource record: cache-flush.
    bool CacheFlush() const noexcept { return _cacheFlush; }
    void SetCacheFlush(bool value) noexcept { _cacheFlush = value; }
    // The same bit in a question: the querier asks for a unicast response (QU).
    bool UnicastResponse() const noexcept { return _cacheFlush; }
    // The responder's copy of cacheFlush while it clears it for a legacy unicast reply.
    bool SavedCacheFlush() const noexcept { return _savedCacheFlush; }
    void SetSavedCacheFlush(bool value) noexcept { _savedCacheFlush = value; }
    // Scramble(type) XOR name hash (XOR the target's hash for PTR records).
    uint64_t Hash() const noexcept { return _hash; }
    // The same over the case-folded hashes: equal for records that are the same entry
    // (SameRecordEntry), so it rules most candidates out before the real comparison.
    uint64_t IdentityHash() const noexcept { return _identityHash; }

    // "A    ", "PTR  ", ... five characters; other numbers "unknown (hex)".
    static std::string TypeName(uint16_t type);
    // "IN", "ANY", other numbers "unknown (hex)".
    static std::string ClassName(uint16_t rrclass);

protected:
    dnsrecord(WireReader&& reader, size_t& offset) : dnsrecord(reader) { offset = reader.Position(); }
    // The head text without any rdata.
    std::string HeadToString() const;
    dnsname _name;
    uint16_t _type;
    uint16_t _class;  // without the cache-flush bit
    bool _cacheFlush;
    bool _savedCacheFlush = false;
    uint64_t _hash;
    uint64_t _identityHash;
};

// Record equality of the queriers: SameRecordEntry.
bool operator==(const dnsrecord& a, const dnsrecord& b) noexcept;

class dnsquestion : public dnsrecord {
public:
    explicit dnsquestion(const dnsrecord& head) : dnsrecord(head) {}
    explicit dnsquestion(dnsrecord&& head) : dnsrecord(std::move(head)) {}
    dnsquestion(const dnsname& name, uint16_t type, uint16_t rrclass, bool unicastResponse)
        : dnsrecord(name, type, rrclass, unicastResponse) {}
};

class dnsresrecord : public dnsrecord {
public:
    // RFC 6762 section 10 recommends at most 75 minutes for answers; received TTLs are
    // capped at five hours so that no peer can pin an entry in the cache for longer.
    static constexpr uint32_t kMaxTtl = 18000;
    // rdlength of a record built from values.
    static constexpr uint16_t kLocalRdLength = 0xFFFF;
    // Scratch size of RdataEquals: one Ethernet payload.
    static constexpr size_t kScratchSize = 1500;

    size_t Serialize(CompressionMap& map, uint8_t* buffer, size_t offset, size_t limit) const override;
    std::string ToString() const override;
    // Byte-level comparison of the rdata (written without compression) and of the type.
    virtual bool RdataEquals(const dnsresrecord& other) const;
    // Writes the rdata at `offset`, never reaching `limit`; nullopt when it did not fit
    // (with a trace at level 3). Throws serialization_error for rdata that must not be sent.
    virtual std::optional<size_t> SerializeRdata(CompressionMap& map, uint8_t* buffer, size_t offset,
                                                 size_t limit) const = 0;
    // The rdata part of ToString, after " //" (it starts with a space).
    virtual std::string RdataToString() const = 0;

    // previousTtl = TTL; TTL = min(ttl, 18000); expiry = now + TTL. Only before the record is
    // shared: readers on other threads take no lock.
    void SetTtl(uint32_t ttl);
    uint32_t Ttl() const noexcept { return _ttl; }
    // A goodbye (TTL 0, RFC 6762 section 10.1), or a record waiting out its last second in a
    // cache after one (the TTL 0 turned into 1): TTL at most 1.
    bool IsLeaving() const noexcept { return _ttl <= 1; }
    uint32_t PreviousTtl() const noexcept { return _previousTtl; }
    const boost::posix_time::ptime& Expiry() const noexcept { return _expiry; }
    uint16_t RdLength() const noexcept { return _rdlength; }

    // Whole milliseconds of lifetime left (0 when expired).
    int64_t RemainingMs() const;
    // True as soon as less than one millisecond of lifetime remains.
    bool IsExpired() const { return RemainingMs() == 0; }
    // Remaining lifetime as a percentage of the TTL (0 when expired or TTL 0).
    int RemainingPercent() const;

protected:
    // From a parsed head and the message: reads TTL and rdlength and checks that the rdata
    // lies inside the message; the reader is left at the start of the rdata. `now` is the
    // time of reception (a special value reads the clock).
    dnsresrecord(dnsrecord&& head, WireReader& reader, const boost::posix_time::ptime& now);
    // From values; the type is given by the derived class.
    dnsresrecord(const dnsname& name, uint16_t type, uint16_t rrclass, bool cacheFlush, uint32_t ttl);

    // A cursor over exactly this record's rdata (parsing constructors only).
    WireReader RdataReader(const WireReader& reader) const { return reader.Limited(reader.Position() + _rdlength); }

    boost::posix_time::ptime _expiry;  // not_a_date_time until a TTL is set
    uint32_t _ttl = 0;
    uint32_t _previousTtl = 0;
    uint16_t _rdlength = kLocalRdLength;
};

// Record identity, one definition for the cache, the memory of sent records, known-answer
// suppression and the queriers. Names compare without ASCII case everywhere (RFC 1035
// section 2.3.3), the owner name as well as names inside the data.
//
// The same entry: equal owner names, type and class; for PTR records (shared: one name holds
// one record per instance, RFC 6762 section 10.2) equal targets as well, and for A and AAAA
// records equal addresses (a host may hold several addresses of one family). A question and
// a record of such a name are not the same entry.
bool SameRecordEntry(const dnsrecord& a, const dnsrecord& b) noexcept;
// RFC 6762 section 6: `record` answers `question` when it has the question's name, its type
// (or the question asks for ANY) and its class (or the question asks for ANY).
bool AnswersQuestion(const dnsrecord& question, const dnsrecord& record) noexcept;
// The same data: type and rdata equal, the target of PTR and SRV records and the next name
// of NSEC records compared without case, everything else byte for byte (TXT data included).
bool SameRecordData(const dnsresrecord& a, const dnsresrecord& b);

}  // namespace tmdns
