#pragma once
// NicCache: the records the cache holds for one interface. Each record sits in an entry that
// carries what belongs to the cache rather than to the shared record: who sent it, when it was
// last heard, when its life in the cache ends and how many keep-alive queries it had. A stored
// record is never changed (other threads read the records the cache handed out); hearing it
// again stores the new copy in its entry.
//
// Beside the table (owner name -> type -> entries in insertion order) it keeps the indexes that
// make every operation a lookup rather than a walk of the interface: the targets of its PTR and
// SRV records (the reference rule), its entries by end of life and by next keep-alive point
// (the sweep, the keep-alive selection and the receive loop's next wake-up), and its entries by
// sender, least recently heard first (the fair share, and the victim when the cache is full).
// Guarded by the cache mutex of the recordcache that owns it.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/cache/cacheholdings.h"
#include "engine/cache/cachesender.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

using CacheRecordPtr = std::shared_ptr<dnsresrecord>;
using CacheRecordList = std::vector<CacheRecordPtr>;

// Orders names by the length of their label form, then by the label form with ASCII letters
// folded, so that the cache's maps agree with dnsname equality (RFC 1035 section 2.3.3) and
// never merge two distinct names.
struct dnsnameNoCaseLess {
    bool operator()(const dnsname& a, const dnsname& b) const noexcept;
};

struct cacheentry;
using CacheTimeIndex = std::multimap<boost::posix_time::ptime, cacheentry*>;

struct cacheentry {
    CacheRecordPtr record;
    boost::posix_time::ptime heard;   // stored, or last heard again with the same data
    boost::posix_time::ptime expiry;  // the record's own end of life, or sooner (RFC 6762 section 10.2)
    uint8_t keepAlives = 0;           // keep-alive points passed in this lifetime; 4: none left

    // Positions in the owner's containers (nodes of lists and maps stay where they are).
    std::list<cacheentry>::iterator self;
    CacheHoldings::iterator holder;
    std::list<cacheentry*>::iterator heardPosition;
    CacheTimeIndex::iterator byExpiry;
    CacheTimeIndex::iterator byKeepAlive;  // valid while keepAlives < kKeepAlivePoints

    const cachesender& Sender() const noexcept { return holder->first; }
    // Less than one millisecond of life left, as dnsresrecord::IsExpired counts it.
    bool ExpiredAt(const boost::posix_time::ptime& now) const;
};

class NicCache {
public:
    using EntryList = std::list<cacheentry>;
    using RRTypeMap = std::map<uint16_t, EntryList>;
    using NameMap = std::map<dnsname, RRTypeMap, dnsnameNoCaseLess>;

    NicCache() = default;
    // The indexes point into the table: a NicCache stays where it was made.
    NicCache(const NicCache&) = delete;
    NicCache& operator=(const NicCache&) = delete;

    const NameMap& Names() const noexcept { return _names; }
    bool empty() const noexcept { return _names.empty(); }
    size_t RecordCount() const noexcept { return _count; }

    // The stored entries of (name, type), or null; no level is created.
    const EntryList* Find(const dnsname& name, uint16_t type) const;
    EntryList* Find(const dnsname& name, uint16_t type);
    // The types of a name, or null.
    RRTypeMap* TypesOf(const dnsname& name);
    // The entry that is the same record (SameRecordEntry) as `record`, or null.
    cacheentry* FindSame(const dnsresrecord& record);

    // True when a stored record points at the record's owner name:
    //   A, AAAA      <- SRV target
    //   TXT, SRV     <- PTR target
    //   NSEC         <- PTR target when its bitmap lists SRV or TXT, else SRV target when
    //                   it lists A or AAAA
    //   PTR, others  <- nothing
    bool IsReferenced(const dnsresrecord& record) const;

    // Stores a new entry for the record, heard from `sender` at `now`.
    cacheentry& Add(CacheRecordPtr record, const cachesender& sender, const boost::posix_time::ptime& now);
    // The entry's record was heard again with the same data: `record` (the copy just heard)
    // takes its place, and its lifetime and keep-alive points start again.
    void Refresh(cacheentry& entry, CacheRecordPtr record, const boost::posix_time::ptime& now);
    // Brings the entry's end of life forward to `until` (never later than it was); no
    // keep-alive query is asked for it any more.
    void ExpireAt(cacheentry& entry, const boost::posix_time::ptime& until);
    // Removes the entry and the levels that became empty, and returns its record. A name that
    // no stored PTR or SRV points at any more is appended to `unreferenced`.
    CacheRecordPtr Erase(cacheentry& entry, std::vector<dnsname>& unreferenced);

    // Who holds what (the fair share, and the victim of a full cache).
    cacheholdings& Holdings() noexcept { return _holdings; }
    const cacheholdings& Holdings() const noexcept { return _holdings; }

    // The entry whose life ends first, and the entry whose keep-alive point comes first (null
    // when there is none).
    cacheentry* FirstToExpire();
    cacheentry* FirstKeepAlive();
    // The earliest end of life or keep-alive point, or not_a_date_time when there is none.
    boost::posix_time::ptime NextEvent() const;
    // A keep-alive query was sent for the entry at `now`: it waits for its next point, if any.
    void KeepAliveSent(cacheentry& entry, const boost::posix_time::ptime& now);

private:
    using TargetIndex = std::map<dnsname, size_t, dnsnameNoCaseLess>;
    // The entries by their record's identity hash (dnsrecord::IdentityHash): the same entry
    // is found among a few candidates, also in the PTR list of a crowded service type.
    using IdentityIndex = std::unordered_multimap<uint64_t, cacheentry*>;

    void IndexTarget(const dnsresrecord& record, bool add, std::vector<dnsname>* unreferenced);
    void IndexTimes(cacheentry& entry);    // by expiry and by keep-alive point
    void UnindexTimes(cacheentry& entry);

    NameMap _names;
    IdentityIndex _byIdentity;
    TargetIndex _srvTargets;  // SRV target -> number of stored SRV records pointing at it
    TargetIndex _ptrTargets;  // PTR target -> number of stored PTR records pointing at it
    CacheTimeIndex _byExpiry;
    CacheTimeIndex _byKeepAlive;
    cacheholdings _holdings;
    size_t _count = 0;
};

}  // namespace tmdns
