/*
 * Pairs a list, which keeps report order, with a hash index of iterators into it; both must change
 * together. Equal hashes only nominate candidates, and SameRecordEntry decides.
 */
#include "engine/query/knownrecords.h"

namespace tmdns {

CacheRecordPtr knownrecords::Find(const dnsrecord& record) const {
    const auto [first, last] = _byIdentity.equal_range(record.IdentityHash());
    for (auto it = first; it != last; ++it)
        if (SameRecordEntry(**it->second, record)) return *it->second;
    return nullptr;
}

CacheRecordPtr knownrecords::Take(const dnsrecord& record) {
    const auto [first, last] = _byIdentity.equal_range(record.IdentityHash());
    for (auto it = first; it != last; ++it) {
        if (!SameRecordEntry(**it->second, record)) continue;
        CacheRecordPtr taken = std::move(*it->second);
        // The list node goes first, because its iterator is read from the index entry erased next.
        _order.erase(it->second);
        _byIdentity.erase(it);
        return taken;
    }
    return nullptr;
}

void knownrecords::Append(CacheRecordPtr record) {
    if (!record) return;
    const uint64_t identity = record->IdentityHash();
    const Entry entry = _order.insert(_order.end(), std::move(record));
    // If indexing throws, the list entry is withdrawn, so no record stays listed but unfindable.
    try {
        _byIdentity.emplace(identity, entry);
    } catch (...) {
        _order.erase(entry);
        throw;
    }
}

}  // namespace tmdns
