#include "engine/cache/cachesender.h"

#include <arpa/inet.h>

#include <cstring>

namespace tmdns {

cachesender cachesender::From(const SockAddress& source) noexcept {
    cachesender sender;
    if (source.IsV4()) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(source.Storage());
        sender.family = AF_INET;
        std::memcpy(sender.address.data(), &v4.sin_addr, sizeof v4.sin_addr);
    } else if (source.IsV6()) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(source.Storage());
        sender.family = AF_INET6;
        std::memcpy(sender.address.data(), &v6.sin6_addr, sizeof v6.sin6_addr);
    }
    return sender;
}

std::string cachesender::ToString() const {
    if (family != AF_INET && family != AF_INET6) return "unknown";
    char text[INET6_ADDRSTRLEN] = {};
    inet_ntop(family, address.data(), text, sizeof text);
    return text;
}

}  // namespace tmdns
