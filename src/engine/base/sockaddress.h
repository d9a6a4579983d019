#pragma once
// SockAddress: an IPv4 or IPv6 socket address (port included, network byte order) with
// what the interface manager knows about the local address it may stand for.
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <string>

namespace tmdns {

class SockAddress {
public:
    static constexpr size_t kMaxPhysicalAddressLength = 32;

    SockAddress() noexcept;
    // Copies a socket address in (see setaddr).
    SockAddress(const sockaddr* address, socklen_t length);
    // A numeric IPv4 or IPv6 address text and a port in host order; throws
    // std::runtime_error "Invalid network address" when the text is neither.
    static SockAddress FromString(const std::string& text, uint16_t port);

    // Copies the address in. Throws std::runtime_error: "setaddr() called with NULL",
    // "setaddr() called with bad address family" (not IPv4 or IPv6), "setaddr() called
    // with invalid len" (29 bytes or more, or too short for its family).
    void setaddr(const sockaddr* address, socklen_t length);

    // AF_INET, AF_INET6, or AF_UNSPEC for an empty address.
    sa_family_t Family() const noexcept { return _address.ss_family; }
    bool IsV4() const noexcept { return Family() == AF_INET; }
    bool IsV6() const noexcept { return Family() == AF_INET6; }
    // Port in host order; std::runtime_error "Unsupported IP version" for other families.
    uint16_t Port() const;
    void SetPort(uint16_t port);
    // Length of the socket address for the system calls: 16 for IPv4, 28 for IPv6.
    socklen_t Length() const noexcept;
    const sockaddr* Addr() const noexcept { return reinterpret_cast<const sockaddr*>(&_address); }
    const sockaddr_storage& Storage() const noexcept { return _address; }
    // IPv6 scope id (interface index of a link-local address), 0 otherwise.
    uint32_t ScopeId() const noexcept;

    // The numeric address as inet_ntop prints it (no port, no scope); "" when empty.
    std::string ToString() const;
    // "family(..) addr(..) port(..) mask(..) ifindex(..) flags(..) name(..) physaddr(..)
    // dhcp(..) womp(..)"; std::runtime_error "Unsupported IP version" for other families.
    std::string Dump() const;

    // Same family, address, port (and IPv6 scope id).
    bool operator==(const SockAddress& other) const noexcept;
    // Same family and address; ports are ignored. IPv6 scope ids must agree when both are set;
    // 0 means the scope was not given (an address a caller typed, not one the system reported).
    // The one definition of address equality in the engine.
    bool SameAddress(const SockAddress& other) const noexcept;

    // What the interface manager fills in for a local address.
    std::string _name;        // adapter name (empty for plain endpoints)
    uint32_t _flags = 0;      // interface flags
    sockaddr_storage _address;
    sockaddr_storage _mask;   // prefix mask of the address
    uint32_t _ifindex = 0;
    std::array<uint8_t, kMaxPhysicalAddressLength> _physaddr{};
    uint32_t _physaddrLength = 0;
    bool _dhcp = false;
    boost::posix_time::ptime _leaseEnd;
    bool _womp = false;       // adapter type is Ethernet
};

}  // namespace tmdns
