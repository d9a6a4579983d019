#pragma once
// When to act on a burst of interface or address changes. A change rarely comes alone (a
// link comes up and then gets its addresses, a DHCP client replaces an address, a VPN adds
// its own), so the responder acts once for the whole burst: kQuietMs after its latest
// change, yet no later than kLongestDelayMs after its first, so that changes that never stop
// still get acted on.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

namespace tmdns {

class changesettle {
public:
    using ptime = boost::posix_time::ptime;

    // A netlink burst lasts milliseconds; half a second of quiet ends it.
    static constexpr int64_t kQuietMs = 500;
    // The longest a change waits: the responder is never behind a change by more than this.
    static constexpr int64_t kLongestDelayMs = 2000;

    // A change at `now`; returns when to act on the burst it belongs to.
    ptime Change(const ptime& now);
    // The burst was acted on: the next change starts a new one.
    void Settled();
    bool Pending() const { return !_first.is_not_a_date_time(); }
    // When to act on the pending burst (not-a-date-time when none is pending).
    ptime Due() const;

private:
    ptime _first;  // first change of the pending burst
    ptime _last;   // latest change of it
};

}  // namespace tmdns
