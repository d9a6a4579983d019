#pragma once
// Network adapters and their unicast addresses, read from getifaddrs() and /sys/class/net.
// Linux uses one interface index for IPv4 and IPv6, so an adapter has a single index.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/interface_selection.h"

struct ifaddrs;

namespace platform {

// Interface type numbers (the IANA ifType values the engine filters on).
inline constexpr uint32_t kIfTypeOther = 1;
inline constexpr uint32_t kIfTypeEthernet = 6;
inline constexpr uint32_t kIfTypePpp = 23;
inline constexpr uint32_t kIfTypeSoftwareLoopback = 24;
inline constexpr uint32_t kIfTypeIeee80211 = 71;
inline constexpr uint32_t kIfTypeTunnel = 131;
inline constexpr uint32_t kIfTypeIeee1394 = 144;
inline constexpr uint32_t kIfTypeInfiniband = 199;

// Operational status, numbered as RFC 2863's ifOperStatus.
enum class OperStatus : uint8_t {
    Up = 1,
    Down = 2,
    Testing = 3,
    Unknown = 4,
    Dormant = 5,
    NotPresent = 6,
    LowerLayerDown = 7,
};

// Longest hardware address kept (InfiniBand uses 20 bytes).
inline constexpr size_t kMaxHardwareAddressLength = 32;

// Lifetime value of an address that never expires.
inline constexpr uint32_t kInfiniteLifetime = 0xFFFFFFFFu;

// Enumeration failed (getifaddrs or the netlink address dump); code() holds the errno.
class NetifError : public std::system_error {
public:
    using std::system_error::system_error;
};

struct UnicastAddress {
    int family = 0;                  // AF_INET or AF_INET6 (the system's constants)
    std::array<uint8_t, 16> bytes{};  // network order; IPv4 uses the first 4 bytes
    uint8_t prefix_length = 0;
    std::array<uint8_t, 4> netmask{};  // IPv4 only: the mask as reported by the system
    uint32_t scope_id = 0;             // IPv6 only: sin6_scope_id (the index for link-local)
    // Seconds left, from the kernel's address cache info; kInfiniteLifetime when permanent or
    // unknown. A finite valid lifetime marks an address with a lease (DHCP, SLAAC).
    uint32_t valid_lifetime_s = kInfiniteLifetime;
    uint32_t preferred_lifetime_s = kInfiniteLifetime;
    // IFA_F_* flags from the same dump (IFA_F_TENTATIVE: duplicate address detection still
    // running, the address cannot be bound yet; IFA_F_DEPRECATED, IFA_F_PERMANENT, ...); 0
    // when unknown.
    uint32_t address_flags = 0;

    size_t size() const;           // 4 or 16
    bool IsIpv6LinkLocal() const;  // fe80::/10
    std::string ToString() const;  // inet_ntop text, without scope
};

struct Adapter {
    uint32_t index = 0;
    std::string name;
    uint16_t arphrd = 0;        // ARPHRD_* hardware type
    uint32_t if_type = kIfTypeOther;
    OperStatus oper_status = OperStatus::Unknown;
    uint32_t flags = 0;         // IFF_* link flags (includes IFF_RUNNING, IFF_LOWER_UP)
    std::vector<uint8_t> hardware_address;  // at most kMaxHardwareAddressLength bytes
    std::vector<UnicastAddress> addresses;  // in the system's order

    bool IsUp() const { return oper_status == OperStatus::Up; }
    bool IsMulticast() const;
    bool IsLoopback() const { return if_type == kIfTypeSoftwareLoopback; }
};

// What /sys/class/net/IF tells about one link.
struct SysfsLink {
    uint32_t ifindex = 0;
    uint16_t arphrd = 0;
    std::string operstate;  // "up", "down", "unknown", ... as the kernel writes it
    uint32_t flags = 0;     // dev->flags (no IFF_RUNNING: the kernel computes that one)
    bool wireless = false;  // the "wireless" directory exists
};

// Default root of the per-link sysfs directories.
inline constexpr std::string_view kSysClassNet = "/sys/class/net";

// Maps an ARPHRD_* type to an interface type number; Ethernet becomes 802.11 when the link
// is wireless. Unknown types give kIfTypeOther.
uint32_t InterfaceTypeFromArphrd(uint32_t arphrd, bool wireless);

// The operstate text as an OperStatus. "unknown" (drivers that report no carrier: loopback,
// dummy, many tunnels) counts as Up when the link is IFF_UP and IFF_RUNNING, as RFC 2863
// section 3.1.12 suggests; anything unreadable falls back to the flags.
OperStatus OperStatusFrom(std::string_view operstate, uint32_t flags);

// Reads root/IFNAME/{ifindex,type,operstate,flags,wireless}; nullopt when the link's
// directory or its type file is missing or unreadable, or the name is not a plain name.
std::optional<SysfsLink> ReadSysfsLink(const std::filesystem::path& root, std::string_view ifname);

// The interface type number of the link whose sysfs ifindex is `index`; nullopt when no
// link directory has it. Opens no socket.
std::optional<uint32_t> InterfaceTypeOfIndex(uint32_t index,
                                             const std::filesystem::path& sysfs_root = kSysClassNet);

// Builds the adapter list from a getifaddrs() chain, sorted by index: one adapter per link
// entry, the AF_INET/AF_INET6 entries attached to it by name (an IPv4 label "eth0:1"
// belongs to "eth0"). A link entry is an AF_PACKET entry, or, for links without a hardware
// address (tun, WireGuard), an entry with no address at all; the index of the latter comes
// from name_to_index (if_nametoindex when empty). Addresses of names without a link entry
// are dropped. Lifetimes stay infinite here. Apart from name_to_index it only reads sysfs.
using NameToIndex = std::function<uint32_t(const std::string&)>;
std::vector<Adapter> AdaptersFromIfaddrs(const ifaddrs* list, const std::filesystem::path& sysfs_root,
                                         const NameToIndex& name_to_index = {});

// The machine's adapters now, in index order, with address lifetimes from a netlink
// address dump (when the dump fails the lifetimes stay infinite). Throws NetifError when
// getifaddrs fails.
std::vector<Adapter> EnumerateAdapters(const std::filesystem::path& sysfs_root = kSysClassNet);

// One entry of the advertiser's adapter list.
struct AdapterInfo {
    uint32_t index = 0;
    std::string name;
    std::array<uint8_t, 6> mac{};
    std::string ipv4;  // first IPv4 address in dotted text, "0.0.0.0" when none
};

// Each non-loopback adapter with a 6-byte hardware address that `selection` selects, in
// index order, with its first IPv4 address.
std::vector<AdapterInfo> AdapterInfoList(const std::vector<Adapter>& adapters,
                                         const InterfaceSelection& selection = {});
// The machine's list under the process's selection (CurrentInterfaceSelection), so that the
// advertised addresses are those of the interfaces the engine serves. Throws NetifError.
std::vector<AdapterInfo> EnumerateAdapterInfo();

// if_indextoname / if_nametoindex; nullopt when there is no such interface.
std::optional<std::string> InterfaceName(uint32_t index);
std::optional<uint32_t> InterfaceIndex(const std::string& name);

// Number of leading one bits of a mask of len bytes; nullopt when the ones are not contiguous.
std::optional<uint8_t> PrefixLengthFromMask(const uint8_t* mask, size_t len);

}  // namespace platform
