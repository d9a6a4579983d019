#pragma once
// The engine's record cache: the resource records heard in multicast DNS responses, kept
// per interface with their lifetimes. Queriers and announcers register an interest in a
// (interface, name, type) and are called back when a matching record is added, changed,
// refreshed or removed; the cache stores only records that somebody is interested in or
// that a stored record points at (an SRV's host, a PTR's instance).
//
// Crowding. Each interface holds at most kMaxRecordsPerInterface records, and each sender
// (the source address of the responses) at most a fair share of them, kMaxRecordsPerInterface
// / kSenderShareDivisor: one busy or hostile host cannot fill the cache. When the cache of an
// interface is full all the same (many senders), records nobody wants any more go first;
// else a new record displaces the least recently heard record of the biggest holder (of the
// network holding most, when that is not the new record's, else of the sender holding most in
// the new record's network), as long as the new record's sender or network would then hold
// no more than that one. A
// sender that changes its address within its network, or over a range as large as
// 169.254/16, gains nothing by it. The displaced record leaves with the events of an expiry,
// so that its owners stay consistent. Every bound hit is traced once at level 3,
// displacements in a summary line at level 4.
//
// Records stored here are never changed: other threads hold the records the cache handed to
// them. What changes with time (end of life, keep-alive points, when it was last heard) is
// kept in the cache's entry beside the record (NicCache), and a record heard again replaces
// the stored copy.
//
// Locks. The cache mutex guards the record table, the interest mutex the interest table.
// Order: the cache mutex may be held while the interest mutex is taken (the sweep gathers
// callbacks that way), never the reverse; no interest callback runs under the interest
// mutex. UpdateFromResponse calls its callbacks with no lock held; Sweep calls its Removed
// callbacks while it holds the cache mutex, after it has finished changing the table. The
// cache mutex is recursive, so such a callback that reads the cache on its own thread
// neither deadlocks nor disturbs the sweep; an owner must still not take, in that callback,
// a lock of its own that it holds while it calls into the cache from another thread.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/sockaddress.h"
#include "engine/cache/niccache.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

enum CacheEvent : int {
    CacheEvent_Added = 0,      // a record new to the cache was stored
    CacheEvent_Changed = 1,    // a stored record was replaced by one with other data
    CacheEvent_Removed = 2,    // a record expired (or was displaced) and was removed
    CacheEvent_Refreshed = 3,  // heard again with the same data (or a goodbye of an unstored record)
    CacheEvent_None = 4,       // not stored; nothing is reported
};

// An interest callback: (interface index, event, record); the result is not used. The
// shared object's identity is what UnregisterInterest compares.
using InterestFunction = std::function<bool(uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>)>;
using InterestCallback = std::shared_ptr<InterestFunction>;

class recordcache {
public:
    // Most records kept per interface: memory stays bounded whatever the link sends.
    static constexpr size_t kMaxRecordsPerInterface = 4096;
    // One sender holds at most this part of an interface's bound (1024 records of 4096: some
    // 250 service instances with their SRV, TXT and address records, far more than one host
    // publishes), so a flood from one address leaves room for everybody else.
    static constexpr size_t kSenderShareDivisor = 4;
    // RFC 6762 section 10.2: a record with the cache-flush bit ends the other records of its
    // name, type and class that were heard more than this long ago, this long later; those
    // heard within it belong to the same announcement and stay.
    static constexpr int64_t kCacheFlushDelayMs = 1000;
    // Type ANY: an interest in it receives every type of its name.
    static constexpr uint16_t kTypeAny = dnstype::ANY;

    // The fair share of a sender is maxRecordsPerInterface / kSenderShareDivisor (at least 1).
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
    // Removes the callback from that slot and every level that became empty. The records
    // nobody wants any more leave at the next sweep, without events.
    void UnregisterInterest(uint32_t ifIndex, const dnsname& name, uint16_t type, const InterestCallback& callback);

    // Stores the answer, authority and additional records of a response that `sender` sent
    // and that was received on ifIndex (in that order); a goodbye (TTL 0) is given a TTL of
    // 1 s first (RFC 6762 section 10.1). PTR, A and AAAA records are kept one per distinct
    // data; other types one per name, type and class. Then calls the matching callbacks of
    // every stored, refreshed or displaced record, in order, with no lock held. A callback
    // that throws is traced at level 2.
    void UpdateFromResponse(uint32_t ifIndex, const DnsMessage& message, const SockAddress& sender);

    // Type other than 255: replaces `out` by a copy of the stored list of exactly
    // (ifIndex, name, type) and returns true when that list exists (else `out` is left
    // as it was). Type 255: appends the records of every type of the name and returns
    // true when `out` is not empty.
    bool GetRecords(uint32_t ifIndex, const dnsname& name, uint16_t type, CacheRecordList& out) const;

    // Appends the records due for a keep-alive query now (RFC 6762 section 5.2: when 20, 15,
    // 10 and 5 % of the lifetime remain), one per question (name, type, class), and moves
    // them on to their next point. A record whose point came while no pass ran is asked for
    // late rather than never.
    void CollectKeepAlive(CacheRecordList& out);

    // Removes expired records (calling the matching callbacks with CacheEvent_Removed) and
    // unexpired ones that nobody is interested in and nothing points at any more (silently),
    // and the levels that became empty. A callback that throws is traced at level 2 and the
    // others still run. Writes the summary of the displacements since the last sweep.
    void Sweep();

    // Milliseconds (rounded up) until the next keep-alive point or end of life of a stored
    // record, 0 when one is due, or -1 when the cache is empty: the receive loop waits no
    // longer than that.
    int32_t MillisecondsToNextEvent() const;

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
    // Records stored for the interface from this sender.
    size_t RecordCountFrom(uint32_t ifIndex, const SockAddress& sender) const;
    // A copy of every record stored for the interface, by name and type (for checks of the
    // cache's state).
    CacheRecordList Records(uint32_t ifIndex) const;

    size_t MaxRecordsPerInterface() const noexcept { return _maxRecordsPerInterface; }
    size_t MaxRecordsPerSender() const noexcept { return _maxRecordsPerSender; }

private:
    using CallbackList = std::vector<InterestCallback>;
    using TypeInterests = std::map<uint16_t, CallbackList>;
    using NameInterests = std::map<dnsname, TypeInterests, dnsnameNoCaseLess>;
    using InterestTable = std::map<uint32_t, NameInterests>;
    using Results = std::vector<std::pair<CacheEvent, CacheRecordPtr>>;

    // Records of (interface, name) whose value may be gone: an interest was dropped, or the
    // last PTR or SRV pointing at the name left. Interface 0: every interface; type 255:
    // every type.
    struct ValueCheck {
        uint32_t ifIndex;
        dnsname name;
        uint16_t type;
    };
    // More pending checks than this (a mass of interests dropped at once) turn into one walk
    // of everything at the next sweep, so the list stays bounded.
    static constexpr size_t kMaxValueChecks = 1024;

    // What the cache of one interface reports about its bounds, per sweep.
    struct BoundState {
        bool fullReported = false;  // the level-3 line of the full cache was written
        size_t displaced = 0;       // records displaced since the last sweep
    };

    // The callbacks of entries for ifIndex and 0, in table order: those for the type,
    // then those for 255. Takes the interest mutex.
    CallbackList GatherInterests(uint32_t ifIndex, const dnsname& name, uint16_t type) const;
    bool HasInterest(uint32_t ifIndex, const dnsname& name, uint16_t type) const;
    // Stores one record (the cache mutex is taken here); the records it displaces are
    // appended to `displaced`.
    CacheEvent Store(uint32_t ifIndex, const CacheRecordPtr& record, const cachesender& sender,
                     const boost::posix_time::ptime& now, CacheRecordList& displaced);
    // Room for one more record of `sender` on a full interface: what nobody wants goes, else
    // the least recently heard record of the biggest holder when that holds at least two more
    // than `sender`. False when there is no room.
    bool MakeRoom(uint32_t ifIndex, NicCache& nic, const cachesender& sender, CacheRecordList& displaced);
    // RFC 6762 section 10.2 for a record with the cache-flush bit that was just stored.
    void FlushOthers(NicCache& nic, const cacheentry& fresh, const boost::posix_time::ptime& now);
    // Erases the entry; the names it leaves unreferenced are checked at the next sweep.
    CacheRecordPtr EraseEntry(uint32_t ifIndex, NicCache& nic, cacheentry& entry);
    // Drops the unexpired records of the pending checks that nobody wants (silently).
    void RunValueChecks();
    void CheckValue(uint32_t ifIndex, NicCache& nic, const dnsname& name, uint16_t type);
    void AddValueCheck(uint32_t ifIndex, const dnsname& name, uint16_t type);
    void ReportFull(uint32_t ifIndex, const NicCache& nic);
    // True when `sender` holds its fair share of the interface already; the first time for
    // its holding, that is traced.
    bool AtShare(uint32_t ifIndex, NicCache& nic, const cachesender& sender);

    static void Notify(const CallbackList& callbacks, uint32_t ifIndex, CacheEvent event,
                       const CacheRecordPtr& record);
    std::string InterestTableTextLocked() const;

    const size_t _maxRecordsPerInterface;
    const size_t _maxRecordsPerSender;

    mutable std::recursive_mutex _cacheMutex;  // guards the four members below
    std::map<uint32_t, NicCache> _records;
    std::map<uint32_t, BoundState> _bounds;
    std::vector<ValueCheck> _valueChecks;
    bool _checkEverything = false;  // the value checks overflowed: the next sweep walks all

    mutable std::mutex _interestMutex;  // guards _interests
    InterestTable _interests;
};

}  // namespace tmdns
