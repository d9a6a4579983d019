/*
 * Stands in for QuerierEnvironment and keeps everything in public fields: a test puts interfaces
 * and records into indices and cache, then reads what the querier did from sent, interests and
 * waits. Interests and cached records use the same text key, so a registration, a lookup and a
 * report meet only if index, name without regard to case, and type agree. Report plays the part of
 * the cache and runs the matching callbacks directly in the caller.
 */
#pragma once
// A querier environment without sockets: a fake clock, a private scheduler driven by hand,
// recorded questions and notifications, a record table standing in for the cache, and a
// callback queue delivered by hand (the scheduler and the queue: FakeSchedulerEnvironment).
#include <arpa/inet.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/base/asciicase.h"
#include "engine/dns/dnsrecords.h"
#include "engine/query/querierenv.h"
#include "support/fakeclock.h"
#include "support/fakeschedulerenv.h"

namespace tmdns::testing {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

class FakeQuerierEnv : public testsupport::FakeSchedulerEnvironment<QuerierEnvironment> {
public:
    struct Sent {
        ptime at;
        uint32_t ifindex;
        uint16_t family;
        std::shared_ptr<DnsMessage> message;
    };

    explicit FakeQuerierEnv(testsupport::FakeClock& clock) : FakeSchedulerEnvironment(clock) {}

    std::vector<uint32_t> InterfaceIndices() override { return indices; }
    bool HasInterface(uint32_t ifindex) override { return std::count(indices.begin(), indices.end(), ifindex) != 0; }
    // Sending always succeeds. The entry shares the message with the querier and does not copy it,
    // and takes its time from the fake clock.
    bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message) override {
        sent.push_back({_clock.Now(), ifindex, family, message});
        return true;
    }
    void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type, const InterestCallback& cb) override {
        auto& slot = interests[Key(ifindex, name, type)];
        // Removing the callback first means that registering it twice leaves one entry, so it is
        // not called twice for one report.
        std::erase(slot, cb);
        slot.push_back(cb);
    }
    void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t type, const InterestCallback& cb) override {
        const auto it = interests.find(Key(ifindex, name, type));
        if (it == interests.end()) return;
        std::erase(it->second, cb);
        // Empty entries are dropped because Interested checks only whether the key exists.
        if (it->second.empty()) interests.erase(it);
    }
    bool GetRecords(uint32_t ifindex, const dnsname& name, uint16_t type, CacheRecordList& out) override {
        const auto it = cache.find(Key(ifindex, name, type));
        // A key without an entry gives false and leaves out untouched, while an entry holding an
        // empty list gives true.
        if (it == cache.end()) return false;
        out = it->second;
        return true;
    }
    void WaitForQueuedCallbacks() override { ++waits; }

    // What the cache would report to the interest of (ifindex, name, type).
    void Report(uint32_t ifindex, CacheEvent event, const std::shared_ptr<dnsresrecord>& record, uint16_t type = 0) {
        // Type 0 means the record's own type. Any other value sends the record to the interest of
        // that type, whatever the record's type is.
        const auto it = interests.find(Key(ifindex, record->Name(), type ? type : record->Type()));
        if (it == interests.end()) return;
        // The last unregistration erases the map entry, which would leave the loop on a destroyed
        // vector. A callback removed by an earlier one in this round is still called.
        const auto callbacks = it->second;  // a callback may unregister
        for (const auto& cb : callbacks) (*cb)(ifindex, event, record);
    }
    bool Interested(uint32_t ifindex, const std::string& name, uint16_t type) const {
        return interests.count(Key(ifindex, dnsname(name), type)) != 0;
    }

    static std::string Key(uint32_t ifindex, const dnsname& name, uint16_t type) {
        std::string lower = name.ToString();
        // DNS names compare without regard to ASCII case, so the key is folded to make both
        // spellings meet.
        for (char& c : lower) c = FoldAscii(c);
        return std::to_string(ifindex) + " " + lower + " " + std::to_string(type);
    }

    std::vector<uint32_t> indices{2};
    std::vector<Sent> sent;
    std::map<std::string, std::vector<InterestCallback>> interests;
    std::map<std::string, CacheRecordList> cache;
    int waits = 0;
};

// The type name is the owner, and the target is the instance label in front of it: Printer with
// _http._tcp.local points to Printer._http._tcp.local.
inline std::shared_ptr<dnsptr> Ptr(const std::string& type, const std::string& instanceLabel, uint32_t ttl = 4500) {
    const dnsname typeName(type);
    return std::make_shared<dnsptr>(typeName, dnsclass::IN, false, ttl, dnsname::FromLabel(instanceLabel) + typeName);
}

inline std::shared_ptr<dnsa> A(const std::string& name, const char* address, uint32_t ttl = 120) {
    dnsa::Address a{};
    inet_pton(AF_INET, address, a.data());
    return std::make_shared<dnsa>(dnsname(name), dnsclass::IN, true, ttl, a);
}

}  // namespace tmdns::testing
