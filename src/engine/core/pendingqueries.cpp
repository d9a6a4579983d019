#include "engine/core/pendingqueries.h"

#include <algorithm>

#include "diag/clog.h"
#include "engine/core/sendresponse.h"
#include "platform/clock.h"

namespace tmdns {

static_assert(pendingqueries::kContinuationWaitMs + kMinResponseDelayMs >= 400 &&
                  pendingqueries::kContinuationWaitMs + kMaxResponseDelayMs <= 500,
              "a truncated query is answered 400 to 500 ms after its last part (RFC 6762 section 7.2)");

std::list<pendingqueries::Entry>::iterator pendingqueries::FindIt(uint32_t ifIndex, const SockAddress& source) {
    return std::find_if(_entries.begin(), _entries.end(), [&](const Entry& entry) {
        return entry.ifIndex == ifIndex && entry.source.SameAddress(source);
    });
}

std::list<pendingqueries::Entry>::const_iterator pendingqueries::Oldest() const {
    return std::min_element(_entries.begin(), _entries.end(),
                            [](const Entry& a, const Entry& b) { return a.stamp < b.stamp; });
}

pendingqueries::Entry* pendingqueries::Find(uint32_t ifIndex, const SockAddress& source) {
    auto it = FindIt(ifIndex, source);
    return it == _entries.end() ? nullptr : &*it;
}

void pendingqueries::Add(uint32_t ifIndex, const SockAddress& source, std::shared_ptr<DnsMessage> message,
                         const boost::posix_time::ptime& now) {
    if (_entries.size() >= kMaxEntries) {
        const auto oldest = Oldest();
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

std::vector<pendingqueries::Entry> pendingqueries::TakeDue(const boost::posix_time::ptime& now) {
    const auto wait = boost::posix_time::milliseconds(kContinuationWaitMs);
    std::vector<Entry> due;
    for (auto it = _entries.begin(); it != _entries.end();) {
        if (now - it->stamp < wait) {
            ++it;
            continue;
        }
        due.push_back(std::move(*it));
        it = _entries.erase(it);
    }
    return due;
}

int32_t pendingqueries::MillisecondsUntilDue(const boost::posix_time::ptime& now) const {
    if (_entries.empty()) return -1;
    const auto oldest = Oldest();
    // Rounded up: a wake-up before the deadline would find nothing due and wait again.
    return platform::MillisecondsUntil(oldest->stamp + boost::posix_time::milliseconds(kContinuationWaitMs), now);
}

}  // namespace tmdns
