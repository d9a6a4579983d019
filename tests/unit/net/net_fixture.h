/*
 * Builds made-up adapters and a manager whose view of the machine a test can edit while it runs. A
 * test fills the adapter list with the address helpers, then asks for a manager, whose environment
 * callbacks read that list afresh at each call. Editing the list therefore shows up at the next
 * query, with no new manager needed. Sockets the manager asks for are logged, so a test can tie a
 * descriptor back to its interface and address.
 */
#pragma once
// Adapter lists and a manager environment without sockets: the socket factory hands out
// descriptors of /dev/null, so change handling and sending run without any network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/net/interfacemgr.h"
#include "platform/netif.h"

namespace nettest {

inline platform::UnicastAddress V4(const char* text, uint8_t prefix,
                                   uint32_t validLifetime = platform::kInfiniteLifetime) {
    platform::UnicastAddress a;
    a.family = AF_INET;
    inet_pton(AF_INET, text, a.bytes.data());
    a.prefix_length = prefix;
    // For prefix 24 the shift leaves 0xFF and the inversion gives 0xFFFFFF00, stored high byte
    // first as 255.255.255.0.
    const uint32_t mask = prefix == 0 ? 0 : ~(0xFFFFFFFFu >> prefix);
    a.netmask = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
    a.valid_lifetime_s = validLifetime;
    return a;
}

inline platform::UnicastAddress V6(const char* text, uint8_t prefix) {
    platform::UnicastAddress a;
    a.family = AF_INET6;
    inet_pton(AF_INET6, text, a.bytes.data());
    a.prefix_length = prefix;
    return a;
}

inline platform::Adapter Adapter(uint32_t index, std::string name, std::vector<platform::UnicastAddress> addresses,
                                 uint32_t type = platform::kIfTypeEthernet) {
    platform::Adapter a;
    a.index = index;
    a.name = std::move(name);
    a.if_type = type;
    a.oper_status = platform::OperStatus::Up;
    a.flags = IFF_UP | IFF_RUNNING | IFF_MULTICAST;
    // The last byte is the low byte of the index, so adapters with different indexes below 256 get
    // different addresses.
    a.hardware_address = {0x02, 0x4c, 0x00, 0x00, 0x00, static_cast<uint8_t>(index)};
    a.addresses = std::move(addresses);
    return a;
}

// What the fake socket factory was asked for.
struct SocketRequest {
    uint32_t ifindex;
    int family;
    std::string address;
    int fd;
};

struct FakeMachine {
    std::vector<platform::Adapter> adapters;
    std::vector<SocketRequest> requests;
    // The default matches neither IPv4 nor IPv6, so no socket fails until a test sets a family.
    int failFamily = AF_UNSPEC;  // the factory throws for this family
    std::optional<std::string> hostName = std::string("myhost");
    std::string pretty;

    // The callbacks capture this object by pointer, so it must outlive the manager and stay in
    // place.
    tmdns::InterfaceMgr::Environment Environment() {
        tmdns::InterfaceMgr::Environment env;
        env.adapters = [this] { return adapters; };
        env.createSocket = [this](uint32_t ifindex, const tmdns::SockAddressPtr& address) {
            // Thrown before the open and the log entry, so a refused socket leaves no request
            // behind.
            if (address->Family() == failFamily) throw std::runtime_error("Failed to bind to socket");
            tmdns::SocketHandle handle(::open("/dev/null", O_RDONLY | O_CLOEXEC));
            requests.push_back({ifindex, address->Family(), address->ToString(), handle.get()});
            return handle;
        };
        env.hostName = [this] { return hostName; };
        env.prettyHostName = [this] { return pretty; };
        env.watchChanges = false;
        return env;
    }
    std::shared_ptr<tmdns::InterfaceMgr> Manager() { return std::make_shared<tmdns::InterfaceMgr>(Environment()); }
};

inline tmdns::SockAddress Addr(const std::string& text, uint16_t port = 5353) {
    return tmdns::SockAddress::FromString(text, port);
}

}  // namespace nettest
