/*
 * Runs the interface manager and its helper functions against a FakeMachine, whose adapters, host
 * name and failing socket family each test sets. Data flows from machine.adapters through the
 * usability filter into an address list, and from there into host records, sockets and change
 * events. A test edits the machine and calls HandleInterfaceChange to make the manager notice;
 * InitAddrs is enough for the address, mask and host record queries. The task scheduler and the
 * current interface selection are shared by the whole process, so the tests that touch them drain
 * or reset them.
 */
#include "engine/net/interfacemgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "diag/clog.h"
#include "engine/sched/taskscheduler.h"
#include "net_fixture.h"
#include "platform/event_trace.h"
#include "platform/netlink_monitor.h"
#include "support/fakeclock.h"

using namespace tmdns;
using namespace nettest;
using ::testing::ElementsAre;

namespace {

// Formats the mask according to the family stored in _mask itself, not the family of the address.
// Any family other than AF_INET is read as IPv6, so the mask must have been filled in. The buffer
// has the IPv6 length, which is enough for both forms.
std::string MaskText(const SockAddress& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (a._mask.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in&>(a._mask).sin_addr, buf, sizeof buf);
    } else {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(a._mask).sin6_addr, buf, sizeof buf);
    }
    return buf;
}

std::vector<std::string> TraceTexts(const platform::TraceCapture& capture, uint8_t level) {
    std::vector<std::string> texts;
    for (const auto& e : capture.Events()) {
        // An exact match, not a threshold: lines of other levels in the capture are left out, and
        // the rest keep their order.
        if (e.level == level) texts.push_back(e.text);
    }
    return texts;
}

// Turns each callback into one line of text, so that a test can compare a whole sequence of
// events, including its order, in a single assertion.
struct Recorder : InterfaceChangeEvent {
    std::vector<std::string> events;
    static std::string Text(const char* what, uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
        // For example, interface 2 with AF_INET and the Interface scope gives "added 2 v4
        // interface". Every family other than AF_INET is printed as v6.
        return std::string(what) + " " + std::to_string(ifindex) + (family == AF_INET ? " v4 " : " v6 ") +
               ScopeText(scope);
    }
    void OnInterfaceAddressAdded(uint32_t ifindex, uint16_t family, AddressChangeScope scope) override {
        events.push_back(Text("added", ifindex, family, scope));
    }
    void OnInterfaceAddressRemoved(uint32_t ifindex, uint16_t family, AddressChangeScope scope) override {
        events.push_back(Text("removed", ifindex, family, scope));
    }
};

}  // namespace

TEST(UsableAdapter, FilterTable) {
    struct Case {
        const char* name;
        uint32_t type;
        platform::OperStatus oper;
        uint32_t flags;
        bool usable;
    };
    // The flags of an adapter that passes. The rejected rows keep them and spoil the type or the
    // state instead, apart from the loopback row, which adds a flag, and the last row, which lacks
    // IFF_MULTICAST.
    const uint32_t ok = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    const Case cases[] = {
        {"ethernet up", platform::kIfTypeEthernet, platform::OperStatus::Up, ok, true},
        {"wireless up", platform::kIfTypeIeee80211, platform::OperStatus::Up, ok, true},
        {"tunnel", platform::kIfTypeTunnel, platform::OperStatus::Up, ok, false},
        {"software loopback", platform::kIfTypeSoftwareLoopback, platform::OperStatus::Up, ok | IFF_LOOPBACK, false},
        {"down", platform::kIfTypeEthernet, platform::OperStatus::Down, ok, false},
        {"lower layer down", platform::kIfTypeEthernet, platform::OperStatus::LowerLayerDown, ok, false},
        {"no multicast", platform::kIfTypeEthernet, platform::OperStatus::Up, IFF_UP | IFF_RUNNING, false},
    };
    for (const auto& c : cases) {
        // The adapter has no addresses, so the verdict rests on type, state and flags alone.
        auto a = Adapter(2, "eth0", {});
        a.if_type = c.type;
        a.oper_status = c.oper;
        a.flags = c.flags;
        EXPECT_EQ(IsUsableAdapter(a), c.usable) << c.name;
    }
}

TEST(Ipv6Mask, FromPrefixLength) {
    struct Case {
        uint8_t length;
        const char* mask;
    };
    // A length of n sets the first n bits. For 10 these are the whole first byte (ff) and the top
    // two bits of the second (c0), hence "ffc0::"; for 1 only the top bit is set, hence "8000::".
    const Case cases[] = {
        {64, "ffff:ffff:ffff:ffff::"},
        {10, "ffc0::"},
        {1, "8000::"},
        {128, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},
        {0, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},    // unknown length counts as 128
        {200, "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"},  // out of range
    };
    for (const auto& c : cases) {
        const auto mask = Ipv6MaskFromPrefixLength(c.length);
        char buf[INET6_ADDRSTRLEN];
        inet_ntop(AF_INET6, mask.data(), buf, sizeof buf);
        // The cast makes the failure message show a number, since a uint8_t would be streamed as a
        // character.
        EXPECT_STREQ(buf, c.mask) << int(c.length);
    }
}

TEST(SockAddressesFromAdapters, UsableAddressesWithTheirFields) {
    // A fixed time keeps the result independent of the day the test runs.
    const auto now = boost::posix_time::ptime(boost::gregorian::date(2024, 1, 1));
    const std::vector<platform::Adapter> adapters = {
        Adapter(1, "lo", {V4("127.0.0.1", 8)}, platform::kIfTypeSoftwareLoopback),
        Adapter(2, "eth0",
                {V4("198.18.0.2", 24, 3600), V6("2001:db8::2", 64), V6("fe80::2", 64), V4("198.18.0.9", 16)}),
        Adapter(3, "tun0", {V4("10.8.0.1", 24)}, platform::kIfTypeTunnel),
        Adapter(4, "wlan0", {V6("fe80::4", 0)}, platform::kIfTypeIeee80211),
    };
    const auto list = SockAddressesFromAdapters(adapters, now);
    struct Expect {
        uint32_t ifindex;
        const char* address;
        const char* mask;
        bool dhcp;
        bool womp;
    };
    // The link-local address of wlan0 has prefix length 0, which counts as 128, so its mask is all
    // ones. _womp is expected on the Ethernet adapter and not on the wireless one.
    const Expect expected[] = {
        {2, "198.18.0.2", "255.255.255.0", true, true},
        {2, "fe80::2", "ffff:ffff:ffff:ffff::", false, true},  // the global IPv6 address is not used
        {2, "198.18.0.9", "255.255.0.0", false, true},
        {4, "fe80::4", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", false, false},
    };
    // Must stop the test on a mismatch, because the loop below indexes expected by the length of
    // list.
    ASSERT_EQ(list.size(), std::size(expected));
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(expected[i].address);
        const auto& a = *list[i];
        EXPECT_EQ(a._ifindex, expected[i].ifindex);
        EXPECT_EQ(a.ToString(), expected[i].address);
        EXPECT_EQ(MaskText(a), expected[i].mask);
        EXPECT_EQ(a._dhcp, expected[i].dhcp);
        EXPECT_EQ(a._womp, expected[i].womp);
        EXPECT_EQ(a.Port(), 0);
        EXPECT_EQ(a._physaddrLength, 6u);
        // The last byte of the physical address is expected to equal the interface index, which
        // shows that each entry took the address of its own adapter.
        EXPECT_EQ(a._physaddr[5], expected[i].ifindex);
        // Up, and bit 4 of both type 6 and type 71 is clear.
        EXPECT_EQ(a._flags, kIfFlagUp | kIfFlagTypeBit4Clear);
        if (a.IsV6()) {
            EXPECT_EQ(a.ScopeId(), expected[i].ifindex);  // link-local needs its scope
        }
    }
    EXPECT_EQ(list[0]->_name, "eth0");
}

TEST(SockAddressesFromAdapters, OverlongPhysicalAddressFails) {
    auto a = Adapter(2, "ib0", {V4("198.18.0.2", 24)});
    // 32 bytes are more than an entry can hold. The whole call fails with an error; the address is
    // not cut and the adapter is not silently skipped.
    a.hardware_address.assign(32, 0xAB);
    try {
        SockAddressesFromAdapters({a}, boost::posix_time::ptime());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "physical address too large");
    }
}

TEST(InterfaceSelection, GovernsTheSocketsAndTheHostRecords) {
    // A host that runs containers: docker0 with its address, a container's veth in it.
    struct Case {
        const char* variable;  // MDNSDOVEX_INTERFACES; null: unset
        std::vector<uint32_t> interfaces;
        bool refused;
    };
    // With the variable unset only eth0 is used, and neither docker0 nor the veth. "!eth0" takes
    // eth0 away from that default, so nothing is left; docker0 comes in only when it is named.
    const Case cases[] = {
        {nullptr, {2}, false},
        {"eth0,docker0", {2, 3}, false},
        {"!eth0", {}, false},
        {"eth0,,docker0", {2}, true},  // refused: the default, and a level-1 line
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.variable ? c.variable : "(unset)");
        FakeMachine machine;
        machine.adapters = {Adapter(2, "eth0", {V4("198.18.0.2", 24), V6("fe80::2", 64)}),
                            Adapter(3, "docker0", {V4("172.17.0.1", 16)}),
                            Adapter(4, "veth3a1f", {V6("fe80::4", 64)})};
        auto env = machine.Environment();
        // Stands in for reading the environment variable. A parse error is stored in the reading,
        // not thrown, so it is the manager that has to report it and fall back to the default.
        env.interfaceSelection = [&] {
            platform::InterfaceSelectionReading reading;
            if (c.variable) {
                reading.value = c.variable;
                try {
                    reading.selection = platform::InterfaceSelection::Parse(c.variable);
                } catch (const platform::InterfaceSelectionError& e) {
                    reading.error = e.what();
                }
            }
            return reading;
        };
        // Built directly and not through machine.Manager(), because the environment was changed
        // above.
        auto mgr = std::make_shared<InterfaceMgr>(env);
        // Opened before InitAddrs so that the refusal is caught whenever the selection is first
        // read. Both calls below run under the capture, yet the refused case expects exactly one
        // line.
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 1);
        mgr->InitAddrs();
        mgr->HandleInterfaceChange();
        EXPECT_EQ(mgr->InterfaceIndices(), c.interfaces);
        for (const uint32_t index : {2u, 3u, 4u}) {
            const bool used = std::find(c.interfaces.begin(), c.interfaces.end(), index) != c.interfaces.end();
            if (used) {
                EXPECT_NO_THROW(mgr->GetHostRecords(index));
            } else {
                // An interface that was not selected has no host records at all, so asking for
                // them is an error, just as for an unknown index.
                EXPECT_THROW(mgr->GetHostRecords(index), std::runtime_error) << index;
            }
        }
        const auto lines = TraceTexts(capture, 1);
        if (c.refused) {
            ASSERT_EQ(lines.size(), 1u);
            // Entries count from 1: "eth0" is entry 1, the empty text between the commas is entry
            // 2.
            EXPECT_EQ(lines[0], "MDNSDOVEX_INTERFACES=\"eth0,,docker0\" is refused: entry 2 is empty; using the default "
                                "interface selection");
        } else {
            EXPECT_TRUE(lines.empty());
        }
        // The advertiser's enumeration applies what the engine read.
        EXPECT_EQ(platform::CurrentInterfaceSelection().Selects("docker0"), std::string(c.variable ? c.variable : "") == "eth0,docker0");
        mgr->Shutdown();
    }
    // The current selection outlives the managers of this test, so it is put back to the default
    // for the tests that follow.
    platform::SetCurrentInterfaceSelection({});
}

// A fresh machine and manager for each test, with the address list filled but no change handling
// run.
class ManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The prefix lengths differ on purpose: /24 on eth0 and /16 on eth1 let a test tell whose
        // mask was applied.
        machine.adapters = {
            Adapter(2, "eth0", {V4("10.0.0.1", 24), V6("fe80::1", 64)}),
            Adapter(3, "eth1", {V4("192.168.1.5", 16)}),
        };
        mgr = machine.Manager();
        mgr->InitAddrs();
    }
    // Declared before mgr and so destroyed after it, since the manager reads the machine again on
    // later calls.
    FakeMachine machine;
    std::shared_ptr<InterfaceMgr> mgr;
};

TEST_F(ManagerTest, LocalAddressTable) {
    struct Case {
        uint32_t ifindex;
        const char* sender;
        bool local;
    };
    const Case cases[] = {
        {2, "169.254.1.1", true},   // IPv4 link-local, whatever the subnets
        {2, "10.0.0.77", true},     // inside 10.0.0.1/24
        {2, "10.0.1.1", false},     // outside it
        {2, "192.168.7.7", false},  // eth1's subnet, asked for eth0
        {3, "192.168.7.7", true},
        {3, "10.0.0.77", false},
        {2, "fe80::9", true},       // IPv6 link-local
        {2, "2001:db8::1", false},  // outside fe80::1/64
        {9, "10.0.0.77", false},    // unknown interface
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mgr->IsLocalAddress(c.ifindex, Addr(c.sender)), c.local) << c.ifindex << " " << c.sender;
    }
    EXPECT_FALSE(mgr->IsLocalAddress(2, SockAddress()));  // not an IP address
}

TEST(IsInSubnet, WrongFamilyErrors) {
    // Both lists must stay alive for the whole test, because the cases below keep raw pointers to
    // their entries.
    const auto v4 = SockAddressesFromAdapters({Adapter(2, "eth0", {V4("10.0.0.1", 24)})}, {});
    const auto v6 = SockAddressesFromAdapters({Adapter(2, "eth0", {V6("fe80::1", 64)})}, {});
    struct Case {
        const SockAddress* own;
        SockAddress sender;
        const char* error;
    };
    // IsInSubnet treats a family mismatch or an address without a family as an error of the caller
    // and throws, while IsLocalAddress answers false for an address that is not IP.
    const Case cases[] = {
        {v6[0].get(), Addr("10.0.0.2"), "called for v4 address on non-v4 instance"},
        {v4[0].get(), Addr("fe80::2"), "called for v6 address on non-v6 instance"},
        {v4[0].get(), SockAddress(), "addr was not v4 or v6"},
    };
    for (const auto& c : cases) {
        try {
            IsInSubnet(*c.own, c.sender);
            // Records the failure without leaving the test, so the remaining rows still run.
            ADD_FAILURE() << "no error for " << c.error;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.error);
        }
    }
    EXPECT_TRUE(IsInSubnet(*v4[0], Addr("10.0.0.200")));
    EXPECT_FALSE(IsInSubnet(*v4[0], Addr("10.0.2.1")));
}

TEST_F(ManagerTest, OwnAddresses) {
    EXPECT_TRUE(mgr->IsOwnAddress(Addr("10.0.0.1", 5353)));
    EXPECT_TRUE(mgr->IsOwnAddress(Addr("fe80::1", 1234)));  // port does not matter
    EXPECT_FALSE(mgr->IsOwnAddress(Addr("10.0.0.2")));
    EXPECT_TRUE(mgr->IsOwnAddressOn(3, Addr("192.168.1.5")));
    EXPECT_FALSE(mgr->IsOwnAddressOn(2, Addr("192.168.1.5")));
}

TEST(HostRecords, NoAddressesForInterface) {
    FakeMachine machine;
    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.1", 24)})};
    auto mgr = machine.Manager();
    mgr->InitAddrs();
    try {
        // Interface 7 does not exist on this machine. The caller gets an exception, not an empty
        // set of records, and so must be ready for it when an interface has just gone.
        mgr->GetHostRecords(7);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "no addresses for interface");
    }
}

TEST(HostRecords, LastAddressOfEachFamilyAndTheNsecBitmap) {
    struct Case {
        const char* name;
        std::vector<platform::UnicastAddress> addresses;
        const char* a;     // expected A address, or null
        const char* aaaa;  // expected AAAA address, or null
        // Built with an explicit length, because the bitmap contains zero bytes: from
        // "\x00\x00\x00\x08" without a length the string would end at once and be empty.
        std::string bitmap;
    };
    // Type T sits in byte T / 8 of the block, at bit 0x80 >> (T % 8). For 28 that is byte 3 and
    // 0x80 >> 4 = 0x08. The bitmap ends with its last byte in use, so it is one byte long for A
    // alone and four with AAAA. Of several addresses of one family, the last one gives the record.
    const Case cases[] = {
        {"two IPv4: the second", {V4("10.0.0.1", 24), V4("10.0.0.2", 24)}, "10.0.0.2", nullptr,
         std::string("\x40", 1)},  // type A (1): bit 0x40 of byte 0
        {"IPv6 only", {V6("fe80::7", 64)}, nullptr, "fe80::7",
         std::string("\x00\x00\x00\x08", 4)},  // type AAAA (28): bit 0x08 of byte 3
        {"both", {V6("fe80::7", 64), V4("10.0.0.1", 24)}, "10.0.0.1", "fe80::7",
         std::string("\x40\x00\x00\x08", 4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeMachine machine;
        machine.adapters = {Adapter(2, "eth0", c.addresses)};
        auto mgr = machine.Manager();
        mgr->InitAddrs();
        const auto records = mgr->GetHostRecords(2);
        const dnsname host("myhost.local");
        if (c.a) {
            // An assertion that ends the test, since the lines below dereference the record.
            ASSERT_TRUE(records.a);
            char buf[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, records.a->GetAddress().data(), buf, sizeof buf);
            EXPECT_STREQ(buf, c.a);
            EXPECT_EQ(records.a->Name(), host);
            EXPECT_EQ(records.a->Ttl(), 120u);
            EXPECT_TRUE(records.a->CacheFlush());
            EXPECT_EQ(records.a->Class(), dnsclass::IN);
        } else {
            EXPECT_FALSE(records.a);
        }
        if (c.aaaa) {
            ASSERT_TRUE(records.aaaa);
            char buf[INET6_ADDRSTRLEN];
            inet_ntop(AF_INET6, records.aaaa->GetAddress().data(), buf, sizeof buf);
            EXPECT_STREQ(buf, c.aaaa);
            EXPECT_EQ(records.aaaa->Ttl(), 120u);
            EXPECT_TRUE(records.aaaa->CacheFlush());
        } else {
            EXPECT_FALSE(records.aaaa);
        }
        // The NSEC record is expected in every case. It states which address types the host has,
        // so for the IPv6-only host its zero first byte says that there is no A record.
        ASSERT_TRUE(records.nsec);
        EXPECT_EQ(records.nsec->Name(), host);
        // In multicast DNS such a record names its own owner as the next name, so both names are
        // the host.
        EXPECT_EQ(records.nsec->NextName(), host);
        EXPECT_EQ(records.nsec->Block(), 0);
        EXPECT_EQ(records.nsec->Bitmap(), c.bitmap);
        EXPECT_EQ(records.nsec->Ttl(), 4500u);
        EXPECT_TRUE(records.nsec->CacheFlush());
    }
}

// The host records are built with the address list: a change of the addresses or of the host
// name (read again after Shutdown) shows in the next records, and none are left after Shutdown.
TEST(HostRecords, FollowAddressChangesAndShutdown) {
    FakeMachine machine;
    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.1", 24)})};
    auto mgr = machine.Manager();
    mgr->InitAddrs();
    // Fetches the records anew on each call, so it shows the state after the latest change. It
    // returns an empty string when there is no A record, and the exception for an unknown
    // interface passes through.
    auto v4 = [&](uint32_t ifindex) {
        const auto records = mgr->GetHostRecords(ifindex);
        char buf[INET_ADDRSTRLEN] = {};
        if (records.a) inet_ntop(AF_INET, records.a->GetAddress().data(), buf, sizeof buf);
        return std::string(buf);
    };
    EXPECT_EQ(v4(2), "10.0.0.1");
    EXPECT_FALSE(mgr->GetHostRecords(2).aaaa);

    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.9", 24), V6("fe80::9", 64)}),
                        Adapter(3, "eth1", {V4("10.0.1.1", 24)})};
    // Replaces the address of eth0 and adds its IPv6 address, and brings in eth1. The records of
    // both interfaces must follow from this one call, without another InitAddrs.
    mgr->HandleInterfaceChange();
    EXPECT_EQ(v4(2), "10.0.0.9");
    EXPECT_TRUE(mgr->GetHostRecords(2).aaaa);
    EXPECT_EQ(mgr->GetHostRecords(2).nsec->Bitmap(), std::string("\x40\x00\x00\x08", 4));
    EXPECT_EQ(v4(3), "10.0.1.1");

    mgr->Shutdown();
    EXPECT_THROW(mgr->GetHostRecords(2), std::runtime_error);
    machine.hostName = std::string("renamed");
    // InitAddrs alone rebuilds the records of both interfaces from the machine's current adapters,
    // now under the new host name.
    mgr->InitAddrs();
    EXPECT_EQ(mgr->GetHostRecords(2).a->Name(), dnsname("renamed.local"));
    EXPECT_EQ(mgr->GetHostRecords(3).nsec->NextName(), dnsname("renamed.local"));
}

TEST(Names, HostNameAndComputerDescription) {
    struct Case {
        std::optional<std::string> host;
        std::string pretty;
        const char* hostText;
        const char* description;
    };
    // The description prefers the pretty name and falls back to the host name. When the host name
    // cannot be read either, it is "My Computer" and not the placeholder "gethostnamefailed",
    // which serves only as the DNS name.
    const Case cases[] = {
        {std::string("myhost"), "Living Room PC", "myhost", "Living Room PC"},
        {std::string("myhost"), "", "myhost", "myhost"},
        {std::nullopt, "", "gethostnamefailed", "My Computer"},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.hostName = c.host;
        machine.pretty = c.pretty;
        auto mgr = machine.Manager();
        // No InitAddrs is needed before the names are asked for.
        EXPECT_EQ(mgr->HostNameText(), c.hostText);
        EXPECT_EQ(mgr->HostName(), dnsname(std::string(c.hostText) + ".local"));
        // The label is the host name alone, without "local"; the text form ends with the root dot.
        EXPECT_EQ(mgr->HostLabel().ToString(), std::string(c.hostText) + ".");
        EXPECT_EQ(mgr->ComputerDescription(), c.description);
    }
}

// Linux allows host names of 64 bytes; as a DNS label (63 bytes at most) such a name made
// every advertisement and the address records fail with bad_dns_label.
TEST(Names, AHostNameLongerThanALabelIsCutAtACharacterBoundary) {
    // In the second row a cut after 63 bytes would keep \xC3 without its second byte, which is
    // invalid UTF-8. The whole character goes, which leaves 62 bytes. A name of exactly 63 bytes
    // stays as it is.
    const struct {
        std::string host;
        std::string label;
    } cases[] = {
        {std::string(64, 'h'), std::string(63, 'h')},
        {std::string(62, 'h') + "\xC3\xA9", std::string(62, 'h')},  // bytes 63 and 64 are one character
        {std::string(63, 'h'), std::string(63, 'h')},
    };
    for (const auto& c : cases) {
        FakeMachine machine;
        machine.hostName = c.host;
        auto mgr = machine.Manager();
        EXPECT_EQ(mgr->HostNameText(), c.label);
        EXPECT_EQ(mgr->HostName(), dnsname::FromLabel(c.label) + dnsname("local"));
    }
}

TEST(Names, HostNameIsReadOnceAndForgottenAtShutdown) {
    FakeMachine machine;
    auto mgr = machine.Manager();
    EXPECT_EQ(mgr->HostNameText(), "myhost");
    // The name was cached by the first call, so this change stays unseen until Shutdown drops the
    // cached text. Records and names built in between therefore agree with each other.
    machine.hostName = "renamed";
    EXPECT_EQ(mgr->HostNameText(), "myhost");
    mgr->Shutdown();
    EXPECT_EQ(mgr->HostNameText(), "renamed");
}

TEST_F(ManagerTest, NetMaskOfLocalAddress) {
    in_addr a{};
    inet_pton(AF_INET, "192.168.1.5", &a);
    const auto [index, mask] = mgr->GetNetMaskOfLocalAddress(a);
    EXPECT_EQ(index, 3u);
    char buf[INET_ADDRSTRLEN];
    EXPECT_STREQ(inet_ntop(AF_INET, &mask, buf, sizeof buf), "255.255.0.0");
    // Lies in the subnet of eth1 but is not its address. The lookup needs an exact match, so this
    // one fails.
    inet_pton(AF_INET, "192.168.1.6", &a);
    // The inner handler checks the message and throws again, so that EXPECT_THROW can still check
    // the type.
    EXPECT_THROW(
        {
            try {
                mgr->GetNetMaskOfLocalAddress(a);
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "address not found");
                throw;
            }
        },
        std::runtime_error);
}

// Starts from two interfaces with open sockets and a subscribed recorder. The recorder already
// holds the events of the start, so tests that look at later events clear it first.
class ChangeTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.adapters = {
            Adapter(2, "eth0", {V4("10.0.0.1", 24), V4("10.0.0.2", 24), V6("fe80::1", 64)}),
            Adapter(3, "eth1", {V4("192.168.1.5", 24)}),
        };
        mgr = machine.Manager();
        recorder = std::make_shared<Recorder>();
        // Subscribes before the first change handling, otherwise the start events would be missed.
        ASSERT_NE(mgr->Subscribe(recorder, nullptr), InterfaceMgr::kInvalidSubscription);
        mgr->InitAddrs();
        // InitAddrs has already listed these addresses, yet this first run still reports each of
        // them as added and opens the sockets.
        mgr->HandleInterfaceChange();
    }
    std::vector<int> Fds(uint32_t ifindex) {
        std::vector<int> fds;
        for (const auto& s : mgr->SocketsOf(ifindex)) fds.push_back(s->fd());
        return fds;
    }
    FakeMachine machine;
    std::shared_ptr<InterfaceMgr> mgr;
    std::shared_ptr<Recorder> recorder;
};

TEST_F(ChangeTest, OneSocketPerInterfaceAndFamilyAndOneEventPerAddress) {
    // Two IPv4 addresses on eth0 must not give two sockets: each would receive the group's
    // datagrams, so the engine would handle (and answer) each of them twice.
    ASSERT_EQ(machine.requests.size(), 3u);
    EXPECT_EQ(machine.requests[0].address, "10.0.0.1");
    EXPECT_EQ(machine.requests[1].address, "fe80::1");
    EXPECT_EQ(machine.requests[2].address, "192.168.1.5");
    EXPECT_EQ(mgr->SocketCount(), 3u);
    EXPECT_THAT(mgr->InterfaceIndices(), ElementsAre(2u, 3u));
    const auto eth0 = mgr->SocketsOf(2);
    ASSERT_EQ(eth0.size(), 2u);
    EXPECT_EQ(eth0[0]->addresses.size(), 2u);  // both IPv4 addresses served by one socket
    EXPECT_EQ(mgr->InterfaceOfSocket(eth0[1]->fd()), 2);
    // -1 is also the answer for an unknown descriptor, so callers must check the result before
    // they use it as an index.
    EXPECT_EQ(mgr->InterfaceOfSocket(-1), -1);
    EXPECT_EQ(mgr->InterfaceOfSocket(9999), -1);
    // Each interface's first address tells of a new link, a further family of a new socket.
    EXPECT_THAT(recorder->events, ElementsAre("added 2 v4 interface", "added 2 v4 address", "added 2 v6 family",
                                              "added 3 v4 interface"));
}

TEST_F(ChangeTest, NothingChangedNothingFired) {
    const auto before = Fds(2);
    recorder->events.clear();
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 4);
    // Reads an unchanged machine a second time. Nothing may be closed, opened, reported or traced
    // at level 4, and the request count stays at the 3 made in SetUp.
    mgr->HandleInterfaceChange();
    EXPECT_TRUE(recorder->events.empty());
    EXPECT_EQ(Fds(2), before);
    EXPECT_EQ(machine.requests.size(), 3u);
    EXPECT_TRUE(TraceTexts(capture, 4).empty());
}

TEST_F(ChangeTest, AddressChangesKeepOrReopenTheSocket) {
    struct Step {
        const char* name;
        std::vector<platform::UnicastAddress> eth0;
        std::vector<std::string> events;
        bool reopenedV4;
    };
    // The steps build on each other: each one starts from the addresses the previous one left, so
    // they cannot be reordered or run alone. In the last step removal is reported before addition,
    // and with the address scope, because IPv4 as a whole never leaves the interface.
    const Step steps[] = {
        {"a third IPv4 address", {V4("10.0.0.1", 24), V4("10.0.0.2", 24), V4("10.0.0.3", 24), V6("fe80::1", 64)},
         {"added 2 v4 address"}, false},
        {"a secondary address goes", {V4("10.0.0.1", 24), V4("10.0.0.3", 24), V6("fe80::1", 64)},
         {"removed 2 v4 address"}, false},
        // The address the socket was opened for goes: a new socket for the remaining one.
        {"the first address goes", {V4("10.0.0.3", 24), V6("fe80::1", 64)}, {"removed 2 v4 address"}, true},
        {"IPv6 goes", {V4("10.0.0.3", 24)}, {"removed 2 v6 family"}, false},
        {"IPv6 comes back", {V4("10.0.0.3", 24), V6("fe80::1", 64)}, {"added 2 v6 family"}, false},
        // Renumbered in one change: the interface keeps serving IPv4.
        {"the IPv4 address is replaced", {V4("10.0.0.4", 24), V6("fe80::1", 64)},
         {"removed 2 v4 address", "added 2 v4 address"}, true},
    };
    testsupport::FakeClock clock;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.name);
        clock.AdvanceMs(1000);  // each change in its own second: repeated trace lines are summarised per second
        // Keeps the old handle alive across the change, so that a newly created handle cannot land
        // at the same address and compare equal by accident.
        const auto before = mgr->SocketsOf(2);
        recorder->events.clear();
        machine.adapters[0].addresses = step.eth0;
        platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 4);
        mgr->HandleInterfaceChange();
        EXPECT_EQ(recorder->events, step.events);
        const auto after = mgr->SocketsOf(2);
        ASSERT_FALSE(after.empty());
        // Each step leaves eth0 at least one IPv4 address, so the first socket is the IPv4 one
        // before and after. It must not be reopened when only IPv6 or a secondary address changes.
        EXPECT_EQ(after[0]->handle != before[0]->handle, step.reopenedV4);
        const auto lines = TraceTexts(capture, 4);
        ASSERT_FALSE(lines.empty());
        EXPECT_EQ(lines[0], "**** Interface/address changed! *****");
        EXPECT_THAT(lines, ::testing::Contains("Interface: 2"));
    }
    EXPECT_EQ(mgr->SocketsOf(2).size(), 2u);
}

TEST_F(ChangeTest, InterfaceDownClosesItsSocketsAndUpReopens) {
    // A weak pointer watches the handle without keeping the socket open; a shared one would hide a
    // missing close.
    std::weak_ptr<const SocketHandle> eth1Handle = mgr->SocketsOf(3)[0]->handle;
    recorder->events.clear();
    // The adapter keeps its address and only its state changes, so the filter on usable adapters
    // is what takes the interface away.
    machine.adapters[1].oper_status = platform::OperStatus::Down;
    mgr->HandleInterfaceChange();
    EXPECT_THAT(recorder->events, ElementsAre("removed 3 v4 interface"));
    EXPECT_FALSE(mgr->HasInterface(3));
    EXPECT_TRUE(eth1Handle.expired());  // closed: nobody holds it any more

    recorder->events.clear();
    machine.adapters[1].oper_status = platform::OperStatus::Up;
    mgr->HandleInterfaceChange();
    EXPECT_THAT(recorder->events, ElementsAre("added 3 v4 interface"));
    EXPECT_TRUE(mgr->HasInterface(3));
}

TEST(Change, OnlyLoopbackAndTunnelGiveNoSocket) {
    FakeMachine machine;
    machine.adapters = {Adapter(1, "lo", {V4("127.0.0.1", 8)}, platform::kIfTypeSoftwareLoopback),
                        Adapter(5, "tun0", {V4("10.8.0.1", 24)}, platform::kIfTypeTunnel)};
    auto mgr = machine.Manager();
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 3);
    // Runs without InitAddrs: the change handling reads the adapters itself. Both are filtered
    // out, so there is no address to open a socket for, and this is traced at level 3 instead of
    // thrown.
    mgr->HandleInterfaceChange();
    EXPECT_TRUE(mgr->Addresses().empty());
    EXPECT_FALSE(mgr->HasSockets());
    EXPECT_THAT(TraceTexts(capture, 3), ::testing::Contains("!!! No socket was created !!!"));
}

TEST(Change, FailedSocketSkipsItsAddressOnly) {
    FakeMachine machine;
    // Makes the opening of IPv6 sockets fail. The IPv4 address must still get its socket, and no
    // event may tell of the address that has none.
    machine.failFamily = AF_INET6;
    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.1", 24), V6("fe80::1", 64)})};
    auto mgr = machine.Manager();
    auto recorder = std::make_shared<Recorder>();
    mgr->Subscribe(recorder, nullptr);
    mgr->HandleInterfaceChange();
    ASSERT_EQ(mgr->SocketsOf(2).size(), 1u);
    EXPECT_EQ(mgr->SocketsOf(2)[0]->family, AF_INET);
    EXPECT_THAT(recorder->events, ElementsAre("added 2 v4 interface"));
    // Retried on the next change.
    machine.failFamily = AF_UNSPEC;
    // The adapters are the same as before, so the retry does not depend on a changed address. Only
    // the IPv6 event is new, with the family scope, because IPv4 was already served on this
    // interface.
    mgr->HandleInterfaceChange();
    EXPECT_EQ(mgr->SocketsOf(2).size(), 2u);
    EXPECT_THAT(recorder->events, ElementsAre("added 2 v4 interface", "added 2 v6 family"));
}

TEST(Subscribers, IdsOrderAndUnsubscribeFromACallback) {
    FakeMachine machine;
    auto mgr = machine.Manager();
    EXPECT_EQ(mgr->Subscribe(nullptr, nullptr), InterfaceMgr::kInvalidSubscription);

    std::vector<std::string> calls;
    // Removes its own subscription while the event is being delivered, so the subscriber table
    // changes during the round. The next subscriber must still get that same event.
    struct Leaver : InterfaceChangeEvent {
        InterfaceMgr* mgr;
        uint32_t id = 0;
        std::vector<std::string>* calls;
        void OnInterfaceAddressAdded(uint32_t, uint16_t, AddressChangeScope) override {
            calls->push_back("leaver");
            mgr->Unsubscribe(id);
        }
        void OnInterfaceAddressRemoved(uint32_t, uint16_t, AddressChangeScope) override {}
    };
    // Records additions but throws on removals, to show that an exception from a subscriber stays
    // inside the manager.
    struct Named : InterfaceChangeEvent {
        std::vector<std::string>* calls;
        void OnInterfaceAddressAdded(uint32_t, uint16_t, AddressChangeScope) override { calls->push_back("second"); }
        void OnInterfaceAddressRemoved(uint32_t, uint16_t, AddressChangeScope) override {
            throw std::runtime_error("subscriber bug");
        }
    };
    auto leaver = std::make_shared<Leaver>();
    leaver->mgr = mgr.get();
    leaver->calls = &calls;
    auto second = std::make_shared<Named>();
    second->calls = &calls;
    leaver->id = mgr->Subscribe(leaver, nullptr);
    const uint32_t secondId = mgr->Subscribe(second, nullptr);
    EXPECT_NE(leaver->id, secondId);

    // The first event reaches both subscribers in the order they subscribed, the second only the
    // one still in the table, which gives "leaver", "second", "second".
    mgr->FireInterfaceAddressAddedEvent(2, AF_INET, AddressChangeScope::Address);
    mgr->FireInterfaceAddressAddedEvent(2, AF_INET, AddressChangeScope::Address);
    EXPECT_THAT(calls, ElementsAre("leaver", "second", "second"));
    // A throwing subscriber does not stop the change handling's thread.
    EXPECT_NO_THROW(mgr->FireInterfaceAddressRemovedEvent(2, AF_INET, AddressChangeScope::Address));
}

TEST(Notification, OnlyWatchedTypesScheduleTheChangeHandling) {
    FakeMachine machine;
    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.1", 24)})};
    auto mgr = machine.Manager();
    // One scheduler serves the whole process, so a task left by another test would otherwise run
    // here and could open sockets.
    auto& scheduler = taskscheduler::Instance();
    scheduler.RunDueTasks();  // nothing of other tests left

    struct Case {
        const char* name;
        platform::NetChangeKind kind;
        uint32_t ifindex;
        uint32_t ifType;
        bool scans;
    };
    // Tunnel changes cause a scan although tunnel adapters are never used for sockets. A Resync
    // names no interface and must scan whatever its type field holds, since the lost notifications
    // may have concerned any interface. The machine keeps its usable eth0 throughout, so each scan
    // opens a socket, whichever index the change names.
    const Case cases[] = {
        {"loopback address", platform::NetChangeKind::AddressAdded, 1, platform::kIfTypeSoftwareLoopback, false},
        {"ppp link", platform::NetChangeKind::LinkChanged, 4, platform::kIfTypePpp, false},
        {"ethernet address", platform::NetChangeKind::AddressAdded, 2, platform::kIfTypeEthernet, true},
        {"wireless link", platform::NetChangeKind::LinkChanged, 2, platform::kIfTypeIeee80211, true},
        {"tunnel link", platform::NetChangeKind::LinkRemoved, 6, platform::kIfTypeTunnel, true},
        {"lost notifications", platform::NetChangeKind::Resync, 0, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        mgr->Shutdown();  // empties the socket map, so a scan shows as a new socket
        platform::NetChange change;
        change.kind = c.kind;
        change.ifindex = c.ifindex;
        change.if_type = c.ifType;
        // Comes after Shutdown, and its scan still runs. Only a change scheduled before a Shutdown
        // is dropped, as the next test shows.
        mgr->OnNetChange(change);
        EXPECT_FALSE(mgr->HasSockets());  // only scheduled, not run on the monitor's thread
        scheduler.RunDueTasks();
        EXPECT_EQ(mgr->HasSockets(), c.scans);
    }
}

TEST(Notification, ChangeScheduledBeforeShutdownDoesNothing) {
    FakeMachine machine;
    machine.adapters = {Adapter(2, "eth0", {V4("10.0.0.1", 24)})};
    auto mgr = machine.Manager();
    auto& scheduler = taskscheduler::Instance();
    scheduler.RunDueTasks();
    platform::NetChange change;
    change.kind = platform::NetChangeKind::Resync;
    mgr->OnNetChange(change);
    // The order matters: the task is already waiting when the manager shuts down. When it runs, it
    // must not fill the address list or open sockets again.
    mgr->Shutdown();
    scheduler.RunDueTasks();
    EXPECT_FALSE(mgr->HasSockets());
    EXPECT_TRUE(mgr->Addresses().empty());
}

TEST_F(ChangeTest, ShutdownEmptiesEverythingAndInitAddrsRunsAgain) {
    mgr->Shutdown();
    EXPECT_FALSE(mgr->HasSockets());
    EXPECT_TRUE(mgr->Addresses().empty());
    EXPECT_FALSE(mgr->IsInitialized());
    recorder->events.clear();
    // Fired by hand, because Shutdown also drops the subscriptions. InitAddrs does not bring them
    // back in this test, so whoever wants events after a restart has to subscribe again.
    mgr->FireInterfaceAddressAddedEvent(2, AF_INET, AddressChangeScope::Interface);
    EXPECT_TRUE(recorder->events.empty());  // the subscriber table is empty
    mgr->InitAddrs();
    EXPECT_TRUE(mgr->IsInitialized());
    // The three addresses of eth0 and the one of eth1; the list counts addresses, not sockets.
    EXPECT_EQ(mgr->Addresses().size(), 4u);
}
