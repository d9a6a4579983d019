#pragma once
// When a cached record is asked for again. RFC 6762 section 5.2: a querier that still wants a
// record queries for it at 80, 85, 90 and 95 % of its lifetime, that is when 20, 15, 10 and 5 %
// of it remain. The cache keeps each entry's next point in a time index, and the receive loop
// wakes for the earliest one, so that a short lifetime gets its queries as a long one does.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>

namespace tmdns {

// Percent of the lifetime left at each point.
inline constexpr int kKeepAliveRemainingPercent[] = {20, 15, 10, 5};
inline constexpr uint8_t kKeepAlivePoints = 4;

// The moment of point `index` (0 to 3) of a lifetime of `ttl` seconds that ends at `expiry`.
boost::posix_time::ptime KeepAlivePoint(const boost::posix_time::ptime& expiry, uint32_t ttl, uint8_t index);

// How many points of that lifetime have come by `now` (0 to 4). A pass that comes late, after
// one point's moment and past the next one's too, counts both: one query then serves them.
uint8_t KeepAlivePointsPassed(const boost::posix_time::ptime& expiry, uint32_t ttl,
                              const boost::posix_time::ptime& now);

}  // namespace tmdns
