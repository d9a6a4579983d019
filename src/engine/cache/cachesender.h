#pragma once
// cachesender: who a cached record came from, the source address of the response that stored
// it. The cache's fair share is counted per sender. The port does not count (multicast DNS
// responses come from port 5353, RFC 6762 section 6), nor the IPv6 scope (a cache is per
// interface anyway).
#include <array>
#include <compare>
#include <cstdint>
#include <string>

#include "engine/base/sockaddress.h"

namespace tmdns {

struct cachesender {
    uint16_t family = 0;  // AF_INET, AF_INET6, or 0 when the sender is not known
    std::array<uint8_t, 16> address{};

    static cachesender From(const SockAddress& source) noexcept;
    // The address as inet_ntop prints it; "unknown" for a sender that is not known.
    std::string ToString() const;

    auto operator<=>(const cachesender&) const = default;
};

}  // namespace tmdns
