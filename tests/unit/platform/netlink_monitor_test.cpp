// The change monitor's parsing, type lookup and dispatch, fed crafted datagrams (no socket).
#include "platform/netlink_monitor.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <bit>
#include <stdexcept>
#include <vector>

#include "netlink_bytes.h"
#include "temp_dir.h"

namespace {

using namespace platform_test;
using platform::NetChange;
using platform::NetChangeKind;
using platform::NetlinkMonitor;

class NetlinkMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so a big endian host reports
        // skipped tests instead of failures from swapped fields.
        if (std::endian::native != std::endian::little) GTEST_SKIP() << "byte arrays are little endian";
    }
};

TEST_F(NetlinkMonitorTest, DatagramBecomesChangesInOrder) {
    // The four messages are 48, 60, 44 and 32 bytes long, all multiples of 4, so they can be
    // joined without padding between them.
    const auto changes = platform::ChangesFromDatagram(Concat(Concat(kNewLink, kNewAddrV4), Concat(kDelAddrV6, kDelLink)));
    ASSERT_EQ(changes.size(), 4u);
    EXPECT_EQ(changes[0].kind, NetChangeKind::LinkChanged);
    EXPECT_EQ(changes[0].ifindex, 7u);
    EXPECT_EQ(changes[0].name, "v0");
    EXPECT_EQ(changes[0].arphrd, 1);
    EXPECT_EQ(changes[1].kind, NetChangeKind::AddressAdded);
    EXPECT_EQ(changes[1].ifindex, 5u);
    EXPECT_EQ(changes[1].family, AF_INET);
    EXPECT_EQ(changes[2].kind, NetChangeKind::AddressRemoved);
    EXPECT_EQ(changes[2].family, AF_INET6);
    EXPECT_EQ(changes[3].kind, NetChangeKind::LinkRemoved);
}

TEST_F(NetlinkMonitorTest, BrokenDatagramEndsWithResync) {
    auto bad = kNewAddrV4;
    bad[16] = 17;  // ifa_family neither IPv4 nor IPv6
    // The sound link message in front is still reported. The unreadable address message yields one
    // Resync in its place, with index 0 because it names no link.
    auto changes = platform::ChangesFromDatagram(Concat(kNewLink, bad));
    ASSERT_EQ(changes.size(), 2u);
    EXPECT_EQ(changes[0].kind, NetChangeKind::LinkChanged);
    EXPECT_EQ(changes[1].kind, NetChangeKind::Resync);
    EXPECT_EQ(changes[1].ifindex, 0u);

    // The header announces 48 bytes but only 20 are there, so no link change comes out and the
    // Resync stands alone.
    const std::vector<uint8_t> cut(kNewLink.begin(), kNewLink.begin() + 20);
    changes = platform::ChangesFromDatagram(cut);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].kind, NetChangeKind::Resync);
}

TEST_F(NetlinkMonitorTest, InterfaceTypesFromMessageSysfsAndMemory) {
    TempDir sys;
    // Both links have type 1 (Ethernet) in sysfs; only the wireless directory makes v0 an 802.11
    // interface. The ifindex files matter for eth5, because the address message carries index 5
    // and no name.
    sys.Write("v0/type", "1\n");
    sys.Write("v0/ifindex", "7\n");
    std::filesystem::create_directories(sys.path() / "v0/wireless");
    sys.Write("eth5/type", "1\n");
    sys.Write("eth5/ifindex", "5\n");

    NetlinkMonitor monitor(sys.path());
    std::vector<NetChange> seen;
    monitor.Subscribe([&](const NetChange& c) { seen.push_back(c); });

    monitor.ProcessDatagramForTesting(kNewLink);    // v0 is wireless in sysfs
    monitor.ProcessDatagramForTesting(kNewAddrV4);  // index 5: looked up in sysfs
    // The link leaves sysfs before its address and link removals arrive: the types are kept.
    std::filesystem::remove_all(sys.path() / "v0");
    monitor.ProcessDatagramForTesting(Concat(kDelAddrV6, kDelLink));
    monitor.ProcessDatagramForTesting(kDelAddrV6);  // forgotten after the link removal

    // Four datagrams give 1 + 1 + 2 + 1 changes, since the third one holds two messages.
    ASSERT_EQ(seen.size(), 5u);
    EXPECT_EQ(seen[0].if_type, platform::kIfTypeIeee80211);
    EXPECT_EQ(seen[1].if_type, platform::kIfTypeEthernet);
    EXPECT_EQ(seen[2].if_type, platform::kIfTypeIeee80211);
    EXPECT_EQ(seen[3].kind, NetChangeKind::LinkRemoved);
    EXPECT_EQ(seen[3].if_type, platform::kIfTypeIeee80211);
    // These are the same bytes that gave seen[2], but the link removal in between dropped the
    // remembered type and sysfs has no v0 any more.
    EXPECT_EQ(seen[4].if_type, 0u);  // unknown
}

TEST_F(NetlinkMonitorTest, SubscriberExceptionIsContainedAndOthersStillCalled) {
    NetlinkMonitor monitor(std::filesystem::path("/nonexistent"));
    std::vector<int> calls;
    monitor.Subscribe([&](const NetChange&) {
        // Recorded before the throw, so the list proves that the failing subscriber really ran.
        calls.push_back(1);
        throw std::runtime_error("subscriber fault");
    });
    monitor.Subscribe([&](const NetChange&) { calls.push_back(2); });
    monitor.ProcessDatagramForTesting(kNewLink);
    EXPECT_EQ(calls, (std::vector<int>{1, 2}));
    EXPECT_EQ(monitor.SubscriberFailures(), 1u);
}

TEST_F(NetlinkMonitorTest, UnsubscribeFromCallbackAndFromOutside) {
    NetlinkMonitor monitor(std::filesystem::path("/nonexistent"));
    std::vector<int> calls;
    // Declared before the call because the callback captures it by reference and needs the id that
    // Subscribe returns. No change is delivered before the assignment is done.
    NetlinkMonitor::SubscriptionId first = 0;
    first = monitor.Subscribe([&](const NetChange&) {
        calls.push_back(1);
        monitor.Unsubscribe(first);  // from its own callback: no wait, no deadlock
    });
    const auto second = monitor.Subscribe([&](const NetChange&) { calls.push_back(2); });
    EXPECT_NE(first, 0u);
    EXPECT_NE(first, second);
    // Two changes in one datagram: the first subscriber is gone for the second one.
    monitor.ProcessDatagramForTesting(Concat(kNewLink, kNewLink));
    // The first change calls 1 and then 2; the second change finds only 2 left.
    EXPECT_EQ(calls, (std::vector<int>{1, 2, 2}));
    monitor.Unsubscribe(second);
    monitor.Unsubscribe(12345);  // unknown id: nothing happens
    monitor.ProcessDatagramForTesting(kNewLink);
    EXPECT_EQ(calls.size(), 3u);
}

TEST_F(NetlinkMonitorTest, StopWithoutStartAndTwice) {
    NetlinkMonitor monitor;
    EXPECT_FALSE(monitor.IsRunning());
    // Stop has to return at once when nothing was started, and again when it is repeated.
    monitor.Stop();
    monitor.Stop();
    EXPECT_FALSE(monitor.IsRunning());
}

}  // namespace
