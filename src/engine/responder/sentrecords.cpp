/*
 * Remembers when each record was last multicast, in a hash multimap guarded by one mutex. The hash
 * only narrows the search; interface, family and SameRecord decide a match, so colliding records
 * stay apart. Writers may pass family 0, which is stored as two entries. Entries older than the
 * interval are ignored by lookups at once but occupy memory until Purge, clear or eviction removes
 * them.
 */
#include "engine/responder/sentrecords.h"

#include <sys/socket.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <iterator>
#include "platform/process_object.h"

namespace tmdns {

namespace {
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

constexpr MessageSection kRecordSections[] = {Answers, Authorities, Additional};
}  // namespace

bool SameRecord(const dnsrecord& a, const dnsrecord& b) {
    if (!SameRecordEntry(a, b)) return false;
    const auto* ra = dynamic_cast<const dnsresrecord*>(&a);
    const auto* rb = dynamic_cast<const dnsresrecord*>(&b);
    // A record that is not a dnsresrecord has no data to compare and so matches nothing, not even
    // itself.
    return ra != nullptr && rb != nullptr && SameRecordData(*ra, *rb);
}

// The shift leaves the low 16 bits to the family: interface 3 with family 2 gives 3 * 65536 + 2 =
// 196610 before the multiplication spreads it over the 64 bits.
uint64_t sentrecords::Key(uint32_t ifIndex, uint16_t family, const dnsrecord& record) {
    // The identity hash folds the case of names, as SameRecord compares them.
    return record.IdentityHash() ^ ((static_cast<uint64_t>(ifIndex) << 16 | family) * 0x9E3779B97F4A7C15ULL);
}

void sentrecords::Add(uint32_t ifIndex, uint16_t family, const std::shared_ptr<dnsrecord>& record,
                      const ptime& sentAt) {
    if (!record) return;
    std::lock_guard<std::mutex> lock(_mutex);
    AddLocked(ifIndex, family, record, sentAt);
}

void sentrecords::AddMessage(uint32_t ifIndex, uint16_t family, const DnsMessage& message, const ptime& sentAt) {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const MessageSection section : kRecordSections) {
        for (const auto& record : message._sections[section]) {
            if (record) AddLocked(ifIndex, family, record, sentAt);
        }
    }
}

// The caller holds _mutex, which is not recursive; the two calls for family 0 therefore come back
// here and not to Add.
void sentrecords::AddLocked(uint32_t ifIndex, uint16_t family, const std::shared_ptr<dnsrecord>& record,
                            const ptime& sentAt) {
    if (family == 0) {
        AddLocked(ifIndex, AF_INET, record, sentAt);
        AddLocked(ifIndex, AF_INET6, record, sentAt);
        return;
    }
    const uint64_t key = Key(ifIndex, family, *record);
    const auto [first, last] = _entries.equal_range(key);
    for (auto it = first; it != last; ++it) {
        Entry& e = it->second;
        if (e.ifIndex == ifIndex && e.family == family && SameRecord(*e.record, *record)) {
            // Times only move forward: if a delayed response is entered for 10.1 s, an add at 10.0
            // s leaves 10.1 s in place.
            if (sentAt > e.sentAt) e.sentAt = sentAt;
            return;
        }
    }
    // Reached only for a record not yet stored, so refreshing a known one never evicts another.
    if (_entries.size() >= kMaxEntries) _entries.erase(_entries.begin());
    _entries.emplace(key, Entry{ifIndex, family, record, sentAt});
}

// The family must be a concrete one: nothing is stored under 0, so asking with 0 finds nothing.
std::optional<ptime> sentrecords::LastMulticast(uint32_t ifIndex, uint16_t family, const dnsrecord& record,
                                                const ptime& now) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto [first, last] = _entries.equal_range(Key(ifIndex, family, record));
    for (auto it = first; it != last; ++it) {
        const Entry& e = it->second;
        // A record sent at 10.000 s still counts at 10.999 s and no longer at 11.000 s; a send
        // time in the future counts too. These cheap tests come before the full record comparison.
        if (e.ifIndex != ifIndex || e.family != family || e.sentAt + milliseconds(kMulticastRepeatIntervalMs) <= now)
            continue;
        if (SameRecord(*e.record, record)) return e.sentAt;
    }
    return std::nullopt;
}

void sentrecords::Purge(const ptime& now) {
    std::lock_guard<std::mutex> lock(_mutex);
    // The same boundary as in LastMulticast, so purging at `now` removes only what a lookup at
    // that time would skip.
    std::erase_if(_entries, [&](const auto& item) {
        return item.second.sentAt + milliseconds(kMulticastRepeatIntervalMs) <= now;
    });
}

size_t sentrecords::size() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _entries.size();
}

void sentrecords::clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _entries.clear();
}

sentrecords& sentrecords::Instance() {
    // Not a static object: used by the receive thread until it is joined.
    return platform::ReleasableObject<sentrecords>::Get();
}

void sentrecords::ReleaseInstance() { platform::ReleasableObject<sentrecords>::Release(); }

}  // namespace tmdns
