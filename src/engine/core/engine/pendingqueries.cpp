/*
 * Holds truncated queries in a bounded list until the caller takes them or they grow too old.
 * Entries are looked up by interface index and source address together. Add evicts when the list
 * is full and DropStale by age, both judged by the stamps the caller passes in.
 */
#include "engine/core/engine/pendingqueries.h"

#include <algorithm>

#include "diag/clog.h"

namespace tmdns {

std::list<pendingqueries::Entry>::iterator pendingqueries::FindIt(uint32_t ifIndex, const SockAddress& source) {
    return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& entry) {
        return entry.ifIndex == ifIndex && entry.source.SameAddress(source);
    });
}

// The pointer leads into the list: it survives changes to other entries, but not the removal of
// this one.
pendingqueries::Entry* pendingqueries::Find(uint32_t ifIndex, const SockAddress& source) {
    auto it = FindIt(ifIndex, source);
    return it == _entries.end() ? nullptr : &*it;
}

// Does not merge: a second entry for the same pair queues behind the first, which Find and Take
// return.
void pendingqueries::Add(uint32_t ifIndex, const SockAddress& source, std::shared_ptr<DnsMessage> message,
                         const boost::posix_time::ptime& now) {
    if (_entries.size() >= kMaxEntries) {
        auto oldest = std::min_element(_entries.begin(), _entries.end(),
                                       [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
        TMDNS_LOG(3, "pending truncated queries full (%zu): dropping the one from %s", kMaxEntries,
                  oldest->source.ToString().c_str());
        _entries.erase(oldest);
    }
    _entries.push_back(Entry{ifIndex, source, std::move(message), now});
}

std::optional<pendingqueries::Entry> pendingqueries::Take(uint32_t ifIndex, const SockAddress& source) {
    auto it = FindIt(ifIndex, source);
    if (it == _entries.end()) return std::nullopt;
    Entry entry = std::move(*it);
    _entries.erase(it);
    return entry;
}

size_t pendingqueries::DropStale(const boost::posix_time::ptime& now) {
    const auto limit = boost::posix_time::microseconds(kMaxAgeUs);
    const size_t before = _entries.size();
    // An entry aged exactly kMaxAgeUs stays.
    _entries.remove_if([&](const Entry& entry) { return now - entry.stamp > limit; });
    return before - _entries.size();
}

}  // namespace tmdns
