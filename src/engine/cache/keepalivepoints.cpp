/*
 * Computes keep-alive moments by counting back from the expiry.
 */
#include "engine/cache/keepalivepoints.h"

namespace tmdns {

// With ttl 120 and index 0, left is 24,000,000 microseconds: 24 seconds before expiry. The index
// must be below kKeepAlivePoints, as it is not checked.
boost::posix_time::ptime KeepAlivePoint(const boost::posix_time::ptime& expiry, uint32_t ttl, uint8_t index) {
    // percent of ttl seconds, in microseconds: ttl * percent * 10^6 / 100.
    const int64_t left = int64_t{ttl} * kKeepAliveRemainingPercent[index] * 10'000;
    return expiry - boost::posix_time::microseconds(left);
}

uint8_t KeepAlivePointsPassed(const boost::posix_time::ptime& expiry, uint32_t ttl,
                              const boost::posix_time::ptime& now) {
    uint8_t passed = 0;
    while (passed < kKeepAlivePoints && KeepAlivePoint(expiry, ttl, passed) <= now) ++passed;
    return passed;
}

}  // namespace tmdns
