/*
 * Lets responder code run in a test without a network or real time. Calls that would leave the
 * process are logged with the fake time or their arguments, and answers to the responder's
 * questions come from public fields that a test may change between steps. Sends go straight to the
 * log unless batching is on, when they wait in the innermost open batch. Advertise notifications
 * go to a separate list shared by the whole process, so a test that reads it has to clear it
 * first.
 */
#pragma once
// A responder environment without sockets: a fake clock, a private scheduler driven by hand,
// recorded sends, interests and notifications, and host records per interface.
#include <arpa/inet.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <map>
#include <optional>
#include <stdexcept>
#include <memory>
#include <string>
#include <vector>

#include "engine/api/tmdns.h"
#include "engine/responder/responderenv.h"
#include "platform/clock.h"
#include "support/fakeclock.h"
#include "support/fakeschedulerenv.h"

namespace tmdns::testing {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

// Starts at 2026-01-01 00:00 UTC.
class FakeClock : public testsupport::FakeClock {
public:
    FakeClock() : testsupport::FakeClock(boost::posix_time::time_from_string("2026-01-01 00:00:00.000")) {}
};

// The bytes are in network order, as inet_pton writes them. The text must be a valid dotted
// address, because the parse result is not passed on.
inline dnsa::Address V4(const char* text) {
    dnsa::Address a{};
    inet_pton(AF_INET, text, a.data());
    return a;
}
inline dnsaaaa::Address V6(const char* text) {
    dnsaaaa::Address a{};
    inet_pton(AF_INET6, text, a.data());
    return a;
}

class FakeEnv : public testsupport::FakeSchedulerEnvironment<ResponderEnvironment> {
public:
    struct Sent {
        ptime at;
        uint32_t ifindex;
        std::shared_ptr<DnsMessage> message;
    };
    // One entry per call, so the list is a history and not the set of current interests:
    // unregistering adds an entry with registered false and removes nothing.
    struct Interest {
        bool registered;
        uint32_t ifindex;
        std::string name;
        InterestCallback callback;
    };

    explicit FakeEnv(FakeClock& clock) : FakeSchedulerEnvironment(clock) {}

    std::string HostLabel() override { return host; }
    std::string DefaultInstanceLabel() override { return description; }
    HostRecords GetHostRecords(uint32_t ifindex) override {
        HostRecords r;
        const auto it = addresses.find(ifindex);
        // An entry with neither address counts as no entry at all. Callers therefore get at least
        // one address record or an exception.
        if (it == addresses.end() || (!it->second.v4 && !it->second.v6)) throw std::runtime_error("no addresses for interface");
        const dnsname name = dnsname::FromLabel(host) + dnsname("local");
        // The bitmap is as long as its highest type needs. AAAA is type 28, which is byte 3, bit 4
        // from the top, 0x08, so four bytes; A is type 1, byte 0, 0x40, so one byte is enough
        // without IPv6.
        std::string bitmap(it->second.v6 ? 4 : 1, '\0');
        if (it->second.v4) {
            r.a = std::make_shared<dnsa>(name, dnsclass::IN, true, 120, *it->second.v4);
            bitmap[0] = 0x40;
        }
        if (it->second.v6) {
            r.aaaa = std::make_shared<dnsaaaa>(name, dnsclass::IN, true, 120, *it->second.v6);
            bitmap[3] = 0x08;
        }
        r.nsec = std::make_shared<dnsnsec>(name, dnsclass::IN, true, 4500, name, 0, bitmap);
        return r;
    }
    std::vector<uint32_t> InterfaceIndices() override { return indices; }
    bool HasSockets() override { return sockets; }
    // The time is taken here, not when a batch ends. The message is kept by pointer, so later
    // changes to the same object show in the log. Sending cannot fail in this fake.
    bool Send(uint32_t ifindex, uint16_t, const std::shared_ptr<DnsMessage>& message,
              const std::shared_ptr<SockAddress>&) override {
        (_held.empty() ? sent : _held.back()).push_back({_clock.Now(), ifindex, message});
        return true;
    }
    // With `batches`, sends wait in the innermost open batch and reach `sent` when it ends,
    // as the engine's send batches write theirs.
    std::shared_ptr<void> BeginSendBatch() override {
        if (!batches) return nullptr;
        // A token whose destruction ends the batch. It cannot be copied, because each destruction
        // removes one list from _held, and it keeps a plain pointer, so the environment must
        // outlive it.
        struct Batch {
            explicit Batch(FakeEnv* owner) : env(owner) {}
            Batch(const Batch&) = delete;
            Batch& operator=(const Batch&) = delete;
            FakeEnv* env;
            ~Batch() {
                // Takes the last list whichever token is dying, so batches must end innermost
                // first. The sends go to the main log and not to an outer batch: with A sent in
                // the outer and B in the inner batch, the log reads B, A.
                auto held = std::move(env->_held.back());
                env->_held.pop_back();
                env->sent.insert(env->sent.end(), held.begin(), held.end());
            }
        };
        _held.emplace_back();
        return std::make_shared<Batch>(this);
    }
    void RememberMulticast(uint32_t ifindex, const DnsMessage& response) override {
        // Copied because only a reference is passed in, which the caller may reuse.
        remembered.push_back({_clock.Now(), ifindex, std::make_shared<DnsMessage>(response)});
    }
    void RegisterInterest(uint32_t ifindex, const dnsname& name, uint16_t, const InterestCallback& cb) override {
        interests.push_back({true, ifindex, name.ToString(), cb});
    }
    void UnregisterInterest(uint32_t ifindex, const dnsname& name, uint16_t, const InterestCallback& cb) override {
        interests.push_back({false, ifindex, name.ToString(), cb});
    }
    // The latest interest callback registered.
    InterestCallback LastRegistered() const {
        // Searches from the newest entry back and does not check whether that interest was
        // unregistered later. Null if none was registered.
        for (auto it = interests.rbegin(); it != interests.rend(); ++it) {
            if (it->registered) return it->callback;
        }
        return nullptr;
    }

    struct Addresses {
        std::optional<dnsa::Address> v4;
        std::optional<dnsaaaa::Address> v6;
    };
    std::string host = "myhost";
    std::string description = "Office PC";
    std::map<uint32_t, Addresses> addresses{{2, {V4("198.18.0.1"), V6("fe80::1")}}, {3, {V4("198.18.1.1"), std::nullopt}}};
    // Interface 3 has an address above but is not listed here, so a test reaches it only by naming
    // it or by changing this list.
    std::vector<uint32_t> indices{2};
    bool sockets = true;
    bool batches = false;
    std::vector<Sent> sent;
    std::vector<Sent> remembered;  // multicasts handed to the sent-records memory
    std::vector<Interest> interests;

private:
    std::vector<std::vector<Sent>> _held;  // the open batches' sends, innermost last
};

// What an advertise callback saw.
struct Notification {
    uint64_t handle;
    NotificationState state;
    std::string instance;
    std::string type;
    std::string domain;
};

inline std::vector<Notification>& Notifications() {
    // One list for all source files that include this header, and it lives until the process ends,
    // so entries carry over from one test to the next.
    static std::vector<Notification> list;
    return list;
}

inline void RecordingCallback(uint64_t handle, TMDNS_Status, NotificationState state, const char* instance,
                              const char* type, const char* domain, void*) {
    // The three names are copied into strings, so they stay readable after the callback returns;
    // none of them may be null.
    Notifications().push_back({handle, state, instance, type, domain});
}

inline std::shared_ptr<SockAddress> Source(const char* address, uint16_t port) {
    return std::make_shared<SockAddress>(SockAddress::FromString(address, port));
}

}  // namespace tmdns::testing
