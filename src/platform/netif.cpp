#include "platform/netif.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>

#include "platform/rtnetlink.h"

namespace platform {
namespace {

// GRE over IPv6; linux/if_arp.h has it but clashes with net/if.h, glibc's header lacks it.
constexpr uint32_t kArphrdIp6Gre = 823;

std::optional<std::string> ReadFirstLine(const std::filesystem::path& p) {
    std::ifstream in(p);
    if (!in) return std::nullopt;
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    while (!line.empty() && (line.back() == '\r' || line.back() == ' ' || line.back() == '\t')) {
        line.pop_back();
    }
    return line;
}

template <typename T>
std::optional<T> ParseUnsigned(std::string_view text, int base) {
    if (base == 16 && text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        text.remove_prefix(2);
    }
    T value{};
    const char* end = text.data() + text.size();
    auto [ptr, ec] = std::from_chars(text.data(), end, value, base);
    if (ec != std::errc() || ptr != end || text.empty()) return std::nullopt;
    return value;
}

// An interface name as the kernel accepts it (dev_valid_name): no path separators.
bool IsPlainIfName(std::string_view name) {
    return !name.empty() && name.size() < IFNAMSIZ && name != "." && name != ".." &&
           name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// "aa:bb:cc" -> bytes; nullopt on anything else.
std::optional<std::vector<uint8_t>> ParseHexColon(std::string_view text) {
    std::vector<uint8_t> out;
    size_t pos = 0;
    while (pos < text.size()) {
        if (pos + 2 > text.size()) return std::nullopt;
        auto b = ParseUnsigned<uint8_t>(text.substr(pos, 2), 16);
        if (!b) return std::nullopt;
        out.push_back(*b);
        pos += 2;
        if (pos == text.size()) break;
        if (text[pos] != ':') return std::nullopt;
        ++pos;
    }
    return out;
}

UnicastAddress FromSockaddr(const sockaddr* addr, const sockaddr* mask) {
    UnicastAddress u;
    u.family = addr->sa_family;
    if (addr->sa_family == AF_INET) {
        const auto* sin = reinterpret_cast<const sockaddr_in*>(addr);
        std::memcpy(u.bytes.data(), &sin->sin_addr, 4);
        if (mask && mask->sa_family == AF_INET) {
            std::memcpy(u.netmask.data(), &reinterpret_cast<const sockaddr_in*>(mask)->sin_addr, 4);
            u.prefix_length = PrefixLengthFromMask(u.netmask.data(), 4).value_or(32);
        } else {
            u.prefix_length = 32;
            u.netmask = {0xff, 0xff, 0xff, 0xff};
        }
    } else {
        const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(addr);
        std::memcpy(u.bytes.data(), &sin6->sin6_addr, 16);
        u.scope_id = sin6->sin6_scope_id;
        u.prefix_length = 128;
        if (mask && mask->sa_family == AF_INET6) {
            const auto* m6 = reinterpret_cast<const sockaddr_in6*>(mask);
            u.prefix_length = PrefixLengthFromMask(m6->sin6_addr.s6_addr, 16).value_or(128);
        }
    }
    return u;
}

}  // namespace

size_t UnicastAddress::size() const { return family == AF_INET ? 4 : 16; }

bool UnicastAddress::IsIpv6LinkLocal() const {
    return family == AF_INET6 && bytes[0] == 0xfe && (bytes[1] & 0xc0) == 0x80;
}

std::string UnicastAddress::ToString() const {
    char buf[INET6_ADDRSTRLEN] = {};
    if (family != AF_INET && family != AF_INET6) return {};
    if (!inet_ntop(family, bytes.data(), buf, sizeof buf)) return {};
    return buf;
}

bool Adapter::IsMulticast() const { return (flags & IFF_MULTICAST) != 0; }

std::optional<uint8_t> PrefixLengthFromMask(const uint8_t* mask, size_t len) {
    uint8_t bits = 0;
    size_t i = 0;
    for (; i < len && mask[i] == 0xff; ++i) bits += 8;
    if (i < len) {
        const uint8_t b = mask[i];
        // The remaining ones of this byte must be leading: b is ~(0xff >> n) for some n.
        uint8_t n = 0;
        while (n < 8 && (b & (0x80 >> n))) ++n;
        if (static_cast<uint8_t>(b << n) != 0) return std::nullopt;
        bits += n;
        for (++i; i < len; ++i) {
            if (mask[i] != 0) return std::nullopt;
        }
    }
    return bits;
}

uint32_t InterfaceTypeFromArphrd(uint32_t arphrd, bool wireless) {
    switch (arphrd) {
        case ARPHRD_ETHER:
            return wireless ? kIfTypeIeee80211 : kIfTypeEthernet;
        case ARPHRD_IEEE80211:
        case ARPHRD_IEEE80211_PRISM:
        case ARPHRD_IEEE80211_RADIOTAP:
            return kIfTypeIeee80211;
        case ARPHRD_LOOPBACK:
            return kIfTypeSoftwareLoopback;
        // Links without a link layer of their own: tun (ARPHRD_NONE), the IP-in-IP family,
        // GRE, and raw-IP links (WireGuard-like VPNs, cellular modems).
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPDDP:
        case ARPHRD_IPGRE:
        case kArphrdIp6Gre:
        case ARPHRD_RAWIP:
            return kIfTypeTunnel;
        case ARPHRD_PPP:
            return kIfTypePpp;
        case ARPHRD_IEEE1394:
            return kIfTypeIeee1394;
        case ARPHRD_INFINIBAND:
            return kIfTypeInfiniband;
        default:
            return kIfTypeOther;
    }
}

OperStatus OperStatusFrom(std::string_view operstate, uint32_t flags) {
    const bool up = (flags & IFF_UP) != 0;
    const bool running = (flags & IFF_RUNNING) != 0;
    if (operstate == "up") return OperStatus::Up;
    if (operstate == "down") return OperStatus::Down;
    if (operstate == "testing") return OperStatus::Testing;
    if (operstate == "dormant") return OperStatus::Dormant;
    if (operstate == "notpresent") return OperStatus::NotPresent;
    if (operstate == "lowerlayerdown") return OperStatus::LowerLayerDown;
    if (operstate == "unknown") {
        if (!up) return OperStatus::Down;
        return running ? OperStatus::Up : OperStatus::Unknown;
    }
    // No usable sysfs text: the kernel sets IFF_RUNNING exactly when the operational state is
    // up or unknown.
    if (!up) return OperStatus::Down;
    return running ? OperStatus::Up : OperStatus::LowerLayerDown;
}

std::optional<SysfsLink> ReadSysfsLink(const std::filesystem::path& root, std::string_view ifname) {
    if (!IsPlainIfName(ifname)) return std::nullopt;
    const std::filesystem::path dir = root / std::string(ifname);
    SysfsLink link;
    auto type = ReadFirstLine(dir / "type");
    if (!type) return std::nullopt;
    auto arphrd = ParseUnsigned<uint16_t>(*type, 10);
    if (!arphrd) return std::nullopt;
    link.arphrd = *arphrd;
    if (auto idx = ReadFirstLine(dir / "ifindex")) link.ifindex = ParseUnsigned<uint32_t>(*idx, 10).value_or(0);
    if (auto op = ReadFirstLine(dir / "operstate")) link.operstate = *op;
    if (auto fl = ReadFirstLine(dir / "flags")) link.flags = ParseUnsigned<uint32_t>(*fl, 16).value_or(0);
    std::error_code ec;
    link.wireless = std::filesystem::exists(dir / "wireless", ec);
    return link;
}

std::optional<uint32_t> InterfaceTypeOfIndex(uint32_t index, const std::filesystem::path& sysfs_root) {
    // A scan of the link directories rather than if_indextoname: no socket, and the answer
    // comes from the same tree as the type.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(sysfs_root, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        auto link = ReadSysfsLink(sysfs_root, name);
        if (link && link->ifindex == index) return InterfaceTypeFromArphrd(link->arphrd, link->wireless);
    }
    return std::nullopt;
}

std::vector<Adapter> AdaptersFromIfaddrs(const ifaddrs* list, const std::filesystem::path& sysfs_root,
                                         const NameToIndex& name_to_index) {
    std::vector<Adapter> adapters;
    std::map<std::string, size_t, std::less<>> by_name;

    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_name || by_name.count(ifa->ifa_name)) continue;
        const sockaddr_ll* sll = nullptr;
        Adapter a;
        a.name = ifa->ifa_name;
        if (ifa->ifa_addr && ifa->ifa_addr->sa_family == AF_PACKET) {
            sll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
            if (sll->sll_ifindex <= 0) continue;
            a.index = static_cast<uint32_t>(sll->sll_ifindex);
            a.arphrd = sll->sll_hatype;
        } else if (!ifa->ifa_addr) {
            // glibc gives a link without IFLA_ADDRESS no AF_PACKET entry, only this one.
            a.index = name_to_index ? name_to_index(a.name) : if_nametoindex(a.name.c_str());
            if (a.index == 0) continue;
        } else {
            continue;
        }
        a.flags = ifa->ifa_flags;

        auto sys = ReadSysfsLink(sysfs_root, a.name);
        if (sys && sys->ifindex != 0 && sys->ifindex != a.index) sys.reset();  // other namespace
        if (sys) {
            a.arphrd = sys->arphrd;
            a.if_type = InterfaceTypeFromArphrd(a.arphrd, sys->wireless);
        } else if (sll) {
            a.if_type = InterfaceTypeFromArphrd(a.arphrd, false);
        } else {
            // Neither hardware type nor sysfs: a point-to-point link without a hardware address
            // is a tunnel.
            a.if_type = (a.flags & IFF_POINTOPOINT) ? kIfTypeTunnel : kIfTypeOther;
        }
        a.oper_status = OperStatusFrom(sys ? std::string_view(sys->operstate) : std::string_view(), a.flags);

        if (sll && sll->sll_halen <= sizeof(sll->sll_addr)) {
            a.hardware_address.assign(sll->sll_addr, sll->sll_addr + sll->sll_halen);
        } else if (sll && sys) {
            // Longer than sockaddr_ll can hold (InfiniBand): take the sysfs text.
            if (auto text = ReadFirstLine(sysfs_root / a.name / "address")) {
                if (auto bytes = ParseHexColon(*text)) a.hardware_address = std::move(*bytes);
            }
        }
        if (a.hardware_address.size() > kMaxHardwareAddressLength) {
            a.hardware_address.resize(kMaxHardwareAddressLength);
        }
        by_name.emplace(a.name, adapters.size());
        adapters.push_back(std::move(a));
    }

    for (const ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || !ifa->ifa_name) continue;
        const int family = ifa->ifa_addr->sa_family;
        if (family != AF_INET && family != AF_INET6) continue;
        std::string_view name = ifa->ifa_name;
        // IPv4 entries carry the address label; a label "eth0:1" belongs to "eth0" (interface
        // names never contain ':').
        if (family == AF_INET) name = name.substr(0, name.find(':'));
        auto it = by_name.find(name);
        if (it == by_name.end()) continue;
        adapters[it->second].addresses.push_back(FromSockaddr(ifa->ifa_addr, ifa->ifa_netmask));
    }

    std::stable_sort(adapters.begin(), adapters.end(),
                     [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
    return adapters;
}

std::vector<Adapter> EnumerateAdapters(const std::filesystem::path& sysfs_root) {
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) {
        throw NetifError(errno, std::generic_category(), "getifaddrs");
    }
    std::unique_ptr<ifaddrs, void (*)(ifaddrs*)> list(raw, freeifaddrs);
    std::vector<Adapter> adapters = AdaptersFromIfaddrs(list.get(), sysfs_root);

    if (auto dump = rtnl::DumpAddresses()) {
        for (Adapter& a : adapters) {
            for (UnicastAddress& u : a.addresses) {
                for (const rtnl::AddrMessage& m : *dump) {
                    if (m.index == a.index && m.family == u.family && m.address_length == u.size() &&
                        std::memcmp(m.address.data(), u.bytes.data(), u.size()) == 0) {
                        if (m.has_cacheinfo) {
                            u.valid_lifetime_s = m.valid_lifetime_s;
                            u.preferred_lifetime_s = m.preferred_lifetime_s;
                        }
                        u.address_flags = m.flags;
                        break;
                    }
                }
            }
        }
    }
    return adapters;
}

std::vector<AdapterInfo> AdapterInfoList(const std::vector<Adapter>& adapters,
                                         const InterfaceSelection& selection) {
    std::vector<AdapterInfo> out;
    for (const Adapter& a : adapters) {
        if (a.IsLoopback() || a.hardware_address.size() != 6 || !selection.Selects(a.name)) continue;
        AdapterInfo info;
        info.index = a.index;
        info.name = a.name;
        std::copy(a.hardware_address.begin(), a.hardware_address.end(), info.mac.begin());
        info.ipv4 = "0.0.0.0";
        for (const UnicastAddress& u : a.addresses) {
            if (u.family == AF_INET) {
                info.ipv4 = u.ToString();
                break;
            }
        }
        out.push_back(std::move(info));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const AdapterInfo& x, const AdapterInfo& y) { return x.index < y.index; });
    return out;
}

std::vector<AdapterInfo> EnumerateAdapterInfo() {
    return AdapterInfoList(EnumerateAdapters(), CurrentInterfaceSelection());
}

std::optional<std::string> InterfaceName(uint32_t index) {
    char buf[IF_NAMESIZE] = {};
    if (index == 0 || !if_indextoname(index, buf)) return std::nullopt;
    return std::string(buf);
}

std::optional<uint32_t> InterfaceIndex(const std::string& name) {
    if (!IsPlainIfName(name)) return std::nullopt;
    const unsigned idx = if_nametoindex(name.c_str());
    if (idx == 0) return std::nullopt;
    return idx;
}

}  // namespace platform
