/*
 * Builds a comparable sender key from a socket address, derives the network key from it by
 * clearing trailing bytes, and prints it.
 */
#include "engine/cache/cachesender.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>

namespace tmdns {

cachesender cachesender::From(const SockAddress& source) noexcept {
    cachesender sender;
    if (source.IsV4()) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.Storage());
        sender.family = AF_INET;
        // Fills the first 4 of 16 bytes; the rest stay zero, so equal addresses compare equal.
        std::memcpy(sender.address.data(), &v4.sin_addr, sizeof v4.sin_addr);
    } else if (source.IsV6()) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.Storage());
        sender.family = AF_INET6;
        std::memcpy(sender.address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    }
    return sender;
}

cachesender cachesender::Prefix() const noexcept {
    cachesender prefix = *this;
    // IPv4 bytes 10, 1, 2, 3 become 10, 1, 2, 0; an unknown sender keeps all 16 bytes and is its
    // own network.
    const size_t kept = family == AF_INET ? 3 : family == AF_INET6 ? 8 : prefix.address.size();
    for (size_t i = kept; i < prefix.address.size(); ++i) prefix.address[i] = 0;
    return prefix;
}

std::string cachesender::ToString() const {
    if (family != AF_INET && family != AF_INET6) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

}  // namespace tmdns
