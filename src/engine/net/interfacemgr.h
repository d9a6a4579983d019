#pragma once
// InterfaceMgr: the machine's usable interfaces and their addresses, the engine's mDNS
// socket of each interface and family, the subscribers told about address changes, and the
// host's own names.
#include <netinet/in.h>

#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "engine/dns/dnsa.h"
#include "engine/dns/dnsaaaa.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/dnsnsec.h"
#include "engine/net/mdnssocket.h"
#include "engine/base/addresschange.h"
#include "engine/base/sockaddress.h"
#include "platform/interface_selection.h"
#include "platform/netif.h"

namespace platform {
class NetlinkMonitor;
struct NetChange;
}  // namespace platform

namespace tmdns {

// Bits of SockAddress::_flags for a local address.
constexpr uint32_t kIfFlagUp = 0x1;
constexpr uint32_t kIfFlagLoopback = 0x4;
constexpr uint32_t kIfFlagTypeBit4Clear = 0x10;  // bit 4 (16) of the interface type is clear

// Subscriber of address changes. Called on the thread that runs the change handling (the
// engine thread), with no lock of the manager held. One call per address that came or went;
// of the added addresses of one change handling, the first of an interface that had no
// socket says Interface, the first of a new family of an interface says Family.
class InterfaceChangeEvent {
public:
    virtual ~InterfaceChangeEvent() = default;
    virtual void OnInterfaceAddressAdded(uint32_t ifindex, uint16_t family, AddressChangeScope scope) = 0;
    virtual void OnInterfaceAddressRemoved(uint32_t ifindex, uint16_t family, AddressChangeScope scope) = 0;
};

// The engine's own address records of one interface (RFC 6762 section 6.1 for the NSEC).
// Shared by every response that carries them: never changed once built.
struct HostRecords {
    std::shared_ptr<dnsa> a;
    std::shared_ptr<dnsaaaa> aaaa;
    std::shared_ptr<dnsnsec> nsec;
};

using SockAddressPtr = std::shared_ptr<SockAddress>;
using AddressList = std::vector<SockAddressPtr>;
// Interface index -> that interface's sockets (at most one per family).
using SocketMap = std::map<uint32_t, std::vector<InterfaceSocketPtr>>;

// --- The enumeration, as pure functions over the platform's adapter list ---

// The adapter carries usable mDNS addresses: not a tunnel (131) nor the software loopback
// (24), operationally up, not loopback, multicast capable.
bool IsUsableAdapter(const platform::Adapter& adapter);

// Mask of `prefixLength` leading one bits; 0 (unknown) and anything above 128 give 128.
std::array<uint8_t, 16> Ipv6MaskFromPrefixLength(uint8_t prefixLength);

// One SockAddress per usable address (every IPv4 address and every IPv6 link-local address
// of the usable adapters that `selection` selects), in adapter order and then the system's
// address order. `now` dates the lease ends. Throws std::runtime_error "physical address too
// large".
AddressList SockAddressesFromAdapters(const std::vector<platform::Adapter>& adapters,
                                      const boost::posix_time::ptime& now,
                                      const platform::InterfaceSelection& selection = {});

// True when `sender` lies in the subnet of the local address `own`. Throws
// std::runtime_error "called for v4 address on non-v4 instance" (IPv4 sender, `own` not
// IPv4), "called for v6 address on non-v6 instance", or "addr was not v4 or v6".
bool IsInSubnet(const SockAddress& own, const SockAddress& sender);

class InterfaceMgr : public std::enable_shared_from_this<InterfaceMgr> {
public:
    using AdapterSource = std::function<std::vector<platform::Adapter>()>;
    using SocketFactory = std::function<SocketHandle(uint32_t ifindex, const SockAddressPtr& address)>;

    // What the manager reads of the machine; tests replace parts of it.
    struct Environment {
        AdapterSource adapters;          // default platform::EnumerateAdapters
        SocketFactory createSocket;      // default CreateSocket
        std::function<std::optional<std::string>()> hostName;  // default platform::HostName
        std::function<std::string()> prettyHostName;           // default platform::ComputerDescription
        // The interfaces to use, read by InitAddrs; default platform::ReadInterfaceSelection
        // (MDNSDOVEX_INTERFACES). Empty: the default selection.
        std::function<platform::InterfaceSelectionReading()> interfaceSelection;
        bool watchChanges = true;        // InitAddrs starts the netlink monitor
    };
    static Environment SystemEnvironment();

    explicit InterfaceMgr(Environment environment = SystemEnvironment());
    ~InterfaceMgr();
    InterfaceMgr(const InterfaceMgr&) = delete;
    InterfaceMgr& operator=(const InterfaceMgr&) = delete;

    // The process-wide manager, created on first use. It stays until the process ends;
    // Shutdown empties it, and it can be initialised again afterwards.
    static std::shared_ptr<InterfaceMgr> Instance();

    // --- names ---
    // gethostname() cut at its first dot, read once and cached; "gethostnamefailed" when
    // it cannot be read.
    std::string HostNameText();
    // The host name as a single-label name, and that label followed by "local".
    dnsname HostLabel();
    dnsname HostName();
    // The pretty host name, else the host name, else "My Computer".
    std::string ComputerDescription();

    // --- lifecycle ---
    // Once until the next Shutdown: traces the host name, reads the interface selection
    // (a refused MDNSDOVEX_INTERFACES is a level-1 trace line and the default) and makes it
    // the process's selection, starts the change notifications and enumerates the adapters.
    // Throws what the enumeration throws and "NotifyIpInterfaceChange failure".
    void InitAddrs();
    // Engine teardown: stops the notifications, forgets the host name and empties the
    // address list, the socket map (closing the sockets once nobody holds them) and the
    // subscriber table.
    void Shutdown();
    bool IsInitialized() const { return _initialized.load(); }

    // Re-enumerates, closes the sockets of vanished interfaces and families, opens sockets
    // for new ones, and tells the subscribers (removals first) which addresses came and
    // went. Runs on the engine thread from the change notification, and on the thread of a
    // user that found the socket map empty.
    void HandleInterfaceChange();

    // --- the address list ---
    AddressList Addresses() const;
    // The own-address test of the receive loop: `address` is one of the usable local
    // addresses (family and address compared; port and scope ignored).
    bool IsOwnAddress(const SockAddress& address) const;
    // `address` is a usable local address of interface `ifindex`.
    bool IsOwnAddressOn(uint32_t ifindex, const SockAddress& address) const;
    // The local-address test of the receive loop: IPv4 link-local (169.254.0.0/16), IPv6
    // link-local (fe80::/10), or inside the subnet of one of `ifindex`'s addresses of its
    // family. Any other family is not local.
    bool IsLocalAddress(uint32_t ifindex, const SockAddress& sender) const;
    // A and AAAA for the last address of each family of the interface, and the NSEC
    // listing them. Throws std::runtime_error "no addresses for interface". The records are
    // built when the address list is (Enumerate) and handed out shared: the same objects
    // until the addresses change or Shutdown.
    HostRecords GetHostRecords(uint32_t ifindex);
    // Index and mask of a local IPv4 address among all IPv4 addresses of the machine (a
    // fresh enumeration). Throws std::runtime_error "address not found".
    std::pair<uint32_t, in_addr> GetNetMaskOfLocalAddress(const in_addr& address) const;

    // --- the socket map ---
    SocketMap Sockets() const;
    // The sockets of one interface; empty when it has none.
    std::vector<InterfaceSocketPtr> SocketsOf(uint32_t ifindex) const;
    bool HasSockets() const;
    size_t SocketCount() const;
    // Indices of the interfaces with at least one socket, ascending.
    std::vector<uint32_t> InterfaceIndices() const;
    bool HasInterface(uint32_t ifindex) const;
    // Interface index of a socket descriptor, or -1.
    int64_t InterfaceOfSocket(int fd) const;

    // --- subscribers ---
    // Returns the id, or 0xFFFFFFFF when the subscriber is null or no id is left.
    uint32_t Subscribe(std::shared_ptr<InterfaceChangeEvent> subscriber, void* context);
    void Unsubscribe(uint32_t id);
    static constexpr uint32_t kInvalidSubscription = 0xFFFFFFFF;

    void FireInterfaceAddressAddedEvent(uint32_t ifindex, uint16_t family, AddressChangeScope scope);
    void FireInterfaceAddressRemovedEvent(uint32_t ifindex, uint16_t family, AddressChangeScope scope);

    // --- change notifications ---
    // Starts the netlink monitor when it is not running; its callback only schedules the
    // change handling (delay 0) on the engine thread. Throws std::runtime_error
    // "NotifyIpInterfaceChange failure".
    void RegisterInterfaceChanges();
    void UnregisterInterfaceChanges();
    // What the monitor thread does with one change (public for tests): ignores changes of
    // interfaces whose type is not Ethernet, 802.11 or tunnel, schedules the rest.
    void OnNetChange(const platform::NetChange& change);
    // True when a change of an interface of this type (0: unknown) is worth a re-scan.
    static bool IsWatchedInterfaceType(uint32_t ifType);

private:
    struct Subscription {
        uint32_t id;
        std::shared_ptr<InterfaceChangeEvent> subscriber;
        void* context;
    };
    struct AddressEvent {
        uint32_t ifindex;
        uint16_t family;
        AddressChangeScope scope;
    };

    void Enumerate();
    void ReadSelection();
    void DumpSockets(const SocketMap& map) const;
    std::vector<Subscription> SubscriberSnapshot() const;

    const Environment _env;

    std::atomic<bool> _initialized{false};
    std::atomic<bool> _addrsInitialised{false};  // InitAddrs ran since the last Shutdown
    // Bumped by Shutdown: change tasks scheduled before it do nothing.
    std::atomic<uint64_t> _generation{0};

    // Lock order: _changeMutex, then _socketLock, then _addrLock. None is held while a
    // subscriber, a socket factory or the scheduler is called, except _changeMutex (which
    // only serialises change handlings and is never taken by readers).
    std::mutex _changeMutex;
    mutable boost::shared_mutex _addrLock;    // guards _addrs; _hostRecords is replaced under it
    AddressList _addrs;
    // The host records of each interface of _addrs (GetHostRecords), read without the lock.
    using HostRecordTable = std::map<uint32_t, HostRecords>;
    std::atomic<std::shared_ptr<const HostRecordTable>> _hostRecords;
    // The interfaces Enumerate takes, set by InitAddrs.
    std::atomic<std::shared_ptr<const platform::InterfaceSelection>> _selection;
    mutable boost::shared_mutex _socketLock;  // guards _sockets
    SocketMap _sockets;

    mutable std::mutex _subscriberMutex;  // guards _subscribers and _nextId
    std::vector<Subscription> _subscribers;  // subscription order
    uint32_t _nextId = 0;

    std::mutex _nameMutex;  // guards _hostName
    std::optional<std::string> _hostName;

    std::mutex _monitorMutex;  // guards _monitor (start and stop)
    std::unique_ptr<platform::NetlinkMonitor> _monitor;
};

}  // namespace tmdns
