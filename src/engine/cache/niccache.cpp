/*
 * Stores records in a table by name and type, and keeps the identity, target, time and sender
 * indexes in step with it. Add enters an entry in all of them and Erase takes it out again, while
 * Refresh and ExpireAt touch only what depends on time and hearing. Entries hold iterators into
 * the indexes, so an entry must leave an index while the fields that describe its position there
 * still have their old values. FirstToExpire, FirstKeepAlive and NextEvent then only read the
 * front of a time index.
 */
#include "engine/cache/niccache.h"

#include <cstring>

#include "engine/base/asciicase.h"
#include "engine/cache/keepalivepoints.h"
#include "engine/dns/dnsnsec.h"
#include "engine/dns/dnsptr.h"
#include "engine/dns/dnssrv.h"

namespace tmdns {

namespace {

using boost::posix_time::ptime;

// The name a PTR or SRV record points at, or null for other records.
const dnsname* TargetOf(const dnsresrecord& record) {
    // The cast is checked as well as the type number, so a record of another class that carries
    // this type counts as having no target.
    if (record.Type() == dnstype::PTR) {
        if (const auto* ptr = dynamic_cast<const dnsptr*>(&record)) return &ptr->Target();
    } else if (record.Type() == dnstype::SRV) {
        if (const auto* srv = dynamic_cast<const dnssrv*>(&record)) return &srv->Target();
    }
    return nullptr;
}

// A record whose life is its last second (a goodbye, or TTL 1) is asked for no more.
uint8_t KeepAlivesAtStart(const dnsresrecord& record) { return record.IsLeaving() ? kKeepAlivePoints : 0; }

// Files the entry under its next keep-alive point, when it has one left.
void IndexKeepAlive(CacheTimeIndex& byKeepAlive, cacheentry& entry) {
    // byKeepAlive is left untouched here and must not be used; UnindexTimes applies the same test
    // before erasing through it.
    if (entry.keepAlives >= kKeepAlivePoints) return;
    const ptime point = KeepAlivePoint(entry.record->Expiry(), entry.record->Ttl(), entry.keepAlives);
    entry.byKeepAlive = byKeepAlive.emplace(point, &entry);
}

}  // namespace

bool dnsnameNoCaseLess::operator()(const dnsname& a, const dnsname& b) const noexcept {
    // Shorter names first: names of different lengths never equal each other, so most
    // comparisons end there; of equal lengths, the same bytes are the same name without
    // folding. Length bytes are below 64 and so never folded.
    const std::string& l = a.LabelForm();
    const std::string& r = b.LabelForm();
    if (l.size() != r.size()) return l.size() < r.size();
    if (std::memcmp(l.data(), r.data(), l.size()) == 0) return false;
    // Reached for equal lengths with different bytes. Names that differ only in letter case are
    // not less in either direction, so a map treats them as one key.
    return LessIgnoringAsciiCase(l, r);
}

bool cacheentry::ExpiredAt(const ptime& now) const {
    return (expiry - now).total_milliseconds() <= 0;
}

// --- lookups ---

const NicCache::EntryList* NicCache::Find(const dnsname& name, uint16_t type) const {
    const auto byName = _names.find(name);
    if (byName == _names.end()) return nullptr;
    const auto byType = byName->second.find(type);
    if (byType == byName->second.end()) return nullptr;
    return &byType->second;
}

NicCache::EntryList* NicCache::Find(const dnsname& name, uint16_t type) {
    // The object itself is not const in this overload, so removing the const added for the shared
    // lookup is well defined.
    return const_cast<EntryList*>(static_cast<const NicCache*>(this)->Find(name, type));
}

NicCache::RRTypeMap* NicCache::TypesOf(const dnsname& name) {
    const auto byName = _names.find(name);
    return byName == _names.end() ? nullptr : &byName->second;
}

cacheentry* NicCache::FindSame(const dnsresrecord& record) {
    const auto [first, last] = _byIdentity.equal_range(record.IdentityHash());
    for (auto it = first; it != last; ++it) {
        // Different records can share a hash, so the full comparison decides among the candidates.
        if (SameRecordEntry(*it->second->record, record)) return it->second;
    }
    return nullptr;
}

bool NicCache::IsReferenced(const dnsresrecord& record) const {
    const auto pointedAtBy = [&](const TargetIndex& index) { return index.find(record.Name()) != index.end(); };
    switch (record.Type()) {
        case dnstype::A:
        case dnstype::AAAA:
            return pointedAtBy(_srvTargets);
        case dnstype::TXT:
        case dnstype::SRV:
            return pointedAtBy(_ptrTargets);
        case dnstype::NSEC: {
            const auto* nsec = dynamic_cast<const dnsnsec*>(&record);
            if (nsec == nullptr) return false;
            // SRV and TXT are tested first: an NSEC that lists both SRV and A depends on the PTR
            // targets alone, even when an SRV record points at its name.
            if (nsec->HasType(dnstype::SRV) || nsec->HasType(dnstype::TXT)) return pointedAtBy(_ptrTargets);
            if (nsec->HasType(dnstype::A) || nsec->HasType(dnstype::AAAA)) return pointedAtBy(_srvTargets);
            return false;
        }
        default:
            return false;
    }
}

// --- changes ---

cacheentry& NicCache::Add(CacheRecordPtr record, const cachesender& sender, const ptime& now) {
    // Creates the missing name and type levels. It has to read the record before the pointer is
    // moved into the entry below.
    EntryList& list = _names[record->Name()][record->Type()];
    cacheentry& entry = list.emplace_back();
    entry.self = std::prev(list.end());
    entry.record = std::move(record);
    entry.heard = now;
    entry.expiry = entry.record->Expiry();
    entry.keepAlives = KeepAlivesAtStart(*entry.record);
    _byIdentity.emplace(entry.record->IdentityHash(), &entry);
    // Adding can only raise a target's count, so there is no list of unreferenced names to pass.
    IndexTarget(*entry.record, true, nullptr);
    IndexTimes(entry);
    _holdings.Hold(entry, sender);
    ++_count;
    return entry;
}

void NicCache::Refresh(cacheentry& entry, CacheRecordPtr record, const ptime& now) {
    // Must come before keepAlives is reset: with the new value, UnindexTimes could skip a node
    // that is still filed or erase through a stale iterator.
    UnindexTimes(entry);
    // The same data, so the same targets and identity hash: those indexes stay as they are.
    entry.record = std::move(record);
    entry.heard = now;
    entry.expiry = entry.record->Expiry();
    entry.keepAlives = KeepAlivesAtStart(*entry.record);
    IndexTimes(entry);
    // The entry stays with the sender it was stored for, whoever was heard now; only its place in
    // that sender's list changes.
    _holdings.Heard(entry);
}

void NicCache::ExpireAt(cacheentry& entry, const ptime& until) {
    UnindexTimes(entry);
    // Only the entry's own expiry moves. The record is shared with other threads and keeps its
    // original one.
    if (until < entry.expiry) entry.expiry = until;
    entry.keepAlives = kKeepAlivePoints;
    IndexTimes(entry);
}

CacheRecordPtr NicCache::Erase(cacheentry& entry, std::vector<dnsname>& unreferenced) {
    // This copy keeps the record alive after the entry is destroyed; its name and type are still
    // needed to find the table levels, and it is the return value.
    CacheRecordPtr record = entry.record;
    const auto [first, last] = _byIdentity.equal_range(record->IdentityHash());
    for (auto it = first; it != last; ++it) {
        // Compares addresses rather than contents, so exactly this entry's node is removed among
        // those with the same hash.
        if (it->second == &entry) {
            _byIdentity.erase(it);
            break;
        }
    }
    IndexTarget(*record, false, &unreferenced);
    UnindexTimes(entry);
    // Needs the entry's holder and heardPosition, so it has to run before the entry is erased from
    // its list.
    _holdings.Release(entry);
    const auto byName = _names.find(record->Name());
    auto& types = byName->second;
    const auto byType = types.find(record->Type());
    byType->second.erase(entry.self);  // `entry` is gone from here on
    // Pruning empty levels means Find does not return an empty list left by an erase, and empty()
    // can rely on the name map alone.
    if (byType->second.empty()) types.erase(byType);
    if (types.empty()) _names.erase(byName);
    --_count;
    return record;
}

void NicCache::IndexTarget(const dnsresrecord& record, bool add, std::vector<dnsname>* unreferenced) {
    const dnsname* target = TargetOf(record);
    if (target == nullptr) return;
    TargetIndex& index = record.Type() == dnstype::PTR ? _ptrTargets : _srvTargets;
    if (add) {
        ++index[*target];
        return;
    }
    const auto it = index.find(*target);
    // The decrement happens inside the condition: a count of 2 becomes 1 and the target stays, a
    // count of 1 becomes 0 and goes on to removal.
    if (it == index.end() || --it->second != 0) return;
    // The name is copied out before the erase, which destroys the key it refers to.
    if (unreferenced != nullptr) unreferenced->push_back(it->first);
    index.erase(it);
}

// --- time indexes ---

void NicCache::IndexTimes(cacheentry& entry) {
    entry.byExpiry = _byExpiry.emplace(entry.expiry, &entry);
    IndexKeepAlive(_byKeepAlive, entry);
}

void NicCache::UnindexTimes(cacheentry& entry) {
    _byExpiry.erase(entry.byExpiry);
    if (entry.keepAlives < kKeepAlivePoints) _byKeepAlive.erase(entry.byKeepAlive);
}

cacheentry* NicCache::FirstToExpire() { return _byExpiry.empty() ? nullptr : _byExpiry.begin()->second; }

cacheentry* NicCache::FirstKeepAlive() { return _byKeepAlive.empty() ? nullptr : _byKeepAlive.begin()->second; }

ptime NicCache::NextEvent() const {
    ptime next(boost::posix_time::not_a_date_time);
    if (!_byExpiry.empty()) next = _byExpiry.begin()->first;
    // not_a_date_time has no place in the order of times, so is_special is tested before the
    // comparison.
    if (!_byKeepAlive.empty() && (next.is_special() || _byKeepAlive.begin()->first < next)) {
        next = _byKeepAlive.begin()->first;
    }
    return next;
}

void NicCache::KeepAliveSent(cacheentry& entry, const ptime& now) {
    if (entry.keepAlives >= kKeepAlivePoints) return;
    // Removed under the old point first, since the iterator is replaced when the entry is filed
    // again below.
    _byKeepAlive.erase(entry.byKeepAlive);
    // Example: an entry at keepAlives 0 is queried with 12 % of its life left. The 20 and 15 %
    // points have passed, so keepAlives becomes 2 and the entry waits for the 10 % point.
    const uint8_t passed = KeepAlivePointsPassed(entry.record->Expiry(), entry.record->Ttl(), now);
    // At least one further point: an entry taken before its point still counts it.
    entry.keepAlives = std::max<uint8_t>(passed, entry.keepAlives + 1);
    // Files nothing once keepAlives has reached 4; the entry then remains in the expiry index
    // only.
    IndexKeepAlive(_byKeepAlive, entry);
}

}  // namespace tmdns
