#pragma once
// rtnetlink datagrams as the kernel sends them (host byte order, little endian here).
#include <cstdint>
#include <vector>

namespace platform_test {

// RTM_NEWADDR for 198.18.0.1/24 on index 5 with a peer address and cache info (60 bytes).
inline const std::vector<uint8_t> kNewAddrV4 = {
    0x3c, 0x00, 0x00, 0x00,  // nlmsg_len 60
    0x14, 0x00,              // nlmsg_type RTM_NEWADDR (20)
    0x00, 0x00,              // nlmsg_flags
    0x01, 0x00, 0x00, 0x00,  // nlmsg_seq 1
    0x00, 0x00, 0x00, 0x00,  // nlmsg_pid 0 (kernel)
    0x02,                    // 16: ifa_family AF_INET
    0x18,                    // 17: ifa_prefixlen 24
    0x00,                    // 18: ifa_flags
    0x00,                    // 19: ifa_scope RT_SCOPE_UNIVERSE
    0x05, 0x00, 0x00, 0x00,  // 20: ifa_index 5
    0x08, 0x00, 0x01, 0x00,  // 24: nla_len 8, IFA_ADDRESS (1)
    198, 18, 0, 99,          //     peer address 198.18.0.99
    0x08, 0x00, 0x02, 0x00,  // 32: nla_len 8, IFA_LOCAL (2)
    198, 18, 0, 1,           //     local address 198.18.0.1
    0x14, 0x00, 0x06, 0x00,  // 40: nla_len 20, IFA_CACHEINFO (6)
    0xc8, 0x00, 0x00, 0x00,  //     ifa_prefered 200
    0x2c, 0x01, 0x00, 0x00,  //     ifa_valid 300
    0x00, 0x00, 0x00, 0x00,  //     cstamp
    0x00, 0x00, 0x00, 0x00,  //     tstamp
};

// RTM_NEWLINK for "v0", index 7, Ethernet, up and running (48 bytes).
inline const std::vector<uint8_t> kNewLink = {
    0x30, 0x00, 0x00, 0x00,  // nlmsg_len 48
    0x10, 0x00,              // nlmsg_type RTM_NEWLINK (16)
    0x00, 0x00,              // nlmsg_flags
    0x00, 0x00, 0x00, 0x00,  // nlmsg_seq
    0x00, 0x00, 0x00, 0x00,  // nlmsg_pid
    0x00,                    // 16: ifi_family AF_UNSPEC
    0x00,                    // 17: padding
    0x01, 0x00,              // 18: ifi_type ARPHRD_ETHER (1)
    0x07, 0x00, 0x00, 0x00,  // 20: ifi_index 7
    0x43, 0x10, 0x01, 0x00,  // 24: ifi_flags UP|BROADCAST|RUNNING|MULTICAST|LOWER_UP
    0x00, 0x00, 0x00, 0x00,  // 28: ifi_change
    0x07, 0x00, 0x03, 0x00,  // 32: nla_len 7, IFLA_IFNAME (3)
    'v', '0', 0x00, 0x00,    // 36: "v0", NUL, padding
    0x08, 0x00, 0x04, 0x00,  // 40: nla_len 8, IFLA_MTU (4)
    0xdc, 0x05, 0x00, 0x00,  //     1500
};

// RTM_DELADDR for fe80::1/64 on index 7 (44 bytes).
inline const std::vector<uint8_t> kDelAddrV6 = {
    0x2c, 0x00, 0x00, 0x00,  // nlmsg_len 44
    0x15, 0x00,              // nlmsg_type RTM_DELADDR (21)
    0x00, 0x00,              // nlmsg_flags
    0x00, 0x00, 0x00, 0x00,  // nlmsg_seq
    0x00, 0x00, 0x00, 0x00,  // nlmsg_pid
    0x0a,                    // ifa_family AF_INET6 (10)
    0x40,                    // ifa_prefixlen 64
    0x80,                    // ifa_flags IFA_F_PERMANENT
    0xfd,                    // ifa_scope RT_SCOPE_LINK
    0x07, 0x00, 0x00, 0x00,  // ifa_index 7
    0x14, 0x00, 0x01, 0x00,  // nla_len 20, IFA_ADDRESS (1)
    0xfe, 0x80, 0, 0, 0, 0, 0, 0,  // fe80::
    0, 0, 0, 0, 0, 0, 0, 0x01,     //       :1
};

// RTM_DELLINK for index 7 without attributes (32 bytes).
inline const std::vector<uint8_t> kDelLink = {
    0x20, 0x00, 0x00, 0x00,  // nlmsg_len 32
    0x11, 0x00,              // nlmsg_type RTM_DELLINK (17)
    0x00, 0x00,              // nlmsg_flags
    0x00, 0x00, 0x00, 0x00,  // nlmsg_seq
    0x00, 0x00, 0x00, 0x00,  // nlmsg_pid
    0x00, 0x00,              // ifi_family, padding
    0x01, 0x00,              // ifi_type ARPHRD_ETHER
    0x07, 0x00, 0x00, 0x00,  // ifi_index 7
    0x02, 0x10, 0x00, 0x00,  // ifi_flags BROADCAST|MULTICAST (down)
    0x00, 0x00, 0x00, 0x00,  // ifi_change
};

inline std::vector<uint8_t> Concat(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

inline void PutU32(std::vector<uint8_t>& v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; ++i) v[at + i] = static_cast<uint8_t>(x >> (8 * i));
}

inline void PutU16(std::vector<uint8_t>& v, size_t at, uint16_t x) {
    v[at] = static_cast<uint8_t>(x);
    v[at + 1] = static_cast<uint8_t>(x >> 8);
}

}  // namespace platform_test
