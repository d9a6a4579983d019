/*
 * Keeps the host's usable addresses, the host records made from them, and the sockets, one per
 * interface and family. InitAddrs reads the interface selection, starts the change monitor and
 * lets Enumerate fill addresses and records. Sockets are opened by HandleInterfaceChange, which
 * compares the new addresses with the present sockets, keeps what still fits and tells the
 * subscribers. Changes seen by the monitor get there through a scheduled task. Addresses, sockets,
 * subscribers, host name and monitor have a mutex each, and _changeMutex keeps change runs and
 * Shutdown apart.
 */
#include "engine/net/interfacemgr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "diag/clog.h"
#include "diag/utf8.h"
#include "engine/base/mdnsconstants.h"
#include "engine/sched/taskscheduler.h"
#include "platform/clock.h"
#include "platform/host_identity.h"
#include "platform/netlink_monitor.h"

namespace tmdns {

namespace {

constexpr const char* kHostNameFailed = "gethostnamefailed";
constexpr const char* kDefaultDescription = "My Computer";

// An IPv4 address fills the first 4 bytes and leaves the others zero, and any other family gives
// 16 zero bytes, so the family has to be checked separately.
std::array<uint8_t, 16> AddressBytes(const sockaddr_storage& storage) {
    std::array<uint8_t, 16> bytes{};
    if (storage.ss_family == AF_INET) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in&>(storage).sin_addr, 4);
    } else if (storage.ss_family == AF_INET6) {
        std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6&>(storage).sin6_addr, 16);
    }
    return bytes;
}

// The host records of every interface in `addrs`: A and AAAA for the last address of each
// family, and the NSEC listing the types there are.
std::map<uint32_t, HostRecords> BuildHostRecords(const AddressList& addrs, const dnsname& host) {
    struct Last {
        std::optional<dnsa::Address> v4;
        std::optional<std::array<uint8_t, 16>> v6;
    };
    // Collected first, because a later address of the same interface and family overwrites an
    // earlier one and a record should be built only for the survivor.
    std::map<uint32_t, Last> last;
    for (const auto& a : addrs) {
        const auto bytes = AddressBytes(a->Storage());
        if (a->IsV4()) {
            dnsa::Address v4{};
            std::copy_n(bytes.begin(), 4, v4.begin());
            last[a->_ifindex].v4 = v4;
        } else if (a->IsV6()) {
            last[a->_ifindex].v6 = bytes;
        }
    }
    std::map<uint32_t, HostRecords> table;
    for (const auto& [ifindex, addresses] : last) {
        HostRecords& records = table[ifindex];
        if (addresses.v4) records.a = std::make_shared<dnsa>(host, dnsclass::IN, true, kHostRecordTtl, *addresses.v4);
        if (addresses.v6) records.aaaa = std::make_shared<dnsaaaa>(host, dnsclass::IN, true, kHostRecordTtl, *addresses.v6);
        // Type bitmap of window 0 (RFC 4034 section 4.1.2): A is bit 1 of byte 0, AAAA bit 4
        // of byte 3.
        std::string bitmap;
        // The bitmap is only as long as its highest type needs: both families give 40 00 00 08, A
        // alone gives 40, AAAA alone 00 00 00 08. An interface enters the map with an address, so
        // at least one bit is set.
        if (records.aaaa) {
            bitmap.assign(4, '\0');
            bitmap[3] = static_cast<char>(0x08);
        } else {
            bitmap.assign(1, '\0');
        }
        if (records.a) bitmap[0] = static_cast<char>(0x40);
        records.nsec = std::make_shared<dnsnsec>(host, dnsclass::IN, true, kOtherRecordTtl, host, 0, std::move(bitmap));
    }
    return table;
}

void StoreAddress(sockaddr_storage& storage, int family, const uint8_t* bytes, uint32_t scope) {
    // Clears everything first, so the port and all other fields not set below are zero.
    storage = sockaddr_storage{};
    if (family == AF_INET) {
        auto& sin = reinterpret_cast<sockaddr_in&>(storage);
        sin.sin_family = AF_INET;
        std::memcpy(&sin.sin_addr, bytes, 4);
    } else {
        auto& sin6 = reinterpret_cast<sockaddr_in6&>(storage);
        sin6.sin6_family = AF_INET6;
        std::memcpy(&sin6.sin6_addr, bytes, 16);
        sin6.sin6_scope_id = scope;
    }
}

std::array<uint8_t, 4> Ipv4MaskFromPrefixLength(uint8_t prefixLength) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case. For 24 the shift leaves
    // 0xFF, and its complement 0xFFFFFF00 comes out as 255, 255, 255, 0.
    const uint32_t bits = prefixLength == 0 ? 0 : prefixLength >= 32 ? 0xFFFFFFFFu : ~(0xFFFFFFFFu >> prefixLength);
    return {static_cast<uint8_t>(bits >> 24), static_cast<uint8_t>(bits >> 16), static_cast<uint8_t>(bits >> 8),
            static_cast<uint8_t>(bits)};
}

// An address counted by the subscribers: which interface and family it belongs to.
struct CoveredAddress {
    uint32_t ifindex;
    SockAddressPtr address;
};

bool Contains(const std::vector<CoveredAddress>& list, const CoveredAddress& item) {
    return std::any_of(list.begin(), list.end(), [&](const CoveredAddress& other) {
        // The interface is part of the identity: the same address on another interface is a
        // different item.
        return other.ifindex == item.ifindex && other.address->SameAddress(*item.address);
    });
}

// The socket of the interface for the family, or null (a map holds one per interface and family).
InterfaceSocketPtr SocketOf(const SocketMap& map, uint32_t ifindex, int family) {
    const auto it = map.find(ifindex);
    if (it == map.end()) return nullptr;
    const auto socket = std::find_if(it->second.begin(), it->second.end(),
                                     [&](const InterfaceSocketPtr& s) { return s->family == family; });
    return socket == it->second.end() ? nullptr : *socket;
}

}  // namespace

bool IsUsableAdapter(const platform::Adapter& adapter) {
    // Multicast is required because mDNS queries and answers travel by it.
    return adapter.if_type != platform::kIfTypeTunnel && adapter.if_type != platform::kIfTypeSoftwareLoopback &&
           adapter.IsUp() && !adapter.IsLoopback() && adapter.IsMulticast();
}

std::array<uint8_t, 16> Ipv6MaskFromPrefixLength(uint8_t prefixLength) {
    // Lengths 0 and above 128 count as 128; under such a mask an address shares its subnet only
    // with itself.
    unsigned bits = (prefixLength == 0 || prefixLength > 128) ? 128u : prefixLength;
    std::array<uint8_t, 16> mask{};
    for (auto& byte : mask) {
        const unsigned take = std::min(bits, 8u);
        // The cast keeps the low byte of the shifted value. Prefix length 10 takes 8 bits for the
        // first byte (0xFF), then 2 for the second (0x3FC0, cut to 0xC0), and 0 for the rest,
        // which become 0.
        byte = static_cast<uint8_t>(0xFF00u >> take);
        bits -= take;
    }
    return mask;
}

// Makes one entry for each address of the adapters that are usable and selected, in the order
// given. The order matters later: HandleInterfaceChange opens a new socket for the first address
// of an interface and family.
AddressList SockAddressesFromAdapters(const std::vector<platform::Adapter>& adapters,
                                      const boost::posix_time::ptime& now,
                                      const platform::InterfaceSelection& selection) {
    AddressList list;
    for (const auto& adapter : adapters) {
        if (!IsUsableAdapter(adapter) || !selection.Selects(adapter.name)) continue;
        // Tested before the copy into the fixed _physaddr below. One address that is too long ends
        // the whole call, so no partial list comes back.
        if (adapter.hardware_address.size() > SockAddress::kMaxPhysicalAddressLength - 1) {
            throw std::runtime_error("physical address too large");
        }
        uint32_t flags = 0;
        if (adapter.IsUp()) flags |= kIfFlagUp;
        if (adapter.IsLoopback()) flags |= kIfFlagLoopback;
        if ((adapter.if_type & 16u) == 0) flags |= kIfFlagTypeBit4Clear;

        for (const auto& unicast : adapter.addresses) {
            const bool v4 = unicast.family == AF_INET;
            if (!v4 && !unicast.IsIpv6LinkLocal()) continue;  // global IPv6 is not used
            auto entry = std::make_shared<SockAddress>();
            // Link-local IPv6 needs its interface as scope to be usable as a destination.
            StoreAddress(entry->_address, unicast.family, unicast.bytes.data(), v4 ? 0 : adapter.index);
            if (v4) {
                // A netmask of nothing but zero bytes counts as not given, and the mask is then
                // worked out from the prefix length.
                const bool maskKnown = std::any_of(unicast.netmask.begin(), unicast.netmask.end(),
                                                   [](uint8_t b) { return b != 0; });
                const auto mask = maskKnown ? unicast.netmask : Ipv4MaskFromPrefixLength(unicast.prefix_length);
                StoreAddress(entry->_mask, AF_INET, mask.data(), 0);
            } else {
                const auto mask = Ipv6MaskFromPrefixLength(unicast.prefix_length);
                StoreAddress(entry->_mask, AF_INET6, mask.data(), 0);
            }
            entry->_name = adapter.name;
            entry->_flags = flags;
            entry->_ifindex = adapter.index;
            std::copy(adapter.hardware_address.begin(), adapter.hardware_address.end(), entry->_physaddr.begin());
            entry->_physaddrLength = static_cast<uint32_t>(adapter.hardware_address.size());
            // Only a finite lifetime other than zero counts as a lease. Without one _leaseEnd is
            // not set, so _dhcp has to be looked at first.
            entry->_dhcp = !adapter.IsLoopback() && unicast.valid_lifetime_s != 0 &&
                           unicast.valid_lifetime_s != platform::kInfiniteLifetime;
            if (entry->_dhcp) entry->_leaseEnd = now + boost::posix_time::seconds(unicast.valid_lifetime_s);
            entry->_womp = adapter.if_type == platform::kIfTypeEthernet;
            list.push_back(std::move(entry));
        }
    }
    return list;
}

bool IsInSubnet(const SockAddress& own, const SockAddress& sender) {
    // The sender's family decides how many bytes are compared. Mixed families throw instead of
    // returning false, so callers compare the families beforehand.
    size_t length = 0;
    if (sender.IsV4()) {
        if (!own.IsV4()) throw std::runtime_error("called for v4 address on non-v4 instance");
        length = 4;
    } else if (sender.IsV6()) {
        if (!own.IsV6()) throw std::runtime_error("called for v6 address on non-v6 instance");
        length = 16;
    } else {
        throw std::runtime_error("addr was not v4 or v6");
    }
    const auto a = AddressBytes(own.Storage());
    const auto s = AddressBytes(sender.Storage());
    const auto m = AddressBytes(own._mask);
    for (size_t i = 0; i < length; ++i) {
        // XOR leaves the bits that differ, and the mask of `own` keeps those of the network part.
        // Last bytes 10 and 77 under mask byte 0 give 0 and pass; third bytes 1 and 2 under mask
        // byte 255 give 3 and end the test.
        if (((a[i] ^ s[i]) & m[i]) != 0) return false;
    }
    return true;
}

// --- InterfaceMgr ---

InterfaceMgr::Environment InterfaceMgr::SystemEnvironment() {
    // An Environment with other functions can take the place of the system. hostName,
    // prettyHostName and interfaceSelection may be left empty, as they are tested before use;
    // adapters and createSocket are called without a test and have to be set.
    Environment env;
    env.adapters = [] { return platform::EnumerateAdapters(); };
    env.createSocket = [](uint32_t ifindex, const SockAddressPtr& address) { return CreateSocket(ifindex, address); };
    env.hostName = [] { return platform::HostName(); };
    env.prettyHostName = [] { return platform::ComputerDescription(); };
    env.interfaceSelection = [] { return platform::ReadInterfaceSelection(); };
    env.watchChanges = true;
    return env;
}

InterfaceMgr::InterfaceMgr(Environment environment) : _env(std::move(environment)) {}

InterfaceMgr::~InterfaceMgr() { UnregisterInterfaceChanges(); }

std::shared_ptr<InterfaceMgr> InterfaceMgr::Instance() {
    // Built on first use. The object has to be owned by a shared_ptr: OnNetChange calls
    // weak_from_this, which yields an empty pointer otherwise, and its tasks would then do
    // nothing.
    static const std::shared_ptr<InterfaceMgr> instance = std::make_shared<InterfaceMgr>();
    return instance;
}

std::string InterfaceMgr::HostNameText() {
    std::lock_guard<std::mutex> lock(_nameMutex);
    // Asked for once and then kept until Shutdown, so the host records of all runs in between
    // carry one name even if the system's name changes. A missing or empty name gives the fallback
    // text.
    if (!_hostName) {
        auto name = _env.hostName ? _env.hostName() : std::nullopt;
        _hostName = (name && !name->empty()) ? *name : std::string(kHostNameFailed);
        // Linux allows 64 bytes; the host label holds 63 (RFC 1035 section 2.3.4).
        _hostName->resize(diag::Utf8PrefixLength(_hostName->data(), _hostName->size(), dnsname::kMaxLabelLength));
    }
    return *_hostName;
}

dnsname InterfaceMgr::HostLabel() { return dnsname::FromLabel(HostNameText()); }

dnsname InterfaceMgr::HostName() { return HostLabel() + dnsname::FromLabel("local"); }

std::string InterfaceMgr::ComputerDescription() {
    // Tries the descriptive name, then the host name, then a fixed text. Nothing is cached, unlike
    // in HostNameText, so a changed name shows at the next call.
    if (_env.prettyHostName) {
        std::string pretty = _env.prettyHostName();
        if (!pretty.empty()) return pretty;
    }
    if (_env.hostName) {
        auto host = _env.hostName();
        if (host && !host->empty()) return *host;
    }
    return kDefaultDescription;
}

void InterfaceMgr::InitAddrs() {
    // The exchange lets one caller through until a failure or Shutdown clears the flag. The flag
    // says that initialisation has begun; _initialized says that the addresses are in place.
    if (_addrsInitialised.exchange(true)) return;
    try {
        TMDNS_LOG(4, "%s: hostname %s", __PRETTY_FUNCTION__, HostNameText().c_str());
        // The order counts. Enumerate filters by the selection, so that is read first, and the
        // monitor starts before the listing so that a change in the middle of it already schedules
        // a new run.
        ReadSelection();
        if (_env.watchChanges) RegisterInterfaceChanges();
        Enumerate();
    } catch (...) {
        // Lets a later call try again. A monitor that is already running then stays, since
        // RegisterInterfaceChanges returns early for it.
        _addrsInitialised.store(false);
        throw;
    }
}

void InterfaceMgr::ReadSelection() {
    platform::InterfaceSelectionReading reading;
    if (_env.interfaceSelection) reading = _env.interfaceSelection();
    // A refused setting is only logged; start-up goes on with the selection the reading holds.
    if (!reading.error.empty()) {
        TMDNS_LOG(1, "%s=%s is refused: %s; using the default interface selection",
                  platform::kInterfaceSelectionVariable, platform::QuotedName(reading.value.value_or("")).c_str(),
                  reading.error.c_str());
    }
    TMDNS_LOG(4, "interface selection: %s", reading.selection.Describe().c_str());
    platform::SetCurrentInterfaceSelection(reading.selection);
    // The move comes last because the two lines above still use reading.selection.
    _selection.store(std::make_shared<const platform::InterfaceSelection>(std::move(reading.selection)));
}

void InterfaceMgr::Enumerate() {
    std::vector<platform::Adapter> adapters;
    try {
        adapters = _env.adapters();
    } catch (const platform::NetifError& e) {
        TMDNS_LOG(2, "%s: %s", __PRETTY_FUNCTION__, e.what());
        // Thrown before any member is changed, so the earlier addresses and host records stay in
        // place.
        throw std::runtime_error("GetAdaptersAddresses failed.");
    }
    auto selection = _selection.load();
    // No selection is stored if this runs without a preceding InitAddrs; a default one is used
    // then.
    if (!selection) selection = std::make_shared<const platform::InterfaceSelection>();
    for (const auto& adapter : adapters) {
        if (IsUsableAdapter(adapter) && !selection->Selects(adapter.name))
            TMDNS_LOG(5, "interface %s (%u) is not selected", platform::QuotedName(adapter.name).c_str(), adapter.index);
    }
    AddressList list = SockAddressesFromAdapters(adapters, platform::SteadyNow(), *selection);
    // Built before _addrLock is taken, because HostName takes _nameMutex and may ask the system.
    // Readers of the addresses wait only for the exchange below.
    auto hostRecords = std::make_shared<const HostRecordTable>(BuildHostRecords(list, HostName()));
    {
        boost::unique_lock<boost::shared_mutex> lock(_addrLock);
        _addrs = std::move(list);
        // GetHostRecords loads this pointer without the lock. As a finished table is swapped in,
        // it sees the old one or the new one, never a mixture.
        _hostRecords.store(std::move(hostRecords));
    }
    _initialized.store(true);
}

void InterfaceMgr::Shutdown() {
    // The monitor has to stop before the generation rises. A change reported after that would
    // carry the new number, and its task would pass the check in OnNetChange; tasks scheduled
    // earlier hold the old number and return when they compare it.
    UnregisterInterfaceChanges();
    std::lock_guard<std::mutex> change(_changeMutex);
    ++_generation;
    _initialized.store(false);
    _addrsInitialised.store(false);
    {
        std::lock_guard<std::mutex> lock(_nameMutex);
        _hostName.reset();
    }
    // The contents are swapped into locals, so the last references are dropped after the inner
    // locks have been released. A subscriber whose destructor calls Unsubscribe would otherwise
    // block on _subscriberMutex.
    SocketMap sockets;
    AddressList addrs;
    {
        boost::unique_lock<boost::shared_mutex> lock(_socketLock);
        sockets.swap(_sockets);
    }
    {
        boost::unique_lock<boost::shared_mutex> lock(_addrLock);
        addrs.swap(_addrs);
        _hostRecords.store(nullptr);
    }
    std::vector<Subscription> subscribers;
    {
        std::lock_guard<std::mutex> lock(_subscriberMutex);
        subscribers.swap(_subscribers);
    }
    // Sockets close here, or later when the last socket set holding them is cleared.
}

// Lists the addresses anew and brings the sockets into line with them. It serves for the first
// opening too: without old sockets every group needs a new one, and its addresses are reported as
// added. If Enumerate throws, the sockets stay as they are and _initialized stays false.
void InterfaceMgr::HandleInterfaceChange() {
    std::vector<AddressEvent> removedEvents;
    std::vector<AddressEvent> addedEvents;
    {
        std::lock_guard<std::mutex> change(_changeMutex);
        _initialized.store(false);
        Enumerate();
        const AddressList addrs = Addresses();
        // This copy also keeps replaced sockets alive to the end of the block, so assigning
        // _sockets below closes no descriptor while _socketLock is held.
        const SocketMap old = Sockets();

        // The new addresses grouped by interface and family, in list order.
        struct Group {
            uint32_t ifindex;
            int family;
            AddressList addresses;
        };
        std::vector<Group> groups;
        for (const auto& addr : addrs) {
            auto it = std::find_if(groups.begin(), groups.end(), [&](const Group& g) {
                return g.ifindex == addr->_ifindex && g.family == addr->Family();
            });
            if (it == groups.end()) {
                groups.push_back({addr->_ifindex, addr->Family(), {addr}});
            } else {
                it->addresses.push_back(addr);
            }
        }

        bool changed = false;
        SocketMap fresh;
        size_t reused = 0;
        for (const auto& group : groups) {
            const InterfaceSocketPtr previous = SocketOf(old, group.ifindex, group.family);
            // A new object even when the handle is reused: the old one may be shared with callers
            // of Sockets, whose address list must not change under them.
            auto entry = std::make_shared<InterfaceSocket>();
            entry->ifindex = group.ifindex;
            entry->family = group.family;
            entry->addresses = group.addresses;
            const bool keep = previous && std::any_of(group.addresses.begin(), group.addresses.end(),
                                                      [&](const SockAddressPtr& a) {
                                                          return a->SameAddress(*previous->address);
                                                      });
            if (keep) {
                // The address it was opened for is still there: the socket serves on.
                entry->handle = previous->handle;
                entry->address = previous->address;
                ++reused;
            } else {
                const SockAddressPtr& first = group.addresses.front();
                SocketHandle handle;
                try {
                    // Only the first address of the group is tried. If that fails, the group is
                    // left out of `fresh`, and the next run tries again because it finds no
                    // previous socket.
                    handle = _env.createSocket(group.ifindex, first);
                } catch (const std::exception& e) {
                    TMDNS_LOG(3, "%s: skipping address %s on ifindex %d: %s", __PRETTY_FUNCTION__,
                              first->ToString().c_str(), static_cast<int>(group.ifindex), e.what());
                }
                changed = true;  // a socket was opened, or one that should be is missing
                if (!handle.valid()) continue;
                entry->handle = std::make_shared<const SocketHandle>(std::move(handle));
                entry->address = first;
            }
            fresh[group.ifindex].push_back(std::move(entry));
        }
        size_t oldCount = 0;
        for (const auto& [index, list] : old) oldCount += list.size();
        // Each reuse stands for a different old socket, so a lower count means that some are gone:
        // with two old sockets and one reused, one is closed.
        if (reused != oldCount) changed = true;  // sockets were closed

        // Subscribers hear about the addresses that gained or lost a socket.
        std::vector<CoveredAddress> before;
        std::vector<CoveredAddress> after;
        for (const auto& [index, list] : old) {
            for (const auto& s : list) {
                for (const auto& a : s->addresses) before.push_back({index, a});
            }
        }
        for (const auto& [index, list] : fresh) {
            for (const auto& s : list) {
                for (const auto& a : s->addresses) after.push_back({index, a});
            }
        }
        for (const auto& item : before) {
            if (Contains(after, item)) continue;
            const int family = item.address->Family();
            // The scope names the largest thing lost, judged by the new map. If an interface with
            // one IPv4 and one IPv6 address disappears, both events say Interface; if only its
            // IPv6 socket is gone, the event says Family; if the family still has a socket,
            // Address.
            const AddressChangeScope scope = fresh.count(item.ifindex) == 0           ? AddressChangeScope::Interface
                                             : !SocketOf(fresh, item.ifindex, family) ? AddressChangeScope::Family
                                                                                      : AddressChangeScope::Address;
            removedEvents.push_back({item.ifindex, static_cast<uint16_t>(family), scope});
        }
        // What the added addresses bring, told once: an interface, then a family of it.
        std::vector<uint32_t> newInterfaces;
        std::vector<std::pair<uint32_t, int>> newFamilies;
        for (const auto& item : after) {
            if (Contains(before, item)) continue;
            const int family = item.address->Family();
            const std::pair<uint32_t, int> key{item.ifindex, family};
            AddressChangeScope scope = AddressChangeScope::Address;
            // A new interface with two IPv4 addresses and then one IPv6 address gives Interface,
            // Address, Family. The first event enters its family in newFamilies too, so the second
            // address is not announced as a new family.
            if (old.count(item.ifindex) == 0 &&
                std::find(newInterfaces.begin(), newInterfaces.end(), item.ifindex) == newInterfaces.end()) {
                scope = AddressChangeScope::Interface;
                newInterfaces.push_back(item.ifindex);
                newFamilies.push_back(key);
            } else if (!SocketOf(old, item.ifindex, family) &&
                       std::find(newFamilies.begin(), newFamilies.end(), key) == newFamilies.end()) {
                scope = AddressChangeScope::Family;
                newFamilies.push_back(key);
            }
            addedEvents.push_back({item.ifindex, static_cast<uint16_t>(family), scope});
        }
        // `changed` steers only the trace; the map is replaced in every run.
        if (!removedEvents.empty() || !addedEvents.empty()) changed = true;

        {
            boost::unique_lock<boost::shared_mutex> lock(_socketLock);
            _sockets = fresh;
        }
        if (changed) {
            TMDNS_LOG(4, "**** Interface/address changed! *****");
            DumpSockets(fresh);
        }
        if (fresh.empty()) TMDNS_LOG(3, "!!! No socket was created !!!");
    }
    // Outside every lock, so a subscriber may subscribe, unsubscribe or send.
    for (const auto& e : removedEvents) FireInterfaceAddressRemovedEvent(e.ifindex, e.family, e.scope);
    for (const auto& e : addedEvents) FireInterfaceAddressAddedEvent(e.ifindex, e.family, e.scope);
}

void InterfaceMgr::DumpSockets(const SocketMap& map) const {
    for (const auto& [index, list] : map) {
        TMDNS_LOG(4, "Interface: %d", static_cast<int>(index));
        for (const auto& s : list) {
            TMDNS_LOG(4, "Socket: 0x%x (%s)", static_cast<unsigned>(s->fd()), s->address->ToString().c_str());
        }
    }
}

// Returns a copy of the list. Enumerate builds new entries and swaps the list, so a caller can go
// on using its copy without the lock.
AddressList InterfaceMgr::Addresses() const {
    boost::shared_lock<boost::shared_mutex> lock(_addrLock);
    return _addrs;
}

bool InterfaceMgr::IsOwnAddress(const SockAddress& address) const {
    boost::shared_lock<boost::shared_mutex> lock(_addrLock);
    return std::any_of(_addrs.begin(), _addrs.end(),
                       [&](const SockAddressPtr& a) { return a->SameAddress(address); });
}

bool InterfaceMgr::IsOwnAddressOn(uint32_t ifindex, const SockAddress& address) const {
    boost::shared_lock<boost::shared_mutex> lock(_addrLock);
    return std::any_of(_addrs.begin(), _addrs.end(), [&](const SockAddressPtr& a) {
        return a->_ifindex == ifindex && a->SameAddress(address);
    });
}

bool InterfaceMgr::IsLocalAddress(uint32_t ifindex, const SockAddress& sender) const {
    const auto bytes = AddressBytes(sender.Storage());
    if (sender.IsV4()) {
        if (bytes[0] == 169 && bytes[1] == 254) return true;  // RFC 3927
    } else if (sender.IsV6()) {
        // The mask keeps the top two bits, so second bytes from 0x80 to 0xBF match, which is
        // fe80::/10.
        if (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80) return true;  // RFC 4291 section 2.5.6
    } else {
        return false;
    }
    boost::shared_lock<boost::shared_mutex> lock(_addrLock);
    return std::any_of(_addrs.begin(), _addrs.end(), [&](const SockAddressPtr& a) {
        // The comparison of families must stand before IsInSubnet, which throws when they differ.
        return a->_ifindex == ifindex && a->Family() == sender.Family() && IsInSubnet(*a, sender);
    });
}

HostRecords InterfaceMgr::GetHostRecords(uint32_t ifindex) {
    // Loaded once, so the table stays alive for this call even if another run replaces it. Without
    // a table (before the first Enumerate, after Shutdown) or without an entry for the interface
    // the call throws.
    const auto table = _hostRecords.load();
    if (table) {
        const auto it = table->find(ifindex);
        if (it != table->end()) return it->second;
    }
    throw std::runtime_error("no addresses for interface");
}

std::pair<uint32_t, in_addr> InterfaceMgr::GetNetMaskOfLocalAddress(const in_addr& address) const {
    std::vector<platform::Adapter> adapters;
    try {
        // Asks the system afresh instead of using _addrs, so adapters that are not selected or not
        // usable for mDNS are found as well.
        adapters = _env.adapters();
    } catch (const platform::NetifError& e) {
        TMDNS_LOG(2, "%s: %s", __PRETTY_FUNCTION__, e.what());
        throw std::runtime_error("GetIpAddrTable failed.");
    }
    for (const auto& adapter : adapters) {
        for (const auto& a : adapter.addresses) {
            // in_addr is in network byte order, the order of the stored bytes, so the comparison
            // and the copy of the mask need no conversion.
            if (a.family != AF_INET || std::memcmp(a.bytes.data(), &address, 4) != 0) continue;
            const bool maskKnown = std::any_of(a.netmask.begin(), a.netmask.end(), [](uint8_t b) { return b != 0; });
            const auto mask = maskKnown ? a.netmask : Ipv4MaskFromPrefixLength(a.prefix_length);
            in_addr m{};
            std::memcpy(&m, mask.data(), 4);
            return {adapter.index, m};
        }
    }
    throw std::runtime_error("address not found");
}

SocketMap InterfaceMgr::Sockets() const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    // The copy shares the InterfaceSocket objects, so a socket that a caller still holds stays
    // open after a change run has dropped it from the map.
    return _sockets;
}

std::vector<InterfaceSocketPtr> InterfaceMgr::SocketsOf(uint32_t ifindex) const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    auto it = _sockets.find(ifindex);
    return it == _sockets.end() ? std::vector<InterfaceSocketPtr>{} : it->second;
}

bool InterfaceMgr::HasSockets() const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    return !_sockets.empty();
}

size_t InterfaceMgr::SocketCount() const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    size_t count = 0;
    for (const auto& [index, list] : _sockets) count += list.size();
    return count;
}

std::vector<uint32_t> InterfaceMgr::InterfaceIndices() const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    std::vector<uint32_t> indices;
    for (const auto& [index, list] : _sockets) indices.push_back(index);
    return indices;
}

bool InterfaceMgr::HasInterface(uint32_t ifindex) const {
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    return _sockets.count(ifindex) != 0;
}

int64_t InterfaceMgr::InterfaceOfSocket(int fd) const {
    // Rejected first, so that a negative number never matches an entry. The result is wider than
    // an index, which keeps -1 apart from every interface: index 0xFFFFFFFF would come back as
    // 4294967295.
    if (fd < 0) return -1;
    boost::shared_lock<boost::shared_mutex> lock(_socketLock);
    for (const auto& [index, list] : _sockets) {
        for (const auto& s : list) {
            if (s->fd() == fd) return index;
        }
    }
    return -1;
}

uint32_t InterfaceMgr::Subscribe(std::shared_ptr<InterfaceChangeEvent> subscriber, void* context) {
    TMDNS_TRACE_SCOPE(5);
    if (!subscriber) return kInvalidSubscription;
    std::lock_guard<std::mutex> lock(_subscriberMutex);
    // Once the counter has reached kInvalidSubscription it stays there and every further call is
    // refused, so an id is never given out twice. Shutdown does not reset the counter either.
    if (_nextId == kInvalidSubscription) return kInvalidSubscription;
    const uint32_t id = ++_nextId;
    if (id == kInvalidSubscription) return kInvalidSubscription;
    _subscribers.push_back({id, std::move(subscriber), context});
    return id;
}

void InterfaceMgr::Unsubscribe(uint32_t id) {
    TMDNS_TRACE_SCOPE(5);
    std::lock_guard<std::mutex> lock(_subscriberMutex);
    // An unknown id removes nothing. A Fire method already working from its snapshot can still
    // call the subscriber after this returns.
    _subscribers.erase(std::remove_if(_subscribers.begin(), _subscribers.end(),
                                      [id](const Subscription& s) { return s.id == id; }),
                       _subscribers.end());
}

std::vector<InterfaceMgr::Subscription> InterfaceMgr::SubscriberSnapshot() const {
    std::lock_guard<std::mutex> lock(_subscriberMutex);
    // A copy lets the Fire methods call subscribers without holding _subscriberMutex, so a
    // callback may subscribe or unsubscribe. The shared pointers keep each subscriber alive until
    // the round is over.
    return _subscribers;
}

void InterfaceMgr::FireInterfaceAddressAddedEvent(uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
    TMDNS_TRACE_SCOPE(5);
    for (const auto& s : SubscriberSnapshot()) {
        try {
            s.subscriber->OnInterfaceAddressAdded(ifindex, family, scope);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "%s: subscriber %u failed: %s", __PRETTY_FUNCTION__, s.id, e.what());
        }
    }
}

void InterfaceMgr::FireInterfaceAddressRemovedEvent(uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
    TMDNS_TRACE_SCOPE(5);
    for (const auto& s : SubscriberSnapshot()) {
        try {
            s.subscriber->OnInterfaceAddressRemoved(ifindex, family, scope);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "%s: subscriber %u failed: %s", __PRETTY_FUNCTION__, s.id, e.what());
        }
    }
}

bool InterfaceMgr::IsWatchedInterfaceType(uint32_t ifType) {
    // 0: the monitor could not tell (an interface gone before it was seen); a re-scan that
    // finds nothing changed costs one enumeration.
    return ifType == 0 || ifType == platform::kIfTypeEthernet || ifType == platform::kIfTypeIeee80211 ||
           ifType == platform::kIfTypeTunnel;
}

void InterfaceMgr::OnNetChange(const platform::NetChange& change) {
    // A change with index 0 passes whatever its type; the others are filtered by type.
    if (change.ifindex != 0 && !IsWatchedInterfaceType(change.if_type)) return;
    // The task holds only a weak pointer, so waiting in the scheduler does not keep the manager
    // alive. The generation is read now, not when the task runs, to tell whether a Shutdown came
    // in between.
    std::weak_ptr<InterfaceMgr> weak = weak_from_this();
    const uint64_t generation = _generation.load();
    auto task = std::make_shared<TaskFunction>([weak, generation](bool) {
        auto self = weak.lock();
        // Nothing to do once the engine shut the manager down after this was scheduled.
        if (!self || self->_generation.load() != generation) return false;
        self->HandleInterfaceChange();
        return true;
    });
    // The scan is handed to the taskscheduler, so the monitor's callback itself neither lists
    // adapters nor calls subscribers.
    taskscheduler::Instance().Schedule(0, std::move(task));
}

void InterfaceMgr::RegisterInterfaceChanges() {
    std::lock_guard<std::mutex> lock(_monitorMutex);
    // A second call is harmless; a monitor that no longer runs is replaced.
    if (_monitor && _monitor->IsRunning()) return;
    auto monitor = std::make_unique<platform::NetlinkMonitor>(platform::kSysClassNet, "tmdns-netlink");
    // The monitor is stopped and joined before this object goes away (destructor).
    monitor->Subscribe([this](const platform::NetChange& change) { OnNetChange(change); });
    try {
        monitor->Start();
    } catch (const platform::NetlinkError& e) {
        TMDNS_LOG(2, "%s NotifyIpInterfaceChange failed: %s", __PRETTY_FUNCTION__, e.what());
        throw std::runtime_error("NotifyIpInterfaceChange failure");
    }
    // Stored only after Start has worked; on failure the local monitor is destroyed and _monitor
    // keeps its earlier value.
    _monitor = std::move(monitor);
}

void InterfaceMgr::UnregisterInterfaceChanges() {
    std::unique_ptr<platform::NetlinkMonitor> monitor;
    {
        std::lock_guard<std::mutex> lock(_monitorMutex);
        // Taken out under the lock but stopped outside it, so _monitorMutex is not held during the
        // join. A second call, such as the destructor's after Shutdown, finds null and does
        // nothing.
        monitor.swap(_monitor);
    }
    if (monitor) monitor->Stop();  // joins the monitor thread
}

}  // namespace tmdns
