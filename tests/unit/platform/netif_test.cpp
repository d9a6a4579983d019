// Adapter enumeration over a fake sysfs tree and crafted getifaddrs() chains (no socket).
#include "platform/netif.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using platform::OperStatus;
using platform_test::TempDir;

// Content of one link's directory in the fake sysfs tree. The values are kept as text so that a
// row can also hold something unparsable.
struct FakeLink {
    // The defaults let a row give just the name and the type. The flags 0x1003 are up (0x1),
    // broadcast (0x2) and multicast (0x1000); running (0x40) is not among them.
    FakeLink(std::string n, std::string t, std::string op = "up", std::string fl = "0x1003",
             std::string idx = "", bool wl = false)
        : name(std::move(n)), type(std::move(t)), operstate(std::move(op)), flags(std::move(fl)),
          ifindex(std::move(idx)), wireless(wl) {}
    std::string name;
    std::string type;  // content of the type file
    std::string operstate;
    std::string flags;
    std::string ifindex;  // empty: no ifindex file
    bool wireless;
};

// Writes one directory per link with one small file per attribute, each ending in a newline as in
// the real sysfs. An empty value therefore gives a file with a lone newline, not an empty one.
void AddLink(const TempDir& dir, const FakeLink& l) {
    dir.Write(l.name + "/type", l.type + "\n");
    dir.Write(l.name + "/operstate", l.operstate + "\n");
    dir.Write(l.name + "/flags", l.flags + "\n");
    if (!l.ifindex.empty()) dir.Write(l.name + "/ifindex", l.ifindex + "\n");
    // The directory stays empty, since its presence alone marks the link as wireless.
    if (l.wireless) std::filesystem::create_directories(dir.path() / l.name / "wireless");
}

struct TypeCase {
    const char* what;
    FakeLink link;
    std::optional<uint32_t> if_type;  // nullopt: the link is unreadable
};

class SysfsTypeTest : public ::testing::TestWithParam<TypeCase> {};

// Runs both steps in a row: the link is read from the tree, then its hardware type and wireless
// flag are mapped to an interface type.
TEST_P(SysfsTypeTest, MapsHardwareTypeToInterfaceType) {
    const TypeCase& c = GetParam();
    TempDir sys;
    AddLink(sys, c.link);
    auto link = platform::ReadSysfsLink(sys.path(), c.link.name);
    // For unreadable links the test ends here, as there is no link to map.
    if (!c.if_type) {
        EXPECT_FALSE(link.has_value());
        return;
    }
    ASSERT_TRUE(link.has_value());
    EXPECT_EQ(platform::InterfaceTypeFromArphrd(link->arphrd, link->wireless), *c.if_type);
}

// The type texts are the kernel's ARPHRD numbers in decimal. Type 1 counts as Ethernet unless the
// wireless directory exists, while 803 means 802.11 without it. A number with no mapping of its
// own, such as 280, becomes "other"; text that is not entirely a number makes the whole link
// unreadable.
INSTANTIATE_TEST_SUITE_P(
    Table, SysfsTypeTest,
    ::testing::Values(
        TypeCase{"ethernet", {"eth0", "1"}, platform::kIfTypeEthernet},
        TypeCase{"ethernet with wireless dir", {"wlan0", "1", "up", "0x1003", "", true}, platform::kIfTypeIeee80211},
        TypeCase{"802.11 monitor (radiotap)", {"mon0", "803"}, platform::kIfTypeIeee80211},
        TypeCase{"loopback", {"lo", "772", "unknown", "0x9"}, platform::kIfTypeSoftwareLoopback},
        TypeCase{"tun (ARPHRD_NONE)", {"tun0", "65534", "unknown", "0x1091"}, platform::kIfTypeTunnel},
        TypeCase{"ipip (ARPHRD_TUNNEL)", {"tunl0", "768"}, platform::kIfTypeTunnel},
        TypeCase{"ip6tnl (ARPHRD_TUNNEL6)", {"ip6tnl0", "769"}, platform::kIfTypeTunnel},
        TypeCase{"sit", {"sit0", "776"}, platform::kIfTypeTunnel},
        TypeCase{"gre (ARPHRD_IPGRE)", {"gre0", "778"}, platform::kIfTypeTunnel},
        TypeCase{"ip6gre", {"ip6gre0", "823"}, platform::kIfTypeTunnel},
        TypeCase{"raw IP (wwan, wireguard-like)", {"wwan0", "519"}, platform::kIfTypeTunnel},
        TypeCase{"ppp", {"ppp0", "512"}, platform::kIfTypePpp},
        TypeCase{"infiniband", {"ib0", "32"}, platform::kIfTypeInfiniband},
        TypeCase{"CAN is other", {"can0", "280"}, platform::kIfTypeOther},
        TypeCase{"type text not a number", {"bad0", "ether"}, std::nullopt},
        TypeCase{"type text with trailing junk", {"bad1", "1x"}, std::nullopt},
        TypeCase{"empty type file", {"bad2", ""}, std::nullopt}),
    [](const auto& info) {
        // Test names may hold just letters, digits and underscores, so the label is rewritten:
        // "tun (ARPHRD_NONE)" becomes "tun__ARPHRD_NONE_". Labels must stay distinct after this,
        // because duplicate names are refused by gtest.
        std::string n = info.param.what;
        for (char& ch : n) {
            // The cast matters because isalnum() is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

TEST(SysfsLink, ReadsIndexOperstateFlagsAndRejectsUnsafeNames) {
    TempDir sys;
    AddLink(sys, {"v0", "1", "lowerlayerdown", "0x1003", "12"});
    auto link = platform::ReadSysfsLink(sys.path(), "v0");
    ASSERT_TRUE(link);
    EXPECT_EQ(link->ifindex, 12u);
    EXPECT_EQ(link->operstate, "lowerlayerdown");
    // The file holds hexadecimal text with a 0x prefix, unlike the decimal type and ifindex.
    EXPECT_EQ(link->flags, 0x1003u);
    EXPECT_FALSE(link->wireless);

    EXPECT_FALSE(platform::ReadSysfsLink(sys.path(), "missing"));
    // A name that walks out of the tree is never looked up.
    sys.Write("outside/type", "1\n");
    // Seen from v0 this path leads to the type file just written, so a lookup would succeed. An
    // empty result can therefore come from the check of the name alone.
    EXPECT_FALSE(platform::ReadSysfsLink(sys.path() / "v0", "../outside"));
    EXPECT_FALSE(platform::ReadSysfsLink(sys.path(), ".."));
    EXPECT_FALSE(platform::ReadSysfsLink(sys.path(), ""));
}

// The index is not part of any directory name, so the tree has to be searched through the ifindex
// files.
TEST(SysfsLink, InterfaceTypeOfIndexScansForTheIndex) {
    TempDir sys;
    AddLink(sys, {"eth0", "1", "up", "0x1003", "2"});
    AddLink(sys, {"wl0", "1", "up", "0x1003", "3", true});
    // A link without an ifindex file must neither match nor end the search.
    AddLink(sys, {"noindex", "772"});
    EXPECT_EQ(platform::InterfaceTypeOfIndex(2, sys.path()), platform::kIfTypeEthernet);
    EXPECT_EQ(platform::InterfaceTypeOfIndex(3, sys.path()), platform::kIfTypeIeee80211);
    EXPECT_FALSE(platform::InterfaceTypeOfIndex(9, sys.path()));
    // A missing tree gives an empty result, the same as an unknown index.
    EXPECT_FALSE(platform::InterfaceTypeOfIndex(2, sys.path() / "absent"));
}

struct OperCase {
    const char* operstate;
    uint32_t flags;
    OperStatus expected;
};

// Pairs the operstate text with the interface flags, since neither settles the status in every
// case.
class OperStatusTest : public ::testing::TestWithParam<OperCase> {};

TEST_P(OperStatusTest, Maps) {
    const OperCase& c = GetParam();
    EXPECT_EQ(platform::OperStatusFrom(c.operstate, c.flags), c.expected)
        << "operstate '" << c.operstate << "' flags " << std::hex << c.flags;
}

// A text that names a definite state wins over the flags. With "unknown", empty or unrecognized
// text the flags are consulted. Up without running is where two of these differ: "unknown" stays
// Unknown, while empty text gives LowerLayerDown. Without IFF_UP the answer is Down for both, even
// if IFF_RUNNING is set.
INSTANTIATE_TEST_SUITE_P(
    Table, OperStatusTest,
    ::testing::Values(OperCase{"up", IFF_UP | IFF_RUNNING, OperStatus::Up},
                      OperCase{"down", IFF_UP, OperStatus::Down},
                      OperCase{"lowerlayerdown", IFF_UP, OperStatus::LowerLayerDown},
                      OperCase{"dormant", IFF_UP, OperStatus::Dormant},
                      OperCase{"testing", IFF_UP, OperStatus::Testing},
                      OperCase{"notpresent", 0, OperStatus::NotPresent},
                      // loopback, dummy and tun report "unknown": up when running
                      OperCase{"unknown", IFF_UP | IFF_RUNNING, OperStatus::Up},
                      OperCase{"unknown", IFF_UP, OperStatus::Unknown},
                      OperCase{"unknown", 0, OperStatus::Down},
                      // no sysfs text: the flags decide
                      OperCase{"", IFF_UP | IFF_RUNNING, OperStatus::Up},
                      OperCase{"", IFF_UP, OperStatus::LowerLayerDown},
                      OperCase{"", IFF_RUNNING, OperStatus::Down},
                      OperCase{"garbage", IFF_UP | IFF_RUNNING, OperStatus::Up}));

struct MaskCase {
    std::vector<uint8_t> mask;
    // nullopt marks a mask with a one after a zero. A prefix of 0 is a valid result and not an
    // error.
    std::optional<uint8_t> prefix;
};

class PrefixLengthTest : public ::testing::TestWithParam<MaskCase> {};

TEST_P(PrefixLengthTest, CountsContiguousOnes) {
    const MaskCase& c = GetParam();
    // The length is passed along, so the same function serves 4-byte and 16-byte masks.
    EXPECT_EQ(platform::PrefixLengthFromMask(c.mask.data(), c.mask.size()), c.prefix);
}

// Ones are counted from the front: 255, 255, 240 gives 8 + 8 + 4 = 20. After the first zero bit no
// further one may follow, be it in a later byte (255, 0, 255) or in the same one (253).
INSTANTIATE_TEST_SUITE_P(
    Table, PrefixLengthTest,
    ::testing::Values(MaskCase{{255, 255, 255, 0}, 24}, MaskCase{{255, 255, 255, 254}, 31},
                      MaskCase{{255, 255, 255, 255}, 32}, MaskCase{{0, 0, 0, 0}, 0},
                      MaskCase{{255, 255, 240, 0}, 20},
                      MaskCase{{255, 0, 255, 0}, std::nullopt},    // hole
                      MaskCase{{255, 255, 253, 0}, std::nullopt},  // 11111101
                      MaskCase{{255, 255, 255, 255, 255, 255, 255, 255, 0, 0, 0, 0, 0, 0, 0, 0}, 64}));

// Builds a getifaddrs()-shaped chain; the nodes and their addresses live as long as it.
class IfaddrsChain {
public:
    // AF_PACKET entry; sll_addr holds at most 8 bytes, longer hardware addresses only set halen.
    void Link(const std::string& name, int index, uint16_t hatype, std::vector<uint8_t> hw, unsigned flags) {
        Storage& s = Add(name, flags);
        // sockaddr_storage is large and aligned enough for each address family, so one buffer per
        // node serves all the entry kinds.
        auto* sll = reinterpret_cast<sockaddr_ll*>(&s.addr);
        sll->sll_family = AF_PACKET;
        sll->sll_ifindex = index;
        sll->sll_hatype = hatype;
        sll->sll_halen = static_cast<unsigned char>(hw.size());
        // The copy is capped at the size of the field, whereas sll_halen keeps the full length: 20
        // bytes passed in give a length of 20 with 8 bytes present.
        std::memcpy(sll->sll_addr, hw.data(), std::min(hw.size(), sizeof sll->sll_addr));
    }
    // Address entries carry no flags here, so an adapter's flags have to come from its link entry.
    void V4(const std::string& label, const char* addr, const char* mask) {
        Storage& s = Add(label, 0);
        auto* a = reinterpret_cast<sockaddr_in*>(&s.addr);
        a->sin_family = AF_INET;
        inet_pton(AF_INET, addr, &a->sin_addr);
        auto* m = reinterpret_cast<sockaddr_in*>(&s.mask);
        m->sin_family = AF_INET;
        inet_pton(AF_INET, mask, &m->sin_addr);
        // Add() leaves the netmask null, which is right for link entries; address entries have to
        // set it themselves.
        s.node.ifa_netmask = reinterpret_cast<sockaddr*>(&s.mask);
    }
    // The scope is a separate argument because inet_pton() does not accept a "%zone" suffix in the
    // text.
    void V6(const std::string& name, const char* addr, const char* mask, uint32_t scope) {
        Storage& s = Add(name, 0);
        auto* a = reinterpret_cast<sockaddr_in6*>(&s.addr);
        a->sin6_family = AF_INET6;
        inet_pton(AF_INET6, addr, &a->sin6_addr);
        a->sin6_scope_id = scope;
        auto* m = reinterpret_cast<sockaddr_in6*>(&s.mask);
        m->sin6_family = AF_INET6;
        inet_pton(AF_INET6, mask, &m->sin6_addr);
        s.node.ifa_netmask = reinterpret_cast<sockaddr*>(&s.mask);
    }
    // What glibc gives a link without a hardware address (tun): no address at all.
    void LinkWithoutAddress(const std::string& name, unsigned flags) { Add(name, flags).node.ifa_addr = nullptr; }

    // Null for an empty chain, the way an empty list is represented. The pointer is valid as long
    // as the chain object lives, and entries added later show up behind the same head.
    const ifaddrs* head() const { return _nodes.empty() ? nullptr : &_nodes.front().node; }

private:
    // The node points into the other members of the same object, so a Storage must not be copied
    // or moved once Add() has filled it.
    struct Storage {
        ifaddrs node{};
        std::string name;
        sockaddr_storage addr{};
        sockaddr_storage mask{};
    };
    Storage& Add(const std::string& name, unsigned flags) {
        Storage& s = _nodes.emplace_back();
        s.name = name;
        // Points into this object's own string, not at the caller's argument, which may be a
        // temporary.
        s.node.ifa_name = s.name.data();
        s.node.ifa_flags = flags;
        s.node.ifa_addr = reinterpret_cast<sockaddr*>(&s.addr);
        // The new node is already counted here, so its predecessor sits at size - 2. The
        // value-initialized ifa_next of the last node ends the chain.
        if (_nodes.size() > 1) _nodes[_nodes.size() - 2].node.ifa_next = &s.node;
        return s;
    }
    // Appending to a deque leaves references to its elements valid. With a vector, growth would
    // move the nodes and break the pointers between them.
    std::deque<Storage> _nodes;  // stable addresses
};

constexpr unsigned kUpRunning = IFF_UP | IFF_RUNNING;

// One chain holds the ordinary entries along with the awkward ones, and the checks then go through
// the resulting adapters one by one.
TEST(AdaptersFromIfaddrs, GroupsAddressesPerAdapterInIndexOrder) {
    TempDir sys;
    // These indexes agree with those in the chain. That is a precondition for the sysfs data to be
    // used, as the next test shows.
    AddLink(sys, {"v1", "1", "up", "0x1003", "5"});
    AddLink(sys, {"lo", "772", "unknown", "0x9", "1"});
    AddLink(sys, {"wl0", "1", "dormant", "0x1003", "3", true});
    AddLink(sys, {"t0", "65534", "unknown", "0x1091", "4"});

    IfaddrsChain chain;
    // Links are added with indexes 5, 1, 3 and 4, so the ascending order checked below cannot come
    // from the order of the chain.
    chain.Link("v1", 5, 1, {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}, kUpRunning | IFF_MULTICAST | IFF_BROADCAST);
    chain.Link("lo", 1, 772, {0, 0, 0, 0, 0, 0}, kUpRunning | IFF_LOOPBACK);
    chain.Link("wl0", 3, 1, {0x02, 0, 0, 0, 0, 3}, IFF_UP | IFF_MULTICAST);
    chain.LinkWithoutAddress("t0", kUpRunning | IFF_POINTOPOINT);
    chain.LinkWithoutAddress("gone0", kUpRunning);  // vanished before its index was asked for
    chain.LinkWithoutAddress("v1", 0);              // a second link entry of a known name
    chain.V4("v1", "198.18.0.1", "255.255.255.0");
    chain.V4("v1:alias", "198.18.0.2", "255.255.0.0");  // an IPv4 label belongs to its interface
    chain.V6("v1", "fe80::1", "ffff:ffff:ffff:ffff::", 5);
    chain.V6("v1", "2001:db8::1", "ffff:ffff:ffff:ff00::", 0);
    chain.V4("ghost", "198.18.9.9", "255.255.255.0");  // no AF_PACKET entry: dropped
    chain.V4("lo", "127.0.0.1", "255.0.0.0");

    // The function supplies an index for link entries that carry no address and so no index. Its 0
    // means "no such interface", which is why gone0 does not become an adapter.
    const auto adapters = platform::AdaptersFromIfaddrs(
        chain.head(), sys.path(), [](const std::string& name) { return name == "t0" ? 4u : 0u; });
    // Four remain: lo, wl0, t0 and v1. gone0 has no index, ghost has no link entry, and the second
    // v1 entry joins the first. ASSERT is needed because the elements are accessed next.
    ASSERT_EQ(adapters.size(), 4u);
    EXPECT_EQ(adapters[0].name, "lo");
    EXPECT_EQ(adapters[1].name, "wl0");
    EXPECT_EQ(adapters[2].name, "t0");
    EXPECT_EQ(adapters[3].name, "v1");

    const platform::Adapter& v1 = adapters[3];
    EXPECT_EQ(v1.index, 5u);
    EXPECT_EQ(v1.if_type, platform::kIfTypeEthernet);
    EXPECT_EQ(v1.oper_status, OperStatus::Up);
    EXPECT_TRUE(v1.IsMulticast());
    // The second v1 link entry has flags 0, and it must not overwrite those of the first.
    EXPECT_EQ(v1.flags & IFF_UP, static_cast<unsigned>(IFF_UP));
    EXPECT_EQ(v1.hardware_address, (std::vector<uint8_t>{0x02, 0x11, 0x22, 0x33, 0x44, 0x55}));
    // Two IPv4 and two IPv6 addresses, in chain order, with the one labelled v1:alias among them.
    ASSERT_EQ(v1.addresses.size(), 4u);
    EXPECT_EQ(v1.addresses[0].family, AF_INET);
    EXPECT_EQ(v1.addresses[0].ToString(), "198.18.0.1");
    EXPECT_EQ(v1.addresses[0].prefix_length, 24);
    EXPECT_EQ(v1.addresses[0].netmask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
    EXPECT_EQ(v1.addresses[1].ToString(), "198.18.0.2");
    EXPECT_EQ(v1.addresses[1].prefix_length, 16);
    EXPECT_EQ(v1.addresses[2].family, AF_INET6);
    EXPECT_EQ(v1.addresses[2].ToString(), "fe80::1");
    EXPECT_EQ(v1.addresses[2].prefix_length, 64);
    EXPECT_EQ(v1.addresses[2].scope_id, 5u);
    EXPECT_TRUE(v1.addresses[2].IsIpv6LinkLocal());
    // Three full groups make 48 ones and ff00 adds 8.
    EXPECT_EQ(v1.addresses[3].prefix_length, 56);
    EXPECT_FALSE(v1.addresses[3].IsIpv6LinkLocal());
    // The chain has no lifetimes to offer, so the address counts as valid forever.
    EXPECT_EQ(v1.addresses[3].valid_lifetime_s, platform::kInfiniteLifetime);

    EXPECT_EQ(adapters[0].if_type, platform::kIfTypeSoftwareLoopback);
    EXPECT_EQ(adapters[0].oper_status, OperStatus::Up);  // "unknown" and running
    EXPECT_TRUE(adapters[0].IsLoopback());
    // The packet entry says plain Ethernet (1); the wireless directory in sysfs turns it into
    // 802.11.
    EXPECT_EQ(adapters[1].if_type, platform::kIfTypeIeee80211);
    // The sysfs text decides here: by its flags alone, up but not running, this would be
    // LowerLayerDown.
    EXPECT_EQ(adapters[1].oper_status, OperStatus::Dormant);
    EXPECT_EQ(adapters[2].index, 4u);
    EXPECT_EQ(adapters[2].if_type, platform::kIfTypeTunnel);
    EXPECT_EQ(adapters[2].oper_status, OperStatus::Up);
    EXPECT_TRUE(adapters[2].hardware_address.empty());
    // t0 was added without IFF_MULTICAST.
    EXPECT_FALSE(adapters[2].IsMulticast());
}

TEST(AdaptersFromIfaddrs, IgnoresSysfsOfAnotherNamespace) {
    // /sys mounted in another network namespace shows a link of the same name with another
    // index: its type, wireless flag and operstate must not be used.
    TempDir sys;
    // Each value would be visible if used: type 772 would give loopback and "down" would give
    // Down. The index 9 here against 2 in the chain is what tells the two links apart.
    AddLink(sys, {"eth0", "772", "down", "0x1002", "9", true});
    IfaddrsChain chain;
    chain.Link("eth0", 2, 1, {2, 0, 0, 0, 0, 1}, kUpRunning);
    const auto adapters = platform::AdaptersFromIfaddrs(chain.head(), sys.path());
    ASSERT_EQ(adapters.size(), 1u);
    EXPECT_EQ(adapters[0].if_type, platform::kIfTypeEthernet);
    EXPECT_EQ(adapters[0].oper_status, OperStatus::Up);

    // Without any sysfs the packet entry's hardware type and the flags still give an answer.
    chain.LinkWithoutAddress("tun9", kUpRunning | IFF_POINTOPOINT);
    // Neither point-to-point nor running, in contrast to tun9, and without a hardware address, so
    // there is little left to derive a type from.
    chain.LinkWithoutAddress("x9", IFF_UP);
    // eth0 is still in the chain, so three adapters are expected. The indexes 10 and 11 place tun9
    // and x9 behind eth0, which has 2.
    const auto bare = platform::AdaptersFromIfaddrs(chain.head(), sys.path() / "none", [](const std::string& n) {
        return n == "tun9" ? 10u : 11u;
    });
    ASSERT_EQ(bare.size(), 3u);
    EXPECT_EQ(bare[0].if_type, platform::kIfTypeEthernet);
    EXPECT_EQ(bare[0].oper_status, OperStatus::Up);
    EXPECT_EQ(bare[1].if_type, platform::kIfTypeTunnel);  // point-to-point, no hardware address
    EXPECT_EQ(bare[2].if_type, platform::kIfTypeOther);
    // Without operstate text, up but not running reads as LowerLayerDown, as in the status table.
    EXPECT_EQ(bare[2].oper_status, OperStatus::LowerLayerDown);
}

// A 20-byte InfiniBand address does not fit into the packet entry, so the complete one has to be
// read from the address file.
TEST(AdaptersFromIfaddrs, LongHardwareAddressComesFromSysfs) {
    TempDir sys;
    AddLink(sys, {"ib0", "32", "up", "0x1003", "7"});
    const std::string ib = "80:00:02:08:fe:80:00:00:00:00:00:00:00:02:c9:03:00:0a:0b:0c";
    sys.Write("ib0/address", ib + "\n");
    AddLink(sys, {"ib1", "32", "up", "0x1003", "8"});
    sys.Write("ib1/address", "80:00:zz\n");  // unparsable: no hardware address
    IfaddrsChain chain;
    // The filler 0xee occurs nowhere in the sysfs text, so bytes taken from the packet entry by
    // mistake would stand out.
    chain.Link("ib0", 7, 32, std::vector<uint8_t>(20, 0xee), kUpRunning);
    chain.Link("ib1", 8, 32, std::vector<uint8_t>(20, 0xee), kUpRunning);
    const auto adapters = platform::AdaptersFromIfaddrs(chain.head(), sys.path());
    ASSERT_EQ(adapters.size(), 2u);
    ASSERT_EQ(adapters[0].hardware_address.size(), 20u);
    EXPECT_EQ(adapters[0].hardware_address[0], 0x80);
    // The last byte lies beyond the 8 that the packet entry can hold, so it proves that the whole
    // address was read.
    EXPECT_EQ(adapters[0].hardware_address[19], 0x0c);
    // When the file cannot be parsed the address stays empty; the partial bytes of the packet
    // entry are no substitute.
    EXPECT_TRUE(adapters[1].hardware_address.empty());
}

// Fills in just the fields these rows vary; addresses are assigned afterwards through in.back().
platform::Adapter MakeAdapter(uint32_t index, const std::string& name, uint32_t type,
                              std::vector<uint8_t> hw) {
    platform::Adapter a;
    a.index = index;
    a.name = name;
    a.if_type = type;
    a.hardware_address = std::move(hw);
    return a;
}

// inet_pton() writes 4 bytes for IPv4 and 16 for IPv6 to the start of the buffer. The other
// fields, such as the prefix length, keep their defaults.
platform::UnicastAddress Addr(int family, const char* text) {
    platform::UnicastAddress u;
    u.family = family;
    inet_pton(family, text, u.bytes.data());
    return u;
}

// Each input stands for one rule, and the adapters are deliberately not in index order.
TEST(AdapterInfoList, NonLoopbackSixByteAdaptersWithFirstIpv4) {
    std::vector<platform::Adapter> in;
    in.push_back(MakeAdapter(4, "eth1", platform::kIfTypeEthernet, {0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
    in.back().addresses = {Addr(AF_INET6, "fe80::2"), Addr(AF_INET, "10.0.0.5"), Addr(AF_INET, "10.0.0.6")};
    in.push_back(MakeAdapter(1, "lo", platform::kIfTypeSoftwareLoopback, {0, 0, 0, 0, 0, 0}));
    in.back().addresses = {Addr(AF_INET, "127.0.0.1")};
    in.push_back(MakeAdapter(2, "eth0", platform::kIfTypeEthernet, {2, 0, 0, 0, 0, 2}));
    // With no IPv4 address the adapter is still listed, and its ipv4 text becomes 0.0.0.0.
    in.back().addresses = {Addr(AF_INET6, "fe80::1")};
    in.push_back(MakeAdapter(3, "tun0", platform::kIfTypeTunnel, {}));
    in.back().addresses = {Addr(AF_INET, "10.8.0.1")};
    in.push_back(MakeAdapter(5, "ib0", platform::kIfTypeInfiniband, std::vector<uint8_t>(20, 1)));

    const auto list = platform::AdapterInfoList(in);
    // Two of five remain. lo goes because it is loopback, although its address has six bytes; tun0
    // has no hardware address and ib0 has one of 20 bytes.
    ASSERT_EQ(list.size(), 2u);
    // eth0 (index 2) was added after eth1 (index 4) but comes first, so the list is ordered by
    // index.
    EXPECT_EQ(list[0].name, "eth0");
    EXPECT_EQ(list[0].ipv4, "0.0.0.0");
    EXPECT_EQ(list[0].mac, (std::array<uint8_t, 6>{2, 0, 0, 0, 0, 2}));
    EXPECT_EQ(list[1].name, "eth1");
    EXPECT_EQ(list[1].index, 4u);
    EXPECT_EQ(list[1].ipv4, "10.0.0.5");
    EXPECT_EQ(list[1].mac, (std::array<uint8_t, 6>{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}));
}

}  // namespace
