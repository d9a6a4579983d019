#pragma once
// cachesender: who a cached record came from, the source address of the response that stored
// it. The cache's fair share is counted per sender. The port does not count (multicast DNS
// responses come from port 5353, RFC 6762 section 6), nor the IPv6 scope (a cache is per
// interface anyway). The same type names a sender's network (Prefix).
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
    // The sender's network as far as the cache tells networks apart: the IPv4 /24 or the
    // IPv6 /64 of its address. Senders of one network are told apart by their addresses; a
    // sender that rotates over a large range (169.254/16, fe80::/64 are always on the link)
    // is told apart from the others by its networks.
    cachesender Prefix() const noexcept;
    // The address as inet_ntop prints it; "unknown" for a sender that is not known.
    std::string ToString() const;

    auto operator<=>(const cachesender&) const = default;
};

}  // namespace tmdns
