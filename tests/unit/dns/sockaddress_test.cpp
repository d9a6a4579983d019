/*
 * Checks how SockAddress validates raw socket addresses, converts them to and from text, compares
 * them and dumps interface details. Bad input must raise std::runtime_error, mostly with an exact
 * text.
 */
#include "engine/base/sockaddress.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "test_support.h"

namespace tmdns {
namespace {

using test::ErrorOf;

TEST(SockAddress, SetaddrChecksItsArguments) {
    SockAddress a;
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { a.setaddr(nullptr, 16); }), "setaddr() called with NULL");
    sockaddr_storage storage{};
    // The length of 16 would suit IPv4, so only the family can be at fault.
    storage.ss_family = AF_UNIX;
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { a.setaddr(reinterpret_cast<sockaddr*>(&storage), 16); }),
              "setaddr() called with bad address family");
    storage.ss_family = AF_INET6;
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { a.setaddr(reinterpret_cast<sockaddr*>(&storage), 29); }),
              "setaddr() called with invalid len");
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { a.setaddr(reinterpret_cast<sockaddr*>(&storage), 16); }),
              "setaddr() called with invalid len");  // too short for IPv6
    // None of the rejected calls stored an address, so the object still has no IP version and
    // cannot report a port.
    EXPECT_EQ(ErrorOf<std::runtime_error>([&] { a.Port(); }), "Unsupported IP version");
}

TEST(SockAddress, TextPortAndEquality) {
    const SockAddress v4 = SockAddress::FromString("198.18.0.7", 5353);
    EXPECT_TRUE(v4.IsV4());
    EXPECT_EQ(v4.ToString(), "198.18.0.7");
    EXPECT_EQ(v4.Port(), 5353);
    EXPECT_EQ(v4.Length(), 16u);
    const SockAddress v6 = SockAddress::FromString("FF02::FB", 5353);
    // Text comes back in lower case, whatever the input used.
    EXPECT_EQ(v6.ToString(), "ff02::fb");
    EXPECT_EQ(v6.Length(), 28u);
    EXPECT_EQ(v6.Family(), AF_INET6);

    SockAddress other = v4;
    EXPECT_EQ(other, v4);
    other.SetPort(1);
    EXPECT_FALSE(other == v4);
    // operator== includes the port, SameAddress ignores it.
    EXPECT_TRUE(other.SameAddress(v4));
    EXPECT_FALSE(v4 == v6);
    // Only numeric addresses are accepted; a host name is not resolved.
    EXPECT_THROW(SockAddress::FromString("host.local", 1), std::runtime_error);

    SockAddress copy(v4.Addr(), v4.Length());
    copy._ifindex = 3;
    copy._name = "eth0";
    copy._physaddr = {0x02, 0x00, 0x5e, 0x10, 0x00, 0x01};
    copy._physaddrLength = 6;
    copy._womp = true;
    // The mask is in network order, so 0xFFFFFF00 dumps as 255.255.255.0.
    const sockaddr_in mask{AF_INET, 0, {htonl(0xFFFFFF00)}, {}};
    std::memcpy(&copy._mask, &mask, sizeof mask);
    EXPECT_EQ(copy.Dump(),
              "family(2) addr(198.18.0.7) port(5353) mask(255.255.255.0) ifindex(3) flags(0x0) name(eth0) "
              "physaddr(02-00-5e-10-00-01) dhcp(0) womp(1)");
}

}  // namespace
}  // namespace tmdns
