#pragma once
// The engine's record cache: the resource records heard in multicast DNS responses, kept
// per interface with their lifetimes. Queriers and announcers register an interest in a
// (interface, name, type) and are called back when a matching record is added, changed,
// refreshed or removed; the cache stores only records that somebody is interested in or
// that a stored record points at (an SRV's host, a PTR's instance).
//
// Locks. The cache mutex guards the record table, the interest mutex the interest table.
// Order: the cache mutex may be held while the interest mutex is taken (the sweep gathers
// callbacks that way), never the reverse; no interest callback runs under the interest
// mutex. UpdateFromResponse calls its callbacks with no lock held; Sweep calls its Removed
// callbacks while it holds the cache mutex, after it has finished walking the table. The
// cache mutex is recursive, so such a callback that reads the cache on its own thread
// neither deadlocks nor disturbs the walk; an owner must still not take, in that callback,
// a lock of its own that it holds while it calls into the cache from another thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

enum CacheEvent : int {
    CacheEvent_Added = 0,      // a record new to the cache was stored
    CacheEvent_Changed = 1,    // a stored record was replaced by one with other data
    CacheEvent_Removed = 2,    // a record expired and was removed
    CacheEvent_Refreshed = 3,  // heard again with the same data (or a goodbye of an unstored record)
    CacheEvent_None = 4,       // not stored; nothing is reported
};

using CacheRecordPtr = std::shared_ptr<dnsresrecord>;
using CacheRecordList = std::vector<CacheRecordPtr>;

// An interest callback: (interface index, event, record); the result is not used. The
// shared object's identity is what UnregisterInterest compares.
using InterestFunction = std::function<bool(uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>)>;
using InterestCallback = std::shared_ptr<InterestFunction>;

// Orders names by the length of their label form, then by the label form with ASCII letters
// folded, so that the cache's maps agree with dnsname equality (RFC 1035 section 2.3.3) and
// never merge two distinct names.
struct dnsnameNoCaseLess {
    bool operator()(const dnsname& a, const dnsname& b) const noexcept;
};

// The records of one owner name: record type -> records in insertion order.
using RRTypeMap = std::map<uint16_t, CacheRecordList>;

// The records of one interface: owner name -> RRTypeMap. It also counts its records and
// indexes the targets of its SRV and PTR records, so that the reference rule and the
// per-interface bound cost a lookup rather than a walk. Guarded by the cache mutex.
class NicCache {
public:
    using NameMap = std::map<dnsname, RRTypeMap, dnsnameNoCaseLess>;

    const NameMap& Names() const noexcept { return _names; }
    bool empty() const noexcept { return _names.empty(); }
    size_t RecordCount() const noexcept { return _count; }

    // The stored list of (name, type), or null; no level is created.
    const CacheRecordList* Find(const dnsname& name, uint16_t type) const;

    // True when a stored record points at the record's owner name:
    //   A, AAAA      <- SRV target
    //   TXT, SRV     <- PTR target
    //   NSEC         <- PTR target when its bitmap lists SRV or TXT, else SRV target when
    //                   it lists A or AAAA
    //   PTR, others  <- nothing
    bool IsReferenced(const dnsresrecord& record) const;

private:
    friend class recordcache;
    using TargetIndex = std::map<dnsname, size_t, dnsnameNoCaseLess>;

    CacheRecordList& ListFor(const dnsname& name, uint16_t type);  // creates the levels
    void Append(CacheRecordList& list, CacheRecordPtr record);
    void Erase(CacheRecordList& list, CacheRecordList::iterator position);
    void Index(const dnsresrecord& record, bool add);

    NameMap _names;
    TargetIndex _srvTargets;  // SRV target -> number of stored SRV records pointing at it
    TargetIndex _ptrTargets;  // PTR target -> number of stored PTR records pointing at it
    size_t _count = 0;
};

class recordcache {
public:
    // Most records kept per interface. A flood of distinct records that somebody is
    // interested in (PTR records of a browsed type with random targets, say) must not
    // grow the cache without limit; beyond the bound a new record is not stored.
    static constexpr size_t kMaxRecordsPerInterface = 4096;
    // Keep-alive queries at 80, 85, 90 and 95 % of a record's lifetime (RFC 6762 section
    // 5.2), selected when the remaining percentage is within kKeepAliveWindow of these.
    static constexpr int kKeepAliveThresholds[4] = {20, 15, 10, 5};
    static constexpr int kKeepAliveWindow = 3;
    // Type ANY: an interest in it receives every type of its name.
    static constexpr uint16_t kTypeAny = dnstype::ANY;

    explicit recordcache(size_t maxRecordsPerInterface = kMaxRecordsPerInterface);
    recordcache(const recordcache&) = delete;
    recordcache& operator=(const recordcache&) = delete;

    // The process-wide cache of the engine. Never destroyed, so a receive thread that
    // outlives teardown never sees it go.
    static recordcache& Instance();
    // Frees the process-wide cache (mdnscore::ReleaseProcessState).
    static void ReleaseInstance();

    // Adds the callback to (ifIndex, name, type), moving it to the end if it is already
    // there. Interface 0 stands for every interface; type 255 for every type. A null
    // callback throws std::invalid_argument.
    void RegisterInterest(uint32_t ifIndex, const dnsname& name, uint16_t type, const InterestCallback& callback);
    // Removes the callback from that slot and every level that became empty.
    void UnregisterInterest(uint32_t ifIndex, const dnsname& name, uint16_t type, const InterestCallback& callback);

    // Stores the answer, authority and additional records of a response received on
    // ifIndex (in that order); a goodbye (TTL 0) is given a TTL of 1 s first (RFC 6762
    // section 10.1). Then calls the matching callbacks of every stored or refreshed
    // record, in order, with no lock held. A callback that throws is traced at level 2.
    void UpdateFromResponse(uint32_t ifIndex, const DnsMessage& message);

    // Type other than 255: replaces `out` by a copy of the stored list of exactly
    // (ifIndex, name, type) and returns true when that list exists (else `out` is left
    // as it was). Type 255: appends the records of every type of the name and returns
    // true when `out` is not empty.
    bool GetRecords(uint32_t ifIndex, const dnsname& name, uint16_t type, CacheRecordList& out) const;

    // Appends the records due for a keep-alive query now and advances their counters.
    void CollectKeepAlive(CacheRecordList& out);

    // Removes expired records (calling the matching callbacks with CacheEvent_Removed) and
    // unexpired ones that nobody is interested in and nothing points at (silently), and
    // the levels that became empty. A callback that throws is traced at level 2 and the
    // others still run.
    void Sweep();

    // Text dump: "cache for index: N", then per name two blanks and the name, per record
    // five blanks and its text without the owner name. Empty when the cache is empty.
    std::string Dump() const;

    // Empties the cache of one interface, or of all with 0. No events; interests stay.
    void Flush(uint32_t ifIndex);

    // The interest table as one line (the text traced as "RI: ..."); empty when no
    // interest is registered.
    std::string InterestTableText() const;

    // Records stored for the interface.
    size_t RecordCount(uint32_t ifIndex) const;
    // A copy of every record stored for the interface, by name and type (for checks of the
    // cache's state).
    CacheRecordList Records(uint32_t ifIndex) const;

private:
    using CallbackList = std::vector<InterestCallback>;
    using TypeInterests = std::map<uint16_t, CallbackList>;
    using NameInterests = std::map<dnsname, TypeInterests, dnsnameNoCaseLess>;
    using InterestTable = std::map<uint32_t, NameInterests>;

    // The callbacks of entries for ifIndex and 0, in table order: those for the type,
    // then those for 255. Takes the interest mutex.
    CallbackList GatherInterests(uint32_t ifIndex, const dnsname& name, uint16_t type) const;
    // Stores one record (the cache mutex is taken here).
    CacheEvent Store(uint32_t ifIndex, const CacheRecordPtr& record);
    static void Notify(const CallbackList& callbacks, uint32_t ifIndex, CacheEvent event,
                       const CacheRecordPtr& record);
    std::string InterestTableTextLocked() const;

    const size_t _maxRecordsPerInterface;

    mutable std::recursive_mutex _cacheMutex;  // guards _records and _boundReported
    std::map<uint32_t, NicCache> _records;
    bool _boundReported = false;  // the bound's trace line was written since the last sweep

    mutable std::mutex _interestMutex;  // guards _interests
    InterestTable _interests;
};

}  // namespace tmdns
