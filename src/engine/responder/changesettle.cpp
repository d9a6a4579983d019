/*
 * Tracks one burst by the times of its first and latest change; an unset first time means that
 * none is pending.
 */
#include "engine/responder/changesettle.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace tmdns {

changesettle::ptime changesettle::Change(const ptime& now) {
    if (_first.is_not_a_date_time()) _first = now;
    _last = std::max(_last.is_not_a_date_time() ? now : _last, now);
    return Due();
}

void changesettle::Settled() {
    _first = ptime();
    _last = ptime();
}

changesettle::ptime changesettle::Due() const {
    if (_first.is_not_a_date_time()) return {};
    // Changes at 0 and 1800 ms give min(2300, 2000): the cap wins.
    return std::min(_last + boost::posix_time::milliseconds(kQuietMs),
                    _first + boost::posix_time::milliseconds(kLongestDelayMs));
}

}  // namespace tmdns
