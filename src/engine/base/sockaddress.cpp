/*
 * Keeps an IPv4 or IPv6 address with its port in one socket address storage and converts it to and
 * from text. The stored family selects the layout the methods read; a default-constructed object
 * has neither family. The pointer constructor and FromString both store through setaddr, so its
 * checks cover them too. Port, SetPort and Dump throw for an empty address, while Length, ScopeId
 * and ToString give zero or an empty text.
 */
#include "engine/base/sockaddress.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace tmdns {

namespace {

std::string AddressText(const sockaddr_storage& storage) {
    // The buffer starts zeroed, so an address of neither family gives an empty text. The scope id
    // is not part of the text.
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(storage);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
    } else if (storage.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(storage);
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
    }
    return text;
}

}  // namespace

SockAddress::SockAddress() noexcept {
    std::memset(&_address, 0, sizeof _address);
    std::memset(&_mask, 0, sizeof _mask);
}

// The default constructor runs first because setaddr writes only _address; the mask would
// otherwise stay undefined.
SockAddress::SockAddress(const sockaddr* address, socklen_t length) : SockAddress() { setaddr(address, length); }

SockAddress SockAddress::FromString(const std::string& text, uint16_t port) {
    SockAddress result;
    sockaddr_in v4{};
    sockaddr_in6 v6{};
    // Only numeric addresses are accepted; host names are not resolved. An IPv6 result has scope
    // id 0, since v6 starts zeroed and only family, port and address are set.
    if (inet_pton(AF_INET, text.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        result.setaddr(reinterpret_cast<const sockaddr*>(&v4), sizeof v4);
    } else if (inet_pton(AF_INET6, text.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        result.setaddr(reinterpret_cast<const sockaddr*>(&v6), sizeof v6);
    } else {
        throw std::runtime_error("Invalid network address");
    }
    return result;
}

void SockAddress::setaddr(const sockaddr* address, socklen_t length) {
    if (address == nullptr) throw std::runtime_error("setaddr() called with NULL");
    // The family field must lie within the given length before it is read below.
    if (length < static_cast<socklen_t>(sizeof(sa_family_t))) throw std::runtime_error("setaddr() called with invalid len");
    const sa_family_t family = address->sa_family;
    if (family != AF_INET && family != AF_INET6) throw std::runtime_error("setaddr() called with bad address family");
    // 29 bytes or more cannot be an IPv4 or IPv6 address; too few would leave part of the
    // address undefined.
    const size_t needed = family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
    if (length >= 29 || static_cast<size_t>(length) < needed) throw std::runtime_error("setaddr() called with invalid len");
    // Clearing first keeps the tail of an earlier, longer IPv6 address from remaining behind a new
    // IPv4 one.
    std::memset(&_address, 0, sizeof _address);
    // The copy takes the size of the family, not the caller's length: an IPv4 address passed with
    // length 28 still copies only a sockaddr_in.
    std::memcpy(&_address, address, needed);
}

uint16_t SockAddress::Port() const {
    if (IsV4()) return ntohs(reinterpret_cast<const sockaddr_in&>(_address).sin_port);
    if (IsV6()) return ntohs(reinterpret_cast<const sockaddr_in6&>(_address).sin6_port);
    throw std::runtime_error("Unsupported IP version");
}

void SockAddress::SetPort(uint16_t port) {
    if (IsV4()) {
        reinterpret_cast<sockaddr_in&>(_address).sin_port = htons(port);
    } else if (IsV6()) {
        reinterpret_cast<sockaddr_in6&>(_address).sin6_port = htons(port);
    } else {
        throw std::runtime_error("Unsupported IP version");
    }
}

socklen_t SockAddress::Length() const noexcept {
    if (IsV4()) return sizeof(sockaddr_in);
    if (IsV6()) return sizeof(sockaddr_in6);
    return 0;
}

uint32_t SockAddress::ScopeId() const noexcept {
    return IsV6() ? reinterpret_cast<const sockaddr_in6&>(_address).sin6_scope_id : 0;
}

std::string SockAddress::ToString() const { return AddressText(_address); }

std::string SockAddress::Dump() const {
    if (!IsV4() && !IsV6()) throw std::runtime_error("Unsupported IP version");
    std::string physical;
    char part[64];
    // The second bound ends the loop at kMaxPhysicalAddressLength even if the stored length is
    // larger. Bytes 0, 26 and 255 come out as "00-1a-ff".
    for (uint32_t i = 0; i < _physaddrLength && i < kMaxPhysicalAddressLength; ++i) {
        std::snprintf(part, sizeof part, "%s%02x", i == 0 ? "" : "-", unsigned{_physaddr[i]});
        physical.append(part);
    }
    std::string text;
    // Only numbers and fixed text go through the 64-byte part; the address, mask, name and
    // physical address are appended directly, so a long name is not cut.
    std::snprintf(part, sizeof part, "family(%u) addr(", unsigned{Family()});
    text.append(part).append(ToString());
    std::snprintf(part, sizeof part, ") port(%u) mask(", unsigned{Port()});
    text.append(part).append(AddressText(_mask));
    std::snprintf(part, sizeof part, ") ifindex(%u) flags(0x%x) name(", _ifindex, _flags);
    text.append(part).append(_name).append(") physaddr(").append(physical);
    std::snprintf(part, sizeof part, ") dhcp(%d) womp(%d)", _dhcp ? 1 : 0, _womp ? 1 : 0);
    text.append(part);
    return text;
}

bool SockAddress::SameAddress(const SockAddress& other) const noexcept {
    if (Family() != other.Family()) return false;
    if (IsV4()) {
        // Only the address bytes count here, not the port, which operator== adds.
        return std::memcmp(&reinterpret_cast<const sockaddr_in&>(_address).sin_addr,
                           &reinterpret_cast<const sockaddr_in&>(other._address).sin_addr, sizeof(in_addr)) == 0;
    }
    if (IsV6()) {
        const auto& a = reinterpret_cast<const sockaddr_in6&>(_address);
        const auto& b = reinterpret_cast<const sockaddr_in6&>(other._address);
        // Scope id 0 matches any scope, so an address parsed from text equals the same one
        // received on a link. Equality is therefore not transitive: scopes 2 and 3 both match 0
        // but not each other.
        const bool sameScope = a.sin6_scope_id == b.sin6_scope_id || a.sin6_scope_id == 0 || b.sin6_scope_id == 0;
        return std::memcmp(&a.sin6_addr, &b.sin6_addr, sizeof(in6_addr)) == 0 && sameScope;
    }
    return true;  // both empty
}

bool SockAddress::operator==(const SockAddress& other) const noexcept {
    if (!SameAddress(other)) return false;
    // Two empty addresses are equal, and the return has to come before Port(), which throws for
    // them; an exception leaving this noexcept function would end the program.
    if (!IsV4() && !IsV6()) return true;
    return Port() == other.Port();
}

}  // namespace tmdns
