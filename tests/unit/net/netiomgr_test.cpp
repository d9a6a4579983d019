#include "engine/net/netiomgr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <chrono>
#include <atomic>
#include <mutex>
#include <thread>

#include "engine/dns/dnsa.h"
#include "net_fixture.h"
#include "platform/clock.h"

using namespace tmdns;
using namespace nettest;
using ::testing::ElementsAre;

namespace {

struct SentTo {
    int fd;
    std::string destination;  // "addr%scope:port"
    size_t size;
};

std::string EndpointText(const sockaddr* to) {
    SockAddress a(to, to->sa_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
    std::string text = a.ToString();
    if (a.IsV6()) text += "%" + std::to_string(a.ScopeId());
    return text + ":" + std::to_string(a.Port());
}

class NetIoTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.adapters = {
            Adapter(2, "eth0", {V4("10.0.0.1", 24), V4("10.0.0.2", 24), V6("fe80::1", 64)}),
            Adapter(3, "eth1", {V4("192.168.1.5", 24)}),
        };
        interfaces = machine.Manager();
        netio = std::make_shared<NetIoMgr>(
            interfaces, [this](int fd, const uint8_t*, size_t size, const sockaddr* to, socklen_t) -> ssize_t {
                sent.push_back({fd, EndpointText(to), size});
                if (sendError != 0) {
                    errno = sendError;
                    return -1;
                }
                return static_cast<ssize_t>(size);
            });
        message = std::make_shared<DnsResponseMessage>();
        message->AddRecord(Answers, std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120,
                                                           dnsa::Address{10, 0, 0, 1}));
        datagram = message->Serialize().at(0);
    }
    void TearDown() override { platform::SetSteadyClockForTesting({}); }

    std::vector<std::string> Destinations() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(std::to_string(interfaces->InterfaceOfSocket(s.fd)) + " " + s.destination);
        return out;
    }

    FakeMachine machine;
    std::shared_ptr<InterfaceMgr> interfaces;
    std::shared_ptr<NetIoMgr> netio;
    std::vector<SentTo> sent;
    int sendError = 0;
    std::shared_ptr<DnsMessage> message;
    std::vector<uint8_t> datagram;
};

}  // namespace

TEST_F(NetIoTest, MulticastOnEveryInterfaceOncePerFamilySocket) {
    // The socket map is empty: the send runs the change handling first.
    EXPECT_TRUE(netio->Send(0, 0, message, nullptr));
    // eth0 has two IPv4 addresses but one IPv4 socket: the datagram goes out once.
    EXPECT_THAT(Destinations(), ElementsAre("2 224.0.0.251:5353", "2 ff02::fb%2:5353", "3 224.0.0.251:5353"));
    EXPECT_TRUE(netio->IsOwnDatagram(2, datagram.data(), datagram.size()));
    EXPECT_TRUE(netio->IsOwnDatagram(3, datagram.data(), datagram.size()));
    EXPECT_EQ(netio->HistorySize(2), 2u);  // one entry per socket sent on
}

TEST_F(NetIoTest, FamilyFilterAndEndpoint) {
    struct Case {
        const char* name;
        uint32_t ifindex;
        uint16_t family;
        std::shared_ptr<SockAddress> endpoint;
        bool result;
        std::vector<std::string> destinations;
        size_t historyEth0;
    };
    const Case cases[] = {
        {"IPv4 only", 0, AF_INET, nullptr, true, {"2 224.0.0.251:5353", "3 224.0.0.251:5353"}, 1},
        {"IPv6 on eth0", 2, AF_INET6, nullptr, true, {"2 ff02::fb%2:5353"}, 1},
        // A foreign unicast destination is not remembered; an own one is (it comes back).
        {"unicast to a peer", 2, 0, std::make_shared<SockAddress>(Addr("10.0.0.9", 5353)), true,
         {"2 10.0.0.9:5353"}, 0},
        {"unicast to an own address", 2, 0, std::make_shared<SockAddress>(Addr("10.0.0.2", 5353)), true,
         {"2 10.0.0.2:5353"}, 1},
        // Link-local IPv6 without scope gets the interface's.
        {"unicast to link-local IPv6", 2, 0, std::make_shared<SockAddress>(Addr("fe80::9", 5353)), true,
         {"2 fe80::9%2:5353"}, 0},
        {"IPv6 endpoint on an IPv4-only interface", 3, 0, std::make_shared<SockAddress>(Addr("fe80::9", 5353)),
         false, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fresh = std::make_shared<NetIoMgr>(interfaces, [this](int fd, const uint8_t*, size_t size,
                                                                   const sockaddr* to, socklen_t) -> ssize_t {
            sent.push_back({fd, EndpointText(to), size});
            return static_cast<ssize_t>(size);
        });
        sent.clear();
        EXPECT_EQ(fresh->Send(c.ifindex, c.family, message, c.endpoint), c.result);
        EXPECT_EQ(Destinations(), c.destinations);
        EXPECT_EQ(fresh->HistorySize(2), c.historyEth0);
    }
}

TEST_F(NetIoTest, UnknownInterfaceAndNoInterface) {
    try {
        netio->Send(7, 0, message, nullptr);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Invalid network interface index");
    }
    machine.adapters.clear();
    interfaces->Shutdown();
    EXPECT_FALSE(netio->Send(0, 0, message, nullptr));
    EXPECT_TRUE(sent.empty());
}

TEST_F(NetIoTest, SendErrors) {
    netio->Send(0, 0, message, nullptr);
    const int fd = interfaces->SocketsOf(3)[0]->fd();
    auto dest = std::make_shared<SockAddress>(Addr("192.168.1.9", 5353));
    EXPECT_EQ(netio->Send(-1, datagram, dest), 0u);
    EXPECT_EQ(netio->Send(fd, {}, dest), 0u);
    EXPECT_EQ(netio->Send(fd, datagram, nullptr), 0u);

    sendError = EADDRNOTAVAIL;  // address gone meanwhile: nothing sent, no error
    EXPECT_EQ(netio->Send(fd, datagram, dest), 0u);
    EXPECT_FALSE(netio->Send(3, 0, message, nullptr));

    sendError = ENETUNREACH;
    try {
        netio->Send(fd, datagram, dest);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "sendto failed");
    }
}

TEST_F(NetIoTest, PartialFailureOnOneSocketMakesTheResultFalse) {
    interfaces->HandleInterfaceChange();
    // eth0's IPv4 socket comes first, its IPv6 socket last: a failure on the first one
    // must not be hidden by the success of the last.
    const int v4fd = interfaces->SocketsOf(2)[0]->fd();
    auto mgr = std::make_shared<NetIoMgr>(interfaces, [v4fd](int fd, const uint8_t*, size_t size, const sockaddr*,
                                                             socklen_t) -> ssize_t {
        if (fd == v4fd) {
            errno = EADDRNOTAVAIL;
            return -1;
        }
        return static_cast<ssize_t>(size);
    });
    EXPECT_FALSE(mgr->Send(2, 0, message, nullptr));
    EXPECT_EQ(mgr->HistorySize(2), 1u);  // only the whole send is remembered
}

TEST_F(NetIoTest, SocketsSet) {
    try {
        netio->GetSocketsSet(nullptr);
        FAIL() << "no error";
    } catch (const std::invalid_argument& e) {
        EXPECT_THAT(e.what(), ::testing::EndsWith(": invalid sockets set"));
    }
    auto set = std::make_shared<SocketSet>();
    set->Add(1000);  // a stale entry of the last pass goes
    netio->GetSocketsSet(set);  // runs the change handling: the map was empty
    ASSERT_EQ(set->size(), 3u);
    EXPECT_FALSE(set->Contains(1000));
    for (int fd : set->Handles()) EXPECT_GE(netio->GetInterfaceOfSocket(fd), 2);
    EXPECT_EQ(netio->GetInterfaceOfSocket(-1), -1);

    // A socket closed by the change handling stays open while the set holds it.
    std::weak_ptr<const SocketHandle> eth1 = interfaces->SocketsOf(3)[0]->handle;
    machine.adapters.pop_back();
    interfaces->HandleInterfaceChange();
    EXPECT_FALSE(eth1.expired());
    netio->GetSocketsSet(set);
    EXPECT_TRUE(eth1.expired());
    EXPECT_EQ(set->size(), 2u);
}

TEST(SocketSetCap, Bounded) {
    SocketSet set;
    for (int fd = 0; fd < static_cast<int>(SocketSet::kMaxSockets); ++fd) ASSERT_TRUE(set.Add(fd));
    EXPECT_FALSE(set.Add(5000));
    EXPECT_FALSE(set.Add(-1));
    set.Clear();
    EXPECT_TRUE(set.Add(3));
    EXPECT_FALSE(set.Add(3));  // once
}

class HistoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        platform::SetSteadyClockForTesting([this] { return now; });
    }
    void TearDown() override { platform::SetSteadyClockForTesting({}); }
    boost::posix_time::ptime now{boost::gregorian::date(2024, 1, 1)};
    FakeMachine machine;
    NetIoMgr netio{machine.Manager()};
};

TEST_F(HistoryTest, MatchesSameBytesOnSameInterface) {
    const uint8_t sent[] = {0x00, 0x00, 0x84, 0x00};  // id 0, flags response + AA
    const uint8_t other[] = {0x00, 0x00, 0x84, 0x01};
    netio.RememberSent(2, sent, sizeof sent);
    struct Case {
        uint32_t ifindex;
        const uint8_t* bytes;
        size_t length;
        bool own;
    };
    const Case cases[] = {
        {2, sent, sizeof sent, true},
        {2, sent, sizeof sent, true},  // matching does not consume the entry
        {2, other, sizeof other, false},
        {2, sent, sizeof sent - 1, false},  // a prefix is not the datagram
        {3, sent, sizeof sent, false},      // sent on another interface
        {2, nullptr, 4, false},
        {2, sent, 0, false},
    };
    for (const auto& c : cases) EXPECT_EQ(netio.IsOwnDatagram(c.ifindex, c.bytes, c.length), c.own);
}

TEST_F(HistoryTest, EntriesLiveTwentySeconds) {
    const uint8_t first[] = {0x01};
    const uint8_t second[] = {0x02};
    netio.RememberSent(2, first, 1);
    now += boost::posix_time::seconds(15);
    netio.RememberSent(2, second, 1);
    now += boost::posix_time::seconds(5);  // first is exactly 20 s old: still own
    EXPECT_TRUE(netio.IsOwnDatagram(2, first, 1));
    now += boost::posix_time::milliseconds(1);
    EXPECT_FALSE(netio.IsOwnDatagram(2, first, 1));
    EXPECT_EQ(netio.HistorySize(2), 1u);  // pruned
    EXPECT_TRUE(netio.IsOwnDatagram(2, second, 1));
    now += boost::posix_time::seconds(16);
    EXPECT_FALSE(netio.IsOwnDatagram(2, second, 1));
    EXPECT_EQ(netio.HistorySize(2), 0u);
}

TEST_F(HistoryTest, BoundedPerInterfaceOldestDropped) {
    // Sending without ever receiving never prunes by age; the bound keeps memory finite.
    const size_t total = NetIoMgr::kMaxHistoryPerInterface + 10;
    for (size_t i = 0; i < total; ++i) {
        const uint8_t bytes[] = {uint8_t(i >> 8), uint8_t(i)};
        netio.RememberSent(2, bytes, sizeof bytes);
    }
    EXPECT_EQ(netio.HistorySize(2), NetIoMgr::kMaxHistoryPerInterface);
    const uint8_t oldest[] = {0, 9};
    const uint8_t oldestKept[] = {0, 10};
    const uint8_t newest[] = {uint8_t((total - 1) >> 8), uint8_t(total - 1)};
    EXPECT_FALSE(netio.IsOwnDatagram(2, oldest, 2));
    EXPECT_TRUE(netio.IsOwnDatagram(2, oldestKept, 2));
    EXPECT_TRUE(netio.IsOwnDatagram(2, newest, 2));
}

TEST(ReceiveResult, HandlingInterface) {
    struct Case {
        const char* name;
        uint32_t arrival;
        bool multicast;
        uint32_t socketIf;
        uint32_t handledBy;
    };
    const Case cases[] = {
        {"multicast on its own interface", 2, true, 2, 2},
        {"multicast of another interface (no device binding)", 3, true, 2, 0},
        {"unicast landed on another interface's socket", 3, false, 2, 3},
        {"unicast on its own", 2, false, 2, 2},
        {"no PKTINFO", 0, true, 2, 2},
    };
    for (const auto& c : cases) {
        ReceiveResult r;
        r.status = ReceiveResult::Status::Ok;
        r.arrivalIfindex = c.arrival;
        r.multicast = c.multicast;
        EXPECT_EQ(r.HandlingInterface(c.socketIf), c.handledBy) << c.name;
    }
}

TEST_F(NetIoTest, SendsWithinASendBatchWaitForItsEndAndLeaveInOrder) {
    auto unicast = std::make_shared<SockAddress>(SockAddress::FromString("10.0.0.9", 40000));
    {
        NetIoMgr::SendBatch batch(*netio);
        EXPECT_TRUE(netio->Send(2, AF_INET, message, unicast));
        EXPECT_TRUE(netio->Send(3, 0, message, nullptr));
        EXPECT_TRUE(sent.empty()) << "nothing leaves before the batch ends";
        EXPECT_FALSE(netio->IsOwnDatagram(3, datagram.data(), datagram.size()));
    }
    EXPECT_THAT(Destinations(), ElementsAre("2 10.0.0.9:40000", "3 224.0.0.251:5353"));
    EXPECT_TRUE(netio->IsOwnDatagram(3, datagram.data(), datagram.size())) << "multicast remembered at its send";
    EXPECT_FALSE(netio->IsOwnDatagram(2, datagram.data(), datagram.size())) << "unicast to a peer is not";
}

TEST_F(NetIoTest, FailedSendInASendBatchIsContainedAndTheRestStillGoes) {
    sendError = EPERM;  // not a full buffer: sendto would throw
    {
        NetIoMgr::SendBatch batch(*netio);
        EXPECT_TRUE(netio->Send(0, AF_INET, message, nullptr));
    }  // the end of the batch throws nothing
    EXPECT_THAT(Destinations(), ElementsAre("2 224.0.0.251:5353", "3 224.0.0.251:5353"));
    EXPECT_EQ(netio->HistorySize(2), 0u);
}

namespace {

// Sends through a NetIoMgr whose send function notes, per datagram, its bytes, the thread
// that sent it and whether the history knew it at that moment. When the sender thread
// takes over from the test thread, its first datagram is held back for kHold, so that
// whatever the test thread does meanwhile would overtake it if it could.
class SenderThreadTest : public ::testing::Test {
protected:
    struct Sent {
        std::thread::id thread;
        std::vector<uint8_t> bytes;
        bool knownAsOwn;
    };

    void SetUp() override {
        machine.adapters = {Adapter(3, "eth1", {V4("192.168.1.5", 24)})};
        interfaces = machine.Manager();
        netio = std::make_shared<NetIoMgr>(
            interfaces, [this](int, const uint8_t* data, size_t size, const sockaddr*, socklen_t) -> ssize_t {
                const bool own = netio->IsOwnDatagram(3, data, size);
                const bool fromSender = std::this_thread::get_id() != testThread;
                bool hold;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    hold = fromSender && (sent.empty() || sent.back().thread == testThread);
                }
                if (hold) std::this_thread::sleep_for(kHold);
                std::lock_guard<std::mutex> lock(mutex);
                sent.push_back({std::this_thread::get_id(), std::vector<uint8_t>(data, data + size), own});
                return static_cast<ssize_t>(size);
            });
    }

    // Message k: one A record whose address carries k, so every datagram differs.
    static std::shared_ptr<DnsMessage> Numbered(size_t k) {
        auto m = std::make_shared<DnsResponseMessage>();
        m->AddRecord(Answers, std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120,
                                                     dnsa::Address{10, 1, uint8_t(k >> 8), uint8_t(k)}));
        return m;
    }

    // Sends messages [first, first + count) to eth1's group in one SendBatch; returns their bytes.
    // With `to`, each goes there by unicast instead.
    std::vector<std::vector<uint8_t>> SendBatchOf(size_t first, size_t count, bool mayOffload = true,
                                                  const std::shared_ptr<SockAddress>& to = nullptr) {
        std::vector<std::vector<uint8_t>> bytes;
        NetIoMgr::SendBatch batch(*netio, mayOffload);
        for (size_t k = first; k < first + count; ++k) {
            auto m = Numbered(k);
            bytes.push_back(m->Serialize().at(0));
            EXPECT_TRUE(netio->Send(3, AF_INET, m, to));
        }
        return bytes;
    }

    std::vector<Sent> Snapshot() {
        std::lock_guard<std::mutex> lock(mutex);
        return sent;
    }

    const std::thread::id testThread = std::this_thread::get_id();
    FakeMachine machine;
    std::shared_ptr<InterfaceMgr> interfaces;
    std::shared_ptr<NetIoMgr> netio;
    static constexpr std::chrono::milliseconds kHold{100};
    std::mutex mutex;  // guards sent
    std::vector<Sent> sent;
};

}  // namespace

TEST_F(SenderThreadTest, LargeBatchLeavesFromTheSenderThreadAndLaterSendsDoNotOvertakeIt) {
    const size_t n = NetIoMgr::kOffloadThreshold;
    const auto first = SendBatchOf(0, n);
    // Larger than the queue can ever hold: written by the test thread, after `first`.
    const auto tooLarge = SendBatchOf(1000, NetIoMgr::kMaxQueuedOwnDatagrams + 1);
    const auto second = SendBatchOf(2000, n);
    auto single = Numbered(3000);
    EXPECT_TRUE(netio->Send(3, AF_INET, single, nullptr));  // after `second`
    netio->WaitForSender();

    struct Segment {
        const std::vector<std::vector<uint8_t>>& bytes;
        bool fromSender;
    };
    const std::vector<std::vector<uint8_t>> singleBytes{single->Serialize().at(0)};
    const Segment segments[] = {{first, true}, {tooLarge, false}, {second, true}, {singleBytes, false}};
    const auto out = Snapshot();
    size_t i = 0;
    for (const Segment& segment : segments) {
        for (const auto& bytes : segment.bytes) {
            SCOPED_TRACE(i);
            ASSERT_LT(i, out.size());
            EXPECT_EQ(out[i].bytes, bytes) << "sent out of order";
            EXPECT_EQ(out[i].thread != testThread, segment.fromSender);
            // Remembered at the hand-off: a looped copy is known even while the send runs.
            if (segment.fromSender) {
                EXPECT_TRUE(out[i].knownAsOwn);
            }
            ++i;
        }
    }
    EXPECT_EQ(out.size(), i);
}

// Unicast answers to other hosts never come back and are not in the sent history: a batch of
// them larger than the bound for own datagrams is still queued.
TEST_F(SenderThreadTest, UnicastAnswersToOthersAreQueuedBeyondTheBoundForOwnDatagrams) {
    sockaddr_in peer{};
    peer.sin_family = AF_INET;
    peer.sin_port = htons(40000);
    inet_pton(AF_INET, "192.168.1.77", &peer.sin_addr);
    const auto to = std::make_shared<SockAddress>(reinterpret_cast<const sockaddr*>(&peer), sizeof peer);
    const size_t n = NetIoMgr::kMaxQueuedOwnDatagrams + NetIoMgr::kOffloadThreshold;
    const auto bytes = SendBatchOf(0, n, true, to);
    netio->WaitForSender();
    const auto out = Snapshot();
    ASSERT_EQ(out.size(), n);
    for (size_t i = 0; i < n; ++i) {
        EXPECT_EQ(out[i].bytes, bytes[i]) << i;
        EXPECT_NE(out[i].thread, testThread) << i;
        EXPECT_FALSE(out[i].knownAsOwn) << i;
    }
    EXPECT_EQ(netio->HistorySize(3), 0u);
}

TEST_F(SenderThreadTest, SmallBatchOrOneThatMayNotOffloadIsWrittenByItsOwnThread) {
    struct Case {
        size_t count;
        bool mayOffload;
    } const cases[] = {{NetIoMgr::kOffloadThreshold - 1, true}, {NetIoMgr::kOffloadThreshold, false}};
    size_t total = 0;
    for (const auto& c : cases) {
        SendBatchOf(total, c.count, c.mayOffload);
        total += c.count;
        const auto out = Snapshot();
        ASSERT_EQ(out.size(), total) << "written when the batch ends";
        for (const auto& s : out) EXPECT_EQ(s.thread, testThread);
    }
}

// A batch that may not offload still must not overtake a busy sender thread: it is queued
// behind what the thread holds instead of waiting here.
TEST_F(SenderThreadTest, BatchThatMayNotOffloadQueuesBehindABusySenderThread) {
    const size_t n = NetIoMgr::kOffloadThreshold;
    const auto first = SendBatchOf(0, n);  // held back by the send function
    const auto second = SendBatchOf(100, n, false);
    netio->WaitForSender();
    const auto out = Snapshot();
    ASSERT_EQ(out.size(), 2 * n);
    for (size_t i = 0; i < 2 * n; ++i) {
        EXPECT_EQ(out[i].bytes, i < n ? first[i] : second[i - n]) << i;
        EXPECT_NE(out[i].thread, testThread) << i;
    }
}

// A written batch queued behind a busy sender thread has left when its holder is released.
TEST_F(SenderThreadTest, WrittenBatchHasLeftWhenItsHolderIsReleased) {
    const size_t n = NetIoMgr::kOffloadThreshold;
    SendBatchOf(0, n);  // held back by the send function
    {
        const auto written = netio->BeginWrittenBatch();
        for (size_t k = 100; k < 100 + n; ++k) EXPECT_TRUE(netio->Send(3, AF_INET, Numbered(k), nullptr));
    }
    const auto out = Snapshot();
    ASSERT_EQ(out.size(), 2 * n);
    EXPECT_NE(out.back().thread, testThread) << "queued behind the busy thread";
}

TEST_F(SenderThreadTest, ShutdownSendsWhatIsQueuedAndALaterBatchStartsTheThreadAgain) {
    const size_t n = NetIoMgr::kOffloadThreshold;
    SendBatchOf(0, n);  // taken by the thread and held back while Shutdown begins
    SendBatchOf(n, n);  // still queued then
    netio->Shutdown();
    EXPECT_EQ(Snapshot().size(), 2 * n);

    SendBatchOf(2 * n, n);
    netio->Shutdown();
    const auto out = Snapshot();
    ASSERT_EQ(out.size(), 3 * n);
    EXPECT_NE(out.back().thread, testThread);
}

TEST_F(SenderThreadTest, SentPlansHoldNoSocketOpen) {
    SendBatchOf(0, NetIoMgr::kOffloadThreshold);
    netio->WaitForSender();
    ASSERT_NE(Snapshot().front().thread, testThread);
    // The sender thread keeps the bytes of what it sent for the next hand-off to free, but
    // not the socket: an interface that goes closes its socket at once.
    std::weak_ptr<const SocketHandle> eth1 = interfaces->SocketsOf(3)[0]->handle;
    machine.adapters.clear();
    interfaces->HandleInterfaceChange();
    EXPECT_TRUE(eth1.expired());
}

namespace {

// Two batches handed to the sender lanes one after the other, the first datagram of the
// first held back for kHold by the send function: the second batch either waits for the
// first or passes it, by the destinations' lanes.
class SenderLanesTest : public ::testing::Test {
protected:
    void SetUp() override {
        machine.adapters = {Adapter(3, "eth1", {V4("192.168.1.5", 24)})};
        interfaces = machine.Manager();
        netio = std::make_shared<NetIoMgr>(
            interfaces, [this](int, const uint8_t* data, size_t size, const sockaddr*, socklen_t) -> ssize_t {
                bool hold;
                {
                    std::lock_guard<std::mutex> lock(mutex);
                    hold = !held;
                    held = true;
                }
                if (hold) std::this_thread::sleep_for(kHold);
                std::lock_guard<std::mutex> lock(mutex);
                sent.emplace_back(data, data + size);
                return static_cast<ssize_t>(size);
            });
    }

    // A peer on eth1 whose unicast datagrams take `lane`.
    static std::shared_ptr<SockAddress> PeerInLane(size_t lane, uint16_t fromPort) {
        for (uint16_t port = fromPort;; ++port) {
            auto peer = std::make_shared<SockAddress>(SockAddress::FromString("192.168.1.77", port));
            if (NetIoMgr::SenderLaneOf(*peer, false) == lane) return peer;
        }
    }

    // Messages [first, first + kOffloadThreshold) in one batch that may offload, to `to`
    // (multicast when null); their bytes.
    std::vector<std::vector<uint8_t>> Batch(size_t first, const std::shared_ptr<SockAddress>& to) {
        std::vector<std::vector<uint8_t>> bytes;
        NetIoMgr::SendBatch batch(*netio, true);
        for (size_t k = first; k < first + NetIoMgr::kOffloadThreshold; ++k) {
            auto m = std::make_shared<DnsResponseMessage>();
            m->AddRecord(Answers, std::make_shared<dnsa>(dnsname("myhost.local"), dnsclass::IN, true, 120,
                                                         dnsa::Address{10, 1, uint8_t(k >> 8), uint8_t(k)}));
            bytes.push_back(m->Serialize().at(0));
            EXPECT_TRUE(netio->Send(3, AF_INET, m, to));
        }
        return bytes;
    }

    FakeMachine machine;
    std::shared_ptr<InterfaceMgr> interfaces;
    std::shared_ptr<NetIoMgr> netio;
    static constexpr std::chrono::milliseconds kHold{100};
    std::mutex mutex;  // guards held and sent
    bool held = false;
    std::vector<std::vector<uint8_t>> sent;
};

}  // namespace

TEST_F(SenderLanesTest, OnlyUnicastToDifferentDestinationsPassEachOther) {
    static_assert(NetIoMgr::kSenderLanes >= 2);
    const auto p = PeerInLane(1, 40000);
    const auto q = PeerInLane(0, 40000);
    const auto p2 = PeerInLane(1, p->Port() + 1);
    const std::shared_ptr<SockAddress> multicast;
    struct Case {
        const char* name;
        std::shared_ptr<SockAddress> first, second;
        bool secondWaits;
    } const cases[] = {
        {"multicast after unicast to another lane", p, multicast, true},
        {"unicast to another lane after multicast", multicast, p, true},
        {"unicast to the same destination", p, p, true},
        {"unicast to another destination in the same lane", p, p2, true},
        {"unicast to a destination in another lane", p, q, false},
    };
    size_t k = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            std::lock_guard<std::mutex> lock(mutex);
            held = false;
            sent.clear();
        }
        const auto first = Batch(k, c.first);
        const auto second = Batch(k + 100, c.second);
        k += 200;
        netio->WaitForSender();
        std::vector<std::vector<uint8_t>> expected = c.secondWaits ? first : second;
        const auto& after = c.secondWaits ? second : first;
        expected.insert(expected.end(), after.begin(), after.end());
        std::lock_guard<std::mutex> lock(mutex);
        EXPECT_EQ(sent, expected);
    }
}
