#pragma once
// knownrecords: the records a querier has reported Added on one interface and not yet
// Removed, in the order it reported them, each found by its entry (SameRecordEntry) through
// its identity hash rather than a walk: a browse on a crowded link knows thousands of
// instances, and every cache event of the browsed type looks one up.
#include <cstddef>
#include <list>
#include <unordered_map>

#include "engine/cache/recordcache.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

class knownrecords {
public:
    using const_iterator = std::list<CacheRecordPtr>::const_iterator;

    bool empty() const noexcept { return _order.empty(); }
    size_t size() const noexcept { return _order.size(); }
    const_iterator begin() const noexcept { return _order.begin(); }
    const_iterator end() const noexcept { return _order.end(); }

    // The known record that is the same entry as `record`, or null.
    CacheRecordPtr Find(const dnsrecord& record) const;
    // Takes the known record that is the same entry as `record` out; null when none is known.
    CacheRecordPtr Take(const dnsrecord& record);
    // A record that is no known entry yet; a null record is ignored.
    void Append(CacheRecordPtr record);
    // A copy, in order.
    CacheRecordList List() const { return {_order.begin(), _order.end()}; }

private:
    using Entry = std::list<CacheRecordPtr>::iterator;

    std::list<CacheRecordPtr> _order;
    std::unordered_multimap<uint64_t, Entry> _byIdentity;  // IdentityHash -> entry of _order
};

}  // namespace tmdns
