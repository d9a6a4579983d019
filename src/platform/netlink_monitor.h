#pragma once
// Interface and address change notification: one thread reads an rtnetlink socket joined to
// the link, IPv4 address and IPv6 address groups and calls the subscribers with a small
// event per change.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/netif.h"

namespace platform {

enum class NetChangeKind : uint8_t {
    LinkChanged,     // RTM_NEWLINK: a link appeared or changed (flags, operational state, name)
    LinkRemoved,     // RTM_DELLINK
    AddressAdded,    // RTM_NEWADDR (also sent when an address's flags or lifetimes change)
    AddressRemoved,  // RTM_DELADDR
    // Notifications were lost (socket buffer overrun, a cut or malformed datagram): what
    // changed is unknown, so everything must be read again. ifindex is 0.
    Resync,
};

struct NetChange {
    NetChangeKind kind = NetChangeKind::Resync;
    uint32_t ifindex = 0;
    int family = 0;        // address events: AF_INET or AF_INET6; 0 otherwise
    uint32_t if_type = 0;  // interface type number (kIfTypeEthernet, ...); 0 when unknown
    uint16_t arphrd = 0;   // link events: ARPHRD_* of the message
    uint32_t link_flags = 0;  // link events: IFF_* of the message
    std::string name;         // link events: the interface name when the message carried it
};

// The changes one received datagram describes, in message order, with if_type still 0.
// A malformed or cut datagram contributes one Resync after what could be read.
std::vector<NetChange> ChangesFromDatagram(std::span<const uint8_t> bytes);

// The netlink socket could not be set up; code() holds the errno.
class NetlinkError : public std::system_error {
public:
    using std::system_error::system_error;
};

class NetlinkMonitor {
public:
    using Callback = std::function<void(const NetChange&)>;
    using SubscriptionId = uint64_t;

    // sysfs_root is where interface types are looked up for address events; the thread
    // carries thread_name (platform/thread_name.h).
    explicit NetlinkMonitor(std::filesystem::path sysfs_root = std::filesystem::path(kSysClassNet),
                            std::string thread_name = "netlink");
    ~NetlinkMonitor();  // Stop()
    NetlinkMonitor(const NetlinkMonitor&) = delete;
    NetlinkMonitor& operator=(const NetlinkMonitor&) = delete;

    // Opens the socket and starts the thread; does nothing when already running. Changes
    // before Start are not reported (no initial notification). Throws NetlinkError.
    void Start();

    // Wakes the thread and joins it; closes the socket. Called from a subscriber it only
    // tells the thread to end after that call returns (the next Start or the destructor
    // joins it). The monitor must not be destroyed from a subscriber.
    void Stop();

    bool IsRunning() const { return _running.load(); }

    // Subscribers run on the monitor thread, in subscription order, one change at a time.
    // They must be cheap (schedule work, do not do it). What a subscriber throws is caught
    // and counted. Ids are never 0.
    SubscriptionId Subscribe(Callback callback);

    // After Unsubscribe returns the callback is not running and will not be called again,
    // except when Unsubscribe is called from a subscriber (then it is not called again).
    // So it must not be called while holding a lock that a subscriber takes.
    void Unsubscribe(SubscriptionId id);

    // Number of exceptions thrown by subscribers so far.
    uint64_t SubscriberFailures() const { return _subscriber_failures.load(); }

    // Runs one datagram through the same parsing, type lookup and dispatch as a received one
    // (tests only; opens nothing).
    void ProcessDatagramForTesting(std::span<const uint8_t> bytes) { ProcessDatagram(bytes); }

private:
    struct Subscriber {
        SubscriptionId id;
        Callback callback;
        std::atomic<bool> active{true};
    };

    void Run(int netlink_fd, int wake_fd);
    void ProcessDatagram(std::span<const uint8_t> bytes);
    void Enrich(NetChange& change);
    void Dispatch(const NetChange& change);
    void JoinThread();

    const std::filesystem::path _sysfs_root;
    const std::string _thread_name;

    std::mutex _state_mutex;  // Start/Stop; guards _thread, the descriptors
    std::thread _thread;
    std::atomic<std::thread::id> _thread_id{};
    std::atomic<bool> _running{false};
    int _netlink_fd = -1;
    int _wake_fd = -1;  // eventfd polled with the socket; written by Stop

    std::mutex _subscribers_mutex;  // guards _subscribers and _next_id; never held while calling
    std::vector<std::shared_ptr<Subscriber>> _subscribers;
    SubscriptionId _next_id = 1;
    std::mutex _dispatch_mutex;  // held by the thread while it calls subscribers
    std::atomic<std::thread::id> _dispatching_thread{};  // the holder of _dispatch_mutex

    // Interface types learned from link messages and lookups, by index; monitor thread only,
    // so address events of an interface being removed still carry its type.
    std::unordered_map<uint32_t, uint32_t> _types;

    std::atomic<uint64_t> _subscriber_failures{0};
};

}  // namespace platform
