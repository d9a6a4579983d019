#pragma once
// rtnetlink messages of the link and address families: a bounds-checked reader of received
// datagrams and the address dump. Used by the adapter enumeration and the change monitor.
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform::rtnl {

// RTM_NEWLINK / RTM_DELLINK.
struct LinkMessage {
    uint32_t index = 0;
    uint16_t arphrd = 0;  // ifi_type
    uint32_t flags = 0;   // ifi_flags (IFF_*)
    std::string name;     // IFLA_IFNAME, empty when absent
};

// RTM_NEWADDR / RTM_DELADDR.
struct AddrMessage {
    uint32_t index = 0;
    int family = 0;  // AF_INET or AF_INET6
    uint8_t prefix_length = 0;
    uint32_t flags = 0;  // IFA_F_* (IFA_FLAGS when present, else ifa_flags)
    uint8_t scope = 0;   // RT_SCOPE_*
    std::array<uint8_t, 16> address{};
    size_t address_length = 0;  // 4 or 16; 0 when the message carried no address
    bool has_cacheinfo = false;
    uint32_t valid_lifetime_s = 0xFFFFFFFFu;
    uint32_t preferred_lifetime_s = 0xFFFFFFFFu;
};

enum class Kind { NewLink, DelLink, NewAddr, DelAddr, Done, Error, Other };

struct Message {
    Kind kind = Kind::Other;
    uint16_t type = 0;       // nlmsg_type
    uint16_t nl_flags = 0;   // nlmsg_flags
    uint32_t seq = 0;
    uint32_t portid = 0;
    std::optional<LinkMessage> link;  // NewLink, DelLink
    std::optional<AddrMessage> addr;  // NewAddr, DelAddr
    int error = 0;                    // Error: the negative errno of NLMSG_ERROR (0 = ack)
};

struct ParseResult {
    std::vector<Message> messages;
    // Messages whose frame was sound but whose body was not (too short for its header, an
    // address of the wrong length, an unterminated name); they are skipped.
    size_t malformed = 0;
    // The frame of a message did not fit the bytes left (length below the header or past the
    // end): nothing after that point could be read.
    bool truncated = false;
};

// Reads every message of one received netlink datagram. Never reads outside `bytes`.
ParseResult ParseDatagram(std::span<const uint8_t> bytes);

// Dumps every address of the machine (RTM_GETADDR, AF_UNSPEC) over a private rtnetlink
// socket. Returns nullopt, with errno set, when the socket or the dump fails.
std::optional<std::vector<AddrMessage>> DumpAddresses();

}  // namespace platform::rtnl
