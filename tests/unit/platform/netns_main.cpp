// End-to-end check of the adapter enumeration and the change monitor against the kernel.
// The process moves itself into a private network namespace (and a private mount namespace
// with its own /sys) before any test runs, so every link and address it creates exists only
// there and disappears with the process. Needs root; without it the run is skipped (77).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_addr.h>
#include <net/if.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "platform/netif.h"
#include "platform/netlink_monitor.h"

namespace {

using platform::NetChange;
using platform::NetChangeKind;

// Automake and Meson take exit code 77 as a skipped test, which keeps a machine without the needed
// rights from counting as a failure.
constexpr int kSkip = 77;

// ASSERT_EQ returns only from this function, so a failed command marks the test as failed but the
// caller carries on with its next line. The command's own output is discarded; the failure message
// shows just its text.
void Sh(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    ASSERT_EQ(rc, 0) << cmd;
}

// For steps that are allowed to fail, such as optional kernel features, probes and cleanup: the
// result is returned and no test failure is recorded.
bool TrySh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// An Ethernet-type link: a dummy where the kernel has the module, else one end of a veth
// pair whose other end is up too (so the link is operationally up).
void MakeEtherLink(const std::string& name) {
    if (!TrySh("ip link add " + name + " type dummy")) {
        // For d0 the peer is called d0p. Deleting one end of a veth pair removes the other too, so
        // cleanup needs to name only the first link.
        Sh("ip link add " + name + " type veth peer name " + name + "p");
        Sh("ip link set " + name + "p up");
    }
    // This must come before the link goes up, because the kernel generates the automatic address
    // at that moment and it would then appear beside the ones the tests add.
    Sh("ip link set " + name + " addrgenmode none");  // no automatic link-local address
    Sh("ip link set " + name + " up");
}

// Gives 0 when there is no link of that name, as if_nametoindex does; 0 is not a valid interface
// index.
uint32_t Index(const std::string& name) { return if_nametoindex(name.c_str()); }

// The result points into the caller's vector, so it is good only while that vector lives
// unchanged. A missing name gives nullptr, which callers check before they use it.
const platform::Adapter* Find(const std::vector<platform::Adapter>& list, const std::string& name) {
    for (const auto& a : list) {
        if (a.name == name) return &a;
    }
    return nullptr;
}

// Addresses are compared as text, so IPv6 ones have to be given in the short form that ToString
// produces, such as 2001:db8::10. The pointer belongs to the adapter passed in.
const platform::UnicastAddress* FindAddr(const platform::Adapter& a, const std::string& text) {
    for (const auto& u : a.addresses) {
        if (u.ToString() == text) return &u;
    }
    return nullptr;
}

// Collects what a subscriber receives and waits for a matching change.
class ChangeLog {
public:
    void Add(const NetChange& c) {
        std::lock_guard<std::mutex> lock(_mutex);
        _changes.push_back(c);
        _cv.notify_all();
    }
    // Looks only at changes after the last match, and moves past the new match when it succeeds.
    // With added and removed in the list, waiting for added sets _seen to 1 and the next wait
    // starts at removed. Waits must therefore follow the order of the events, as changes skipped
    // on the way to a match are not looked at again. A timeout leaves _seen as it was.
    template <typename Pred>
    bool WaitFor(Pred pred, std::chrono::seconds timeout = std::chrono::seconds(5)) {
        std::unique_lock<std::mutex> lock(_mutex);
        // wait_for tests the condition before it sleeps, so a change that arrived before the call
        // is found too. The predicate runs with the mutex held and must not call back into this
        // log.
        return _cv.wait_for(lock, timeout, [&] {
            for (size_t i = _seen; i < _changes.size(); ++i) {
                if (pred(_changes[i])) {
                    _seen = i + 1;
                    return true;
                }
            }
            return false;
        });
    }
    // Returns a copy, so the caller can walk it without the lock while further changes are being
    // added.
    std::vector<NetChange> All() {
        std::lock_guard<std::mutex> lock(_mutex);
        return _changes;
    }

private:
    std::mutex _mutex;
    std::condition_variable _cv;
    std::vector<NetChange> _changes;
    // Index of the first change not yet used up by a successful wait; guarded by _mutex.
    size_t _seen = 0;
};

// The links are made once and shared by the whole suite, so a test that changes d0 has to put its
// addresses back before it ends.
class NetnsTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        Sh("ip link set lo up");
        MakeEtherLink("d0");
        Sh("ip addr add 198.18.0.1/24 dev d0");
        Sh("ip addr add 198.18.0.2/24 dev d0");
        // Finite lifetimes make this the one address without IFA_F_PERMANENT, in the way a DHCP
        // lease would look.
        Sh("ip addr add 198.19.0.1/16 dev d0 valid_lft 300 preferred_lft 200");
        // nodad skips duplicate address detection, so the address is usable at once and not
        // tentative; the flag itself is checked later.
        Sh("ip -6 addr add fe80::10/64 dev d0 nodad");
        Sh("ip -6 addr add 2001:db8::10/64 dev d0 nodad");
        // Counts as present only if t0 was both created and brought up. Where TUN is not available
        // the checks on t0 are left out.
        _has_tun = TrySh("ip tuntap add mode tun name t0") && TrySh("ip link set t0 up");
    }
    static void TearDownTestSuite() {
        TrySh("ip link del d0");
        TrySh("ip tuntap del mode tun name t0");
    }
    static bool _has_tun;
};
bool NetnsTest::_has_tun = false;

TEST_F(NetnsTest, EnumerationSeesTheLinksWithTheirFields) {
    const auto adapters = platform::EnumerateAdapters();
    // Callers may rely on ascending interface indices, so the order itself is checked.
    ASSERT_TRUE(std::is_sorted(adapters.begin(), adapters.end(),
                               [](const auto& x, const auto& y) { return x.index < y.index; }));

    const platform::Adapter* lo = Find(adapters, "lo");
    ASSERT_TRUE(lo);
    EXPECT_EQ(lo->if_type, platform::kIfTypeSoftwareLoopback);
    EXPECT_TRUE(lo->IsUp());
    EXPECT_TRUE(FindAddr(*lo, "127.0.0.1"));

    const platform::Adapter* d0 = Find(adapters, "d0");
    ASSERT_TRUE(d0);
    EXPECT_EQ(d0->index, Index("d0"));
    EXPECT_EQ(d0->if_type, platform::kIfTypeEthernet);
    EXPECT_TRUE(d0->IsUp());
    EXPECT_TRUE(d0->IsMulticast());
    // The kernel picks the hardware address, so there is no fixed value to expect. It is compared
    // with what sysfs shows for the same link, read through the private /sys mount.
    std::ifstream mac_file("/sys/class/net/d0/address");
    std::string mac_text;
    std::getline(mac_file, mac_text);
    ASSERT_EQ(d0->hardware_address.size(), 6u);
    // Six pairs of hex digits, five colons and the terminating NUL make 18 bytes.
    char mac_buf[18];
    std::snprintf(mac_buf, sizeof mac_buf, "%02x:%02x:%02x:%02x:%02x:%02x", d0->hardware_address[0],
                  d0->hardware_address[1], d0->hardware_address[2], d0->hardware_address[3],
                  d0->hardware_address[4], d0->hardware_address[5]);
    EXPECT_EQ(mac_text, mac_buf);

    ASSERT_FALSE(d0->addresses.empty());
    EXPECT_EQ(d0->addresses[0].ToString(), "198.18.0.1");  // the first (primary) IPv4 address
    EXPECT_EQ(d0->addresses[0].prefix_length, 24);
    EXPECT_EQ(d0->addresses[0].netmask, (std::array<uint8_t, 4>{255, 255, 255, 0}));
    EXPECT_EQ(d0->addresses[0].valid_lifetime_s, platform::kInfiniteLifetime);
    EXPECT_TRUE(FindAddr(*d0, "198.18.0.2"));
    const platform::UnicastAddress* leased = FindAddr(*d0, "198.19.0.1");
    ASSERT_TRUE(leased);
    EXPECT_EQ(leased->prefix_length, 16);
    // The kernel reports the seconds that remain, so the value may already be below 300. The lower
    // bound of 250 allows 50 seconds between setup and this check.
    EXPECT_LE(leased->valid_lifetime_s, 300u);
    EXPECT_GT(leased->valid_lifetime_s, 250u);
    EXPECT_LE(leased->preferred_lifetime_s, 200u);
    const platform::UnicastAddress* ll = FindAddr(*d0, "fe80::10");
    ASSERT_TRUE(ll);
    EXPECT_TRUE(ll->IsIpv6LinkLocal());
    // A link-local address means something only together with its link, so its scope id is the
    // interface index; the global address below has 0.
    EXPECT_EQ(ll->scope_id, d0->index);
    EXPECT_EQ(ll->prefix_length, 64);
    EXPECT_TRUE(ll->address_flags & IFA_F_NODAD);
    EXPECT_TRUE(d0->addresses[0].address_flags & IFA_F_PERMANENT);
    EXPECT_FALSE(leased->address_flags & IFA_F_PERMANENT);
    const platform::UnicastAddress* global = FindAddr(*d0, "2001:db8::10");
    ASSERT_TRUE(global);
    EXPECT_FALSE(global->IsIpv6LinkLocal());
    EXPECT_EQ(global->scope_id, 0u);

    if (_has_tun) {
        const platform::Adapter* t0 = Find(adapters, "t0");
        ASSERT_TRUE(t0);
        EXPECT_EQ(t0->if_type, platform::kIfTypeTunnel);
        // A tun device carries IP packets without an Ethernet header and has no hardware address.
        EXPECT_TRUE(t0->hardware_address.empty());
    }

    // The second enumeration is narrower: one IPv4 address and one MAC for an adapter, with the
    // loopback and tunnel links left out.
    const auto info = platform::EnumerateAdapterInfo();
    auto it = std::find_if(info.begin(), info.end(), [](const auto& i) { return i.name == "d0"; });
    ASSERT_NE(it, info.end());
    EXPECT_EQ(it->ipv4, "198.18.0.1");
    // This form of std::equal takes the length from mac alone, so it depends on the size check of
    // hardware_address above.
    EXPECT_TRUE(std::equal(it->mac.begin(), it->mac.end(), d0->hardware_address.begin()));
    EXPECT_TRUE(std::none_of(info.begin(), info.end(),
                             [](const auto& i) { return i.name == "lo" || i.name == "t0"; }));

    EXPECT_EQ(platform::InterfaceName(d0->index), "d0");
    EXPECT_EQ(platform::InterfaceIndex("d0"), d0->index);
    EXPECT_EQ(platform::InterfaceTypeOfIndex(d0->index), platform::kIfTypeEthernet);
    EXPECT_FALSE(platform::InterfaceIndex("nosuchlink0"));
}

TEST_F(NetnsTest, MonitorReportsAddressAndLinkChanges) {
    const uint32_t idx = Index("d0");
    platform::NetlinkMonitor monitor;
    ChangeLog log;
    monitor.Subscribe([&](const NetChange& c) { log.Add(c); });
    monitor.Start();
    ASSERT_TRUE(monitor.IsRunning());

    // Builds a predicate for one kind and family on d0. The inner lambda copies what it needs, so
    // it stays valid after this call has returned. It also asks for the Ethernet type, so a change
    // with an unresolved type does not match.
    auto is = [idx](NetChangeKind kind, int family) {
        return [=](const NetChange& c) {
            return c.kind == kind && c.ifindex == idx && c.family == family &&
                   c.if_type == platform::kIfTypeEthernet;
        };
    };
    // Each command is followed by a wait for its own change before the next one is run, which
    // keeps the order of the log predictable.
    Sh("ip addr add 198.18.1.1/24 dev d0");
    EXPECT_TRUE(log.WaitFor(is(NetChangeKind::AddressAdded, AF_INET)));
    Sh("ip addr del 198.18.1.1/24 dev d0");
    EXPECT_TRUE(log.WaitFor(is(NetChangeKind::AddressRemoved, AF_INET)));
    Sh("ip -6 addr add fe80::20/64 dev d0 nodad");
    EXPECT_TRUE(log.WaitFor(is(NetChangeKind::AddressAdded, AF_INET6)));

    Sh("ip link set d0 down");
    // Bringing a link down can produce several link messages; only one whose flags have lost
    // IFF_UP matches.
    EXPECT_TRUE(log.WaitFor([idx](const NetChange& c) {
        return c.kind == NetChangeKind::LinkChanged && c.ifindex == idx && !(c.link_flags & IFF_UP) &&
               c.name == "d0" && c.if_type == platform::kIfTypeEthernet;
    }));
    Sh("ip link set d0 up");
    // The search starts after the down event matched above, so an earlier report with IFF_UP set
    // cannot satisfy it.
    EXPECT_TRUE(log.WaitFor([idx](const NetChange& c) {
        return c.kind == NetChangeKind::LinkChanged && c.ifindex == idx && (c.link_flags & IFF_UP);
    }));
    // Taking the link down dropped its IPv6 addresses; put them back for the other tests.
    TrySh("ip -6 addr add fe80::10/64 dev d0 nodad");
    TrySh("ip -6 addr add 2001:db8::10/64 dev d0 nodad");

    const auto t0 = std::chrono::steady_clock::now();
    // Nothing is changing on the links now, so Stop has to wake an idle monitor by itself and not
    // wait for the next kernel message.
    monitor.Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
    EXPECT_FALSE(monitor.IsRunning());
    EXPECT_EQ(monitor.SubscriberFailures(), 0u);

    // A stopped monitor starts again and reports again.
    monitor.Start();
    // The subscription made before the first Start still holds. The log has moved past the earlier
    // address events, so only a new one can match.
    Sh("ip addr add 198.18.2.1/24 dev d0");
    EXPECT_TRUE(log.WaitFor(is(NetChangeKind::AddressAdded, AF_INET)));
    Sh("ip addr del 198.18.2.1/24 dev d0");
    EXPECT_TRUE(log.WaitFor(is(NetChangeKind::AddressRemoved, AF_INET)));
}

TEST_F(NetnsTest, UnsubscribedCallbackIsNotCalledAndThrowingOneIsContained) {
    platform::NetlinkMonitor monitor;
    ChangeLog kept;
    // The callback may run on another thread than the test, so the counter is touched only under
    // this lock, here and in the final check.
    std::mutex m;
    int removed_calls = 0;
    const auto removed = monitor.Subscribe([&](const NetChange&) {
        std::lock_guard<std::mutex> lock(m);
        ++removed_calls;
    });
    monitor.Subscribe([](const NetChange&) { throw std::runtime_error("subscriber fault"); });
    // Subscribed after the throwing callback, so a change that arrives here shows that the
    // exception did not end the dispatch.
    monitor.Subscribe([&](const NetChange& c) { kept.Add(c); });
    monitor.Start();
    monitor.Unsubscribe(removed);
    const uint32_t idx = Index("d0");
    Sh("ip addr add 198.18.3.1/24 dev d0");
    EXPECT_TRUE(kept.WaitFor([idx](const NetChange& c) {
        return c.kind == NetChangeKind::AddressAdded && c.ifindex == idx;
    }));
    monitor.Stop();
    {
        std::lock_guard<std::mutex> lock(m);
        EXPECT_EQ(removed_calls, 0);
    }
    // At least one and not exactly one, since other kernel messages may reach the throwing
    // callback as well.
    EXPECT_GE(monitor.SubscriberFailures(), 1u);
    Sh("ip addr del 198.18.3.1/24 dev d0");
}

TEST_F(NetnsTest, RemovedLinkKeepsItsTypeInTheLastEvents) {
    // Uses a link of its own, because the test deletes it and the others still need d0.
    MakeEtherLink("d1");
    const uint32_t idx = Index("d1");
    ASSERT_NE(idx, 0u);
    platform::NetlinkMonitor monitor;
    ChangeLog log;
    monitor.Subscribe([&](const NetChange& c) { log.Add(c); });
    monitor.Start();
    Sh("ip addr add 198.18.4.1/24 dev d1");
    // Waiting here makes sure the monitor has handled a message for d1 while the link still
    // existed. Without it the deletion could come before the type was ever looked up.
    ASSERT_TRUE(log.WaitFor([idx](const NetChange& c) {
        return c.kind == NetChangeKind::AddressAdded && c.ifindex == idx;
    }));
    Sh("ip link del d1");
    EXPECT_TRUE(log.WaitFor([idx](const NetChange& c) {
        return c.kind == NetChangeKind::LinkRemoved && c.ifindex == idx &&
               c.if_type == platform::kIfTypeEthernet;
    }));
    monitor.Stop();
    // The removal of the address may or may not be reported along with the link, so it is not
    // required; if it is there, it must carry the type.
    for (const NetChange& c : log.All()) {
        if (c.ifindex == idx && c.kind == NetChangeKind::AddressRemoved) {
            EXPECT_EQ(c.if_type, platform::kIfTypeEthernet);
        }
    }
}

}  // namespace

// The namespace has to be entered before any test or thread starts: unshare moves only the calling
// thread, while later threads and the shells run by Sh inherit the result.
int main(int argc, char** argv) {
    if (geteuid() != 0) {
        std::printf("SKIP: needs root to create a private network namespace\n");
        return kSkip;
    }
    // The mount namespace is needed along with the network one, or mounting a new /sys would
    // change the host's own.
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        std::printf("SKIP: cannot create a private network namespace: %s\n", std::strerror(errno));
        return kSkip;
    }
    // /sys shows the links of the namespace that mounted it: mount our own, privately.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
        std::printf("SKIP: cannot mount a private /sys: %s\n", std::strerror(errno));
        return kSkip;
    }
    // The fixtures create their links with this command, so without it the run is skipped here
    // instead of failing in each test.
    if (!TrySh("ip -V")) {
        std::printf("SKIP: the ip command (iproute2) is missing\n");
        return kSkip;
    }
    ::testing::InitGoogleTest(&argc, argv);
    // Returns 0 or 1, so a test failure cannot be mistaken for the skip code 77.
    return RUN_ALL_TESTS();
}
