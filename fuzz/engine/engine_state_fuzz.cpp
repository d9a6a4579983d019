// Stateful fuzzing of the engine: a sequence of datagrams (queries and responses, from a few
// senders and interfaces, with time passing between them) goes through the receive loop into
// the record cache and an instance advertised through the announcer manager, on a fake
// environment without sockets. After
// every datagram and every pass of housekeeping the invariants below must hold; a breach
// aborts, so libFuzzer keeps the input.
//
// Input: steps of [selector byte][time byte][length, 2 bytes big-endian][datagram bytes].
//   selector bits 0-1: sender (198.18.0.2, 198.18.0.3, fe80::2, 198.18.1.9)
//   selector bit 2:    interface 3 instead of 2
//   selector bit 3:    sender port 40000 instead of 5353 (a legacy resolver)
//   selector bit 4:    the time byte counts seconds instead of 4-millisecond steps
// The time passes before the datagram arrives. A length beyond the input takes what is left.
#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/asciicase.h"
#include "engine/cache/recordcache.h"
#include "engine/core/receiveloop.h"
#include "engine/core/sendresponse.h"
#include "engine/dns/dnsrecords.h"
#include "engine/responder/announcer.h"
#include "engine/responder/announcermgr.h"
#include "engine/responder/responderenv.h"
#include "engine/sched/taskscheduler.h"
#include "support/fakeclock.h"

namespace {

using namespace tmdns;

constexpr size_t kCacheBound = 64;  // small, so that inputs reach the bound
constexpr const char* kHost = "myhost";
constexpr const char* kServiceType = "_zel-qa._tcp";

[[noreturn]] void Breach(const char* what, const std::string& detail) {
    std::fprintf(stderr, "invariant broken: %s: %s\n", what, detail.c_str());
    std::abort();
}

dnsa::Address V4(const char* text) {
    dnsa::Address a{};
    inet_pton(AF_INET, text, a.data());
    return a;
}
dnsaaaa::Address V6(const char* text) {
    dnsaaaa::Address a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

// The names this host may answer for: its host name, and the instance's names as the
// announcer holds them now (a conflict may have renamed the instance).
std::set<std::string> OwnedNames(const announcer& a) {
    std::set<std::string> names = {dnsname(std::string(kHost) + ".local").ToString(),
                                   dnsname(std::string(kServiceType) + ".local").ToString(),
                                   dnsname("_services._dns-sd._udp.local").ToString(), a.InstanceName().ToString()};
    for (const auto& s : a.Subtypes()) names.insert((dnsname::FromLabel(s) + dnsname("_sub." + std::string(kServiceType) + ".local")).ToString());
    return names;
}

std::string Lower(std::string s) {
    for (char& c : s) c = FoldAscii(c);
    return s;
}

class World;

class FuzzEnvironment : public ResponderEnvironment {
public:
    FuzzEnvironment(recordcache& cache, taskscheduler& scheduler, World& world)
        : _cache(cache), _scheduler(scheduler), _world(world) {}

    std::string HostLabel() override { return kHost; }
    std::string DefaultInstanceLabel() override { return "Office PC"; }
    HostRecords GetHostRecords(uint32_t ifindex) override {
        const dnsname name = dnsname::FromLabel(kHost) + dnsname("local");
        HostRecords r;
        r.a = std::make_shared<dnsa>(name, dnsclass::IN, true, kHostRecordTtl, V4(ifindex == 2 ? "198.18.0.1" : "198.18.1.1"));
        if (ifindex == 2) r.aaaa = std::make_shared<dnsaaaa>(name, dnsclass::IN, true, kHostRecordTtl, V6("fe80::1"));
        r.nsec = std::make_shared<dnsnsec>(name, dnsclass::IN, true, kOtherRecordTtl, name, 0,
                                           ifindex == 2 ? std::string("\x40\x00\x00\x08", 4) : std::string("\x40", 1));
        return r;
    }
    std::vector<uint32_t> InterfaceIndices() override { return {2, 3}; }
    bool HasSockets() override { return true; }
    bool Send(uint32_t, uint16_t, const std::shared_ptr<DnsMessage>& message, const std::shared_ptr<SockAddress>&) override;
    void RememberMulticast(uint32_t ifindex, const DnsMessage& response) override {
        sentrecords::Instance().AddMessage(ifindex, 0, response, platform::SteadyNow());
    }
    void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type, const InterestCallback& cb) override {
        _cache.RegisterInterest(ifindex, name, type, cb);
    }
    void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type, const InterestCallback& cb) override {
        _cache.UnregisterInterest(ifindex, name, type, cb);
    }
    void Enqueue(CallbackPtr) override {}  // user notifications are not part of this run
    taskscheduler& Scheduler() override { return _scheduler; }

private:
    recordcache& _cache;
    taskscheduler& _scheduler;
    World& _world;
};

const char* const kSenders[] = {"198.18.0.2", "198.18.0.3", "fe80::2", "198.18.1.9"};

// One run: fresh clock, cache, scheduler, announcer and receive loop per input.
class World {
public:
    World() : _cache(kCacheBound) {
        _scheduler.RegisterRunningThread();
        ResetAnsweringForTesting();
        _env = std::make_shared<FuzzEnvironment>(_cache, _scheduler, *this);

        // The announcer manager answers and decides at send time what of a response may still
        // leave, as in the engine.
        ResponseHooks hooks;
        hooks.scheduler = &_scheduler;
        hooks.send = [this](uint32_t, uint16_t, const std::shared_ptr<DnsMessage>& m, const std::shared_ptr<SockAddress>&) {
            CheckSent(*m);
            return true;
        };
        SetResponseHooksForTesting(hooks);

        receiveloop::Hooks loop;
        loop.isLocal = [](uint32_t, const SockAddress&) { return true; };
        loop.isOwnAddress = [](const SockAddress&) { return false; };
        loop.isOwnDatagram = [](uint32_t, const uint8_t*, size_t) { return false; };
        loop.updateCache = [this](uint32_t ifIndex, const DnsMessage& m, const SockAddress& sender) {
            _cache.UpdateFromResponse(ifIndex, m, sender);
        };
        loop.findAnswers = [](uint32_t ifIndex, const SockAddress& s, const std::shared_ptr<DnsMessage>& q) {
            AnswerQuery(ifIndex, s, q);
        };
        loop.collectKeepAlive = [this](CacheRecordList& out) { _cache.CollectKeepAlive(out); };
        loop.keepAlive = [](const CacheRecordPtr&) {};
        loop.sweep = [this] { _cache.Sweep(); };
        loop.nextCacheEventMs = [this] { return _cache.MillisecondsToNextEvent(); };
        loop.dump = [this] { return _cache.Dump(); };
        loop.runDueTasks = [this] { return _scheduler.RunDueTasks(); };
        _loop = std::make_unique<receiveloop>(loop);

        // A browser's interests, so that responses from the network are kept.
        _interest = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, std::shared_ptr<dnsresrecord>) { return true; });
        _cache.RegisterInterest(0, dnsname(std::string(kServiceType) + ".local"), dnstype::PTR, _interest);
        _cache.RegisterInterest(0, dnsname("_http._tcp.local"), recordcache::kTypeAny, _interest);
        _cache.RegisterInterest(0, dnsname("peer.local"), recordcache::kTypeAny, _interest);

        SetResponderEnvironmentForTesting(_env);
        const TMDNS_Status started = announcermgr::Start(
            &_handle, 0, "Printer", (std::string(kServiceType) + ",_printer").c_str(), nullptr, 8080, {},
            [](uint64_t, TMDNS_Status, NotificationState, const char*, const char*, const char*, void*) {}, nullptr);
        if (started != TMDNS_Success) Breach("the advertisement did not start", std::to_string(started));
        _announcer = announcermgr::Snapshot().at(0);
        Pass(200);  // between the first probes: the input decides when probing ends
    }
    ~World() {
        announcermgr::Stop(_handle);
        _announcer.reset();
        SetResponderEnvironmentForTesting(nullptr);
        _cache.UnregisterInterest(0, dnsname(std::string(kServiceType) + ".local"), dnstype::PTR, _interest);
        SetResponseHooksForTesting({});
        ResetAnsweringForTesting();
    }

    void Step(uint8_t selector, uint8_t time, const uint8_t* data, size_t length) {
        const uint32_t ifIndex = (selector & 0x04) ? 3 : 2;
        const uint16_t port = (selector & 0x08) ? 40000 : kMdnsPort;
        SockAddress source = SockAddress::FromString(kSenders[selector & 0x03], port);
        Pass((selector & 0x10) ? int64_t{time} * 1000 : int64_t{time} * 4);
        _loop->HandleDatagram(ifIndex, data, length, source);
        CheckCache(false);
    }

    // Time passes; the receive loop wakes for every due task and for its idle housekeeping.
    void Pass(int64_t ms) {
        const auto end = _clock.Now() + boost::posix_time::milliseconds(ms);
        for (;;) {
            int32_t wait = _loop->Housekeeping();
            CheckCache(true);
            if (wait < 0 || wait > receiveloop::kDefaultTimeoutMs) wait = receiveloop::kDefaultTimeoutMs;
            const auto next = _clock.Now() + boost::posix_time::milliseconds(wait + taskscheduler::kEarlyWakeMs);
            if (next > end) break;
            _clock.Set(next);
        }
        _clock.Set(end);
    }

    void CheckSent(const DnsMessage& message) {
        std::vector<DnsMessage::Datagram> datagrams;
        try {
            datagrams = message.Serialize();
        } catch (const std::exception& e) {
            Breach("a response could not be written", e.what());
        }
        const std::set<std::string> owned = _announcer ? OwnedNames(*_announcer) : std::set<std::string>{};
        std::set<std::string> ownedLower;
        for (const auto& n : owned) ownedLower.insert(Lower(n));
        for (const auto& d : datagrams) {
            if (d.size() > MaxDatagramSize) Breach("datagram longer than 1400 bytes", std::to_string(d.size()));
            try {
                const DnsMessage parsed(d.data(), d.size(), nullptr, 0);
                if (!parsed.IsResponse()) continue;  // a probe asks; its authority records are ours by construction
                for (const MessageSection s : {Answers, Authorities, Additional}) {
                    for (size_t i = 0; i < parsed.SectionSize(s); ++i) {
                        const std::string name = parsed.GetRecord(s, i)->Name().ToString();
                        if (!ownedLower.count(Lower(name))) Breach("answer for a name we do not own", name);
                    }
                }
            } catch (const std::exception& e) {
                Breach("a sent datagram does not parse", e.what());
            }
        }
    }

    void CheckCache(bool swept) {
        for (const uint32_t ifIndex : {2u, 3u}) {
            const size_t count = _cache.RecordCount(ifIndex);
            if (count > kCacheBound) Breach("cache above its bound", std::to_string(count));
            for (const char* sender : kSenders) {
                const size_t held = _cache.RecordCountFrom(ifIndex, SockAddress::FromString(sender, kMdnsPort));
                if (held > _cache.MaxRecordsPerSender()) Breach("a sender above its share", sender);
            }
            if (!swept) continue;
            for (const auto& r : _cache.Records(ifIndex)) {
                if (r->IsExpired()) Breach("expired record left after a sweep", r->ToString());
            }
        }
    }

private:
    testsupport::FakeClock _clock;
    recordcache _cache;
    taskscheduler _scheduler;
    std::shared_ptr<FuzzEnvironment> _env;
    std::unique_ptr<receiveloop> _loop;
    InterestCallback _interest;
    uint64_t _handle = 0;
    AnnouncerPtr _announcer;
};

bool FuzzEnvironment::Send(uint32_t, uint16_t, const std::shared_ptr<DnsMessage>& message,
                           const std::shared_ptr<SockAddress>&) {
    _world.CheckSent(*message);
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World world;
    size_t pos = 0;
    for (int steps = 0; pos + 4 <= size && steps < 64; ++steps) {
        const uint8_t selector = data[pos];
        const uint8_t time = data[pos + 1];
        size_t length = size_t{data[pos + 2]} << 8 | data[pos + 3];
        pos += 4;
        if (length > size - pos) length = size - pos;
        world.Step(selector, time, data + pos, length);
        pos += length;
    }
    world.Pass(5000);
    return 0;
}
