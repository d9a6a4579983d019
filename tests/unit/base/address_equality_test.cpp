#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/base/sockaddress.h"

namespace tmdns {
namespace {

SockAddress Scoped(const char* text, uint16_t port, uint32_t scope) {
    SockAddress a = SockAddress::FromString(text, port);
    if (a.IsV6()) reinterpret_cast<sockaddr_in6&>(a._address).sin6_scope_id = scope;
    return a;
}

// The engine's one address equality: ports never count; an IPv6 scope counts only when both
// addresses carry one (an own address listed with its interface matches the same address
// given without scope, but not the same link-local address of another link).
TEST(AddressEquality, Table) {
    struct Case {
        const char* what;
        SockAddress a;
        SockAddress b;
        bool sameAddress;
        bool equal;  // operator==: the port counts as well
    };
    const std::vector<Case> cases = {
        {"IPv4, ports differ", Scoped("198.18.0.7", 5353, 0), Scoped("198.18.0.7", 40000, 0), true, false},
        {"IPv4, addresses differ", Scoped("198.18.0.7", 5353, 0), Scoped("198.18.0.8", 5353, 0), false, false},
        {"families differ", Scoped("198.18.0.7", 5353, 0), Scoped("::ffff:198.18.0.7", 5353, 0), false, false},
        {"link-local, same scope", Scoped("fe80::1", 5353, 2), Scoped("fe80::1", 5353, 2), true, true},
        {"link-local, other link", Scoped("fe80::1", 5353, 2), Scoped("fe80::1", 5353, 3), false, false},
        {"link-local, one without scope", Scoped("fe80::1", 5353, 2), Scoped("fe80::1", 5353, 0), true, true},
        {"both empty", SockAddress(), SockAddress(), true, true},
        {"one empty", SockAddress(), Scoped("198.18.0.7", 5353, 0), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(c.a.SameAddress(c.b), c.sameAddress);
        EXPECT_EQ(c.b.SameAddress(c.a), c.sameAddress);
        EXPECT_EQ(c.a == c.b, c.equal);
    }
}

}  // namespace
}  // namespace tmdns
