// The answer path without a socket, for instruction counts (valgrind --tool=callgrind): one
// advertised instance (announcermgr, announced on a private scheduler and clock), host
// records from an interface manager that knows a fake adapter, and legacy unicast queries
// (source port 40000) for its PTR, SRV, TXT and A records in turn, handled by the receive
// loop and answered through FindAnswers and AnswerQuery, as the engine does. The send hook
// writes each response as NetIoMgr::Send would (DnsMessage::Serialize) and sends nothing.
//   answer_replay COUNT [BATCH]
// COUNT queries are handled; BATCH of them share one clock reading, as one recvmmsg batch
// does (default 32). Prints the queries, the responses sent and their bytes; the work is in
// ReplayQueries, which callgrind can be told to count alone (--toggle-collect=*ReplayQueries*).
#include <arpa/inet.h>
#include <net/if.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "engine/base/sockaddress.h"
#include "engine/core/answering.h"
#include "engine/core/receiveloop.h"
#include "engine/core/sendresponse.h"
#include "engine/dns/dnsrecords.h"
#include "engine/net/interfacemgr.h"
#include "engine/responder/announcermgr.h"
#include "engine/responder/responderenv.h"
#include "engine/responder/sentrecords.h"
#include "engine/sched/taskscheduler.h"
#include "platform/clock.h"
#include "platform/netif.h"

namespace {

using namespace tmdns;
using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

constexpr uint32_t kIfIndex = 2;
constexpr const char* kType = "_dvxbench._tcp";  // as the lab benchmark advertises
constexpr const char* kInstanceLabel = "Bench Ours";
constexpr const char* kHost = "ours";

unsigned long long g_sent = 0;
unsigned long long g_bytes = 0;

ptime g_now = boost::posix_time::time_from_string("2026-01-01 00:00:00.000");

platform::UnicastAddress Address(int family, const char* text, uint8_t prefix) {
    platform::UnicastAddress a;
    a.family = family;
    inet_pton(family, text, a.bytes.data());
    a.prefix_length = prefix;
    if (family == AF_INET) a.netmask = {255, 255, 255, 0};
    return a;
}

// The responder's view of this process: host records from the interface manager, sends that
// are only written, the private scheduler. No cache, no notifications.
class ReplayEnvironment final : public ResponderEnvironment {
public:
    ReplayEnvironment(std::shared_ptr<InterfaceMgr> interfaces, taskscheduler& scheduler)
        : _interfaces(std::move(interfaces)), _scheduler(scheduler) {}
    std::string HostLabel() override { return _interfaces->HostNameText(); }
    std::string DefaultInstanceLabel() override { return kInstanceLabel; }
    HostRecords GetHostRecords(uint32_t ifindex) override { return _interfaces->GetHostRecords(ifindex); }
    std::vector<uint32_t> InterfaceIndices() override { return {kIfIndex}; }
    bool HasSockets() override { return true; }
    bool Send(uint32_t, uint16_t, const std::shared_ptr<DnsMessage>& message, const std::shared_ptr<SockAddress>&) override {
        message->Serialize();
        return true;
    }
    void RememberMulticast(uint32_t ifindex, const DnsMessage& response) override {
        sentrecords::Instance().AddMessage(ifindex, 0, response, platform::SteadyNow());
    }
    void RegisterInterest(uint32_t, const dnsname&, uint16_t, const InterestCallback&) override {}
    void UnregisterInterest(uint32_t, const dnsname&, uint16_t, const InterestCallback&) override {}
    void Enqueue(CallbackPtr) override {}
    taskscheduler& Scheduler() override { return _scheduler; }

private:
    std::shared_ptr<InterfaceMgr> _interfaces;
    taskscheduler& _scheduler;
};

// A legacy unicast query (id, one question) in wire form.
std::vector<uint8_t> Query(uint16_t id, const dnsname& name, uint16_t type) {
    DnsQueryMessage query;
    query._id = id;
    query.AddRecord(Questions, std::make_shared<dnsquestion>(name, type, dnsclass::IN, false));
    return query.Serialize().at(0);
}

__attribute__((noinline)) void ReplayQueries(receiveloop& loop, const std::vector<std::vector<uint8_t>>& queries,
                                             const SockAddress& source, size_t count, size_t batch) {
    for (size_t i = 0; i < count;) {
        platform::ClockReadingScope oneReading;
        for (size_t k = 0; k < batch && i < count; ++k, ++i) {
            const auto& q = queries[i % queries.size()];
            loop.HandleDatagram(kIfIndex, q.data(), q.size(), source);
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s COUNT [BATCH]\n", argv[0]);
        return 2;
    }
    const size_t count = std::strtoull(argv[1], nullptr, 10);
    const size_t batch = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
    if (batch == 0) return 2;

    // Protocol time of our own until the instance is announced (eight announcements, about
    // 128 s), then the real clock for the queries.
    platform::SetSteadyClockForTesting([] { return g_now; });

    InterfaceMgr::Environment machine;
    machine.adapters = [] {
        platform::Adapter a;
        a.index = kIfIndex;
        a.name = "eth0";
        a.if_type = platform::kIfTypeEthernet;
        a.oper_status = platform::OperStatus::Up;
        a.flags = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
        a.hardware_address = {0x02, 0x4c, 0x00, 0x00, 0x00, 0x02};
        a.addresses = {Address(AF_INET, "198.18.0.1", 24), Address(AF_INET6, "fe80::1", 64)};
        return std::vector<platform::Adapter>{a};
    };
    machine.createSocket = [](uint32_t, const SockAddressPtr&) -> SocketHandle {
        throw std::runtime_error("answer_replay opens no socket");
    };
    machine.hostName = [] { return std::optional<std::string>(kHost); };
    machine.prettyHostName = [] { return std::string(); };
    machine.watchChanges = false;
    auto interfaces = std::make_shared<InterfaceMgr>(machine);
    interfaces->InitAddrs();

    taskscheduler scheduler;
    scheduler.RegisterRunningThread();
    SetResponderEnvironmentForTesting(std::make_shared<ReplayEnvironment>(interfaces, scheduler));
    ResponseHooks hooks;  // the announcer manager collects, as in the engine
    hooks.send = [](uint32_t, uint16_t, const std::shared_ptr<DnsMessage>& message, const std::shared_ptr<SockAddress>&) {
        for (const auto& datagram : message->Serialize()) g_bytes += datagram.size();
        ++g_sent;
        return true;
    };
    hooks.scheduler = &scheduler;
    SetResponseHooksForTesting(hooks);

    const auto txt = std::make_shared<dnstxt::Strings>();
    for (const std::string s : {"k=v", "path=/bench"})
        txt->push_back(std::make_shared<std::string>(std::string(1, static_cast<char>(s.size())) + s));
    uint64_t handle = 0;
    const TMDNS_Status status = announcermgr::Start(
        &handle, 0, kInstanceLabel, kType, "", 7100, txt,
        [](uint64_t, TMDNS_Status, NotificationState, const char*, const char*, const char*, void*) {}, nullptr);
    if (status != TMDNS_Success) {
        std::fprintf(stderr, "advertising failed: %d\n", static_cast<int>(status));
        return 1;
    }
    for (int ms = 0; ms < 200000; ms += 10) {
        scheduler.RunDueTasks();
        g_now += milliseconds(10);
    }
    if (announcermgr::Snapshot().at(0)->State() != Announced) {
        std::fprintf(stderr, "the instance was not announced\n");
        return 1;
    }
    platform::SetSteadyClockForTesting({});
    g_sent = 0;
    g_bytes = 0;

    const dnsname type = dnsname(kType) + dnsname("local");
    const dnsname instance = dnsname::FromLabel(kInstanceLabel) + type;
    const dnsname host = dnsname::FromLabel(kHost) + dnsname("local");
    const std::vector<std::vector<uint8_t>> queries = {
        Query(1, type, dnstype::PTR), Query(2, instance, dnstype::SRV), Query(3, instance, dnstype::TXT),
        Query(4, host, dnstype::A)};

    receiveloop::Hooks loopHooks;
    loopHooks.isLocal = [](uint32_t, const SockAddress&) { return true; };
    loopHooks.isOwnAddress = [](const SockAddress&) { return false; };
    loopHooks.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
    loopHooks.updateCache = [](uint32_t, const DnsMessage&, const SockAddress&) {};
    loopHooks.findAnswers = [](uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query) {
        FindAnswers(ifIndex, source, query);
    };
    receiveloop loop(loopHooks);
    const auto source = SockAddress::FromString("198.18.0.3", 40000);
    ReplayQueries(loop, queries, source, count, batch);
    std::printf("{\"queries\": %zu, \"responses\": %llu, \"bytes\": %llu}\n", count, g_sent, g_bytes);

    announcermgr::Stop(handle);
    SetResponseHooksForTesting({});
    SetResponderEnvironmentForTesting({});
    return g_sent == count ? 0 : 1;
}
