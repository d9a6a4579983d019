#pragma once
// Queries whose known-answer list continues in further datagrams (TC set, RFC 6762 section
// 7.2). The first part waits here until its continuation (a query without questions from
// the same interface and address) arrives; when none comes within kContinuationWaitMs of the
// last part, the query is answered with the known answers that did arrive, so that one lost
// datagram does not cost the querier its answer. Used only by the receive thread, so it has
// no lock.
//
// The list is bounded: every source may open an entry, so a flood of TC queries from many
// addresses would otherwise grow it without limit. When it is full the entry that was
// touched longest ago gives way to the new one.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/base/sockaddress.h"

namespace tmdns {

class pendingqueries {
public:
    // RFC 6762 section 7.2: a responder answers a truncated query 400 to 500 ms after it came,
    // giving the querier time for the rest of its known answers (counted here from its last
    // part). This wait and the delay of a shared answer that follows it (20 to 120 ms as the
    // scheduler runs the send, RFC 6762 section 6) add up to that window.
    static constexpr int32_t kContinuationWaitMs = 380;
    // More entries than this are not kept (oldest dropped).
    static constexpr size_t kMaxEntries = 64;

    struct Entry {
        uint32_t ifIndex = 0;
        SockAddress source;  // the port is kept but not compared
        std::shared_ptr<DnsMessage> message;
        boost::posix_time::ptime stamp;  // made or last extended
    };

    // The first entry of interface ifIndex whose address (family and bytes, not the port)
    // equals source's; null when there is none. Valid until the list changes.
    Entry* Find(uint32_t ifIndex, const SockAddress& source);

    // Appends a new entry; when the list is full the entry with the oldest stamp is dropped
    // first (traced at level 3).
    void Add(uint32_t ifIndex, const SockAddress& source, std::shared_ptr<DnsMessage> message,
             const boost::posix_time::ptime& now);

    // Removes and returns the entry that Find would give.
    std::optional<Entry> Take(uint32_t ifIndex, const SockAddress& source);

    // Removes and returns, in arrival order, every entry whose stamp lies kContinuationWaitMs
    // or more before now: no continuation came in time, it is to be answered as it stands.
    std::vector<Entry> TakeDue(const boost::posix_time::ptime& now);
    // Milliseconds from now until the next entry is due (0 when one is due already), rounded
    // up; -1 when the list is empty.
    int32_t MillisecondsUntilDue(const boost::posix_time::ptime& now) const;

    size_t Size() const noexcept { return _entries.size(); }
    void Clear() noexcept { _entries.clear(); }

private:
    std::list<Entry>::iterator FindIt(uint32_t ifIndex, const SockAddress& source);
    // The entry waiting longest since its last part (stamps move on as parts come, so that is
    // not the first in arrival order); the list is not empty.
    std::list<Entry>::const_iterator Oldest() const;
    std::list<Entry> _entries;  // arrival order
};

}  // namespace tmdns
