// The rtnetlink datagram reader on crafted bytes, well-formed and broken.
#include "platform/rtnetlink.h"

#include <gtest/gtest.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>

#include <bit>
#include <functional>
#include <string>

#include "netlink_bytes.h"

namespace {

using namespace platform_test;
using platform::rtnl::Kind;
using platform::rtnl::ParseDatagram;

class RtnetlinkTest : public ::testing::Test {
protected:
    // A skip raised here stops the test body too. The parameterised suite further down has a
    // different base and repeats the check itself.
    void SetUp() override {
        if (std::endian::native != std::endian::little) GTEST_SKIP() << "byte arrays are little endian";
    }
};

TEST_F(RtnetlinkTest, AddressMessagePrefersLocalOverPeerAndReadsLifetimes) {
    const auto r = ParseDatagram(kNewAddrV4);
    EXPECT_FALSE(r.truncated);
    EXPECT_EQ(r.malformed, 0u);
    // Stops the test if the count is wrong, since the lines below index into the list.
    ASSERT_EQ(r.messages.size(), 1u);
    const auto& m = r.messages[0];
    EXPECT_EQ(m.kind, Kind::NewAddr);
    EXPECT_EQ(m.seq, 1u);
    ASSERT_TRUE(m.addr);
    EXPECT_EQ(m.addr->index, 5u);
    EXPECT_EQ(m.addr->family, AF_INET);
    EXPECT_EQ(m.addr->prefix_length, 24);
    // The length tells how many bytes of the address field count: 4 for IPv4, while an IPv6
    // address fills 16.
    ASSERT_EQ(m.addr->address_length, 4u);
    EXPECT_EQ(m.addr->address[0], 198);
    // The peer address comes first, at offset 24, and the local one at 32, so simply keeping the
    // first attribute found would give 99 here.
    EXPECT_EQ(m.addr->address[3], 1);  // IFA_LOCAL, not the peer .99
    EXPECT_TRUE(m.addr->has_cacheinfo);
    EXPECT_EQ(m.addr->preferred_lifetime_s, 200u);
    EXPECT_EQ(m.addr->valid_lifetime_s, 300u);
}

TEST_F(RtnetlinkTest, LinkMessage) {
    const auto r = ParseDatagram(kNewLink);
    ASSERT_EQ(r.messages.size(), 1u);
    const auto& m = r.messages[0];
    EXPECT_EQ(m.kind, Kind::NewLink);
    ASSERT_TRUE(m.link);
    EXPECT_EQ(m.link->index, 7u);
    EXPECT_EQ(m.link->arphrd, 1);
    // Bytes 43 10 01 00 read as 0x11043: UP 0x1, BROADCAST 0x2, RUNNING 0x40, MULTICAST 0x1000 and
    // LOWER_UP 0x10000.
    EXPECT_EQ(m.link->flags, 0x11043u);
    // The attribute's 7 bytes are a 4-byte header plus 'v', '0' and NUL; the NUL is not part of
    // the name.
    EXPECT_EQ(m.link->name, "v0");
}

TEST_F(RtnetlinkTest, SeveralMessagesInOrderAndAtAnyAlignment) {
    const auto bytes = Concat(Concat(kDelAddrV6, kDelLink), kNewLink);
    // The same bytes at an odd address read the same.
    std::vector<uint8_t> shifted(bytes.size() + 1);
    // The copy starts one byte into its buffer, so no field lies on its natural boundary. Reading
    // fields through struct pointers would be a misaligned access here.
    std::copy(bytes.begin(), bytes.end(), shifted.begin() + 1);
    for (std::span<const uint8_t> in : {std::span<const uint8_t>(bytes),
                                         std::span<const uint8_t>(shifted).subspan(1)}) {
        const auto r = ParseDatagram(in);
        ASSERT_EQ(r.messages.size(), 3u);
        EXPECT_EQ(r.messages[0].kind, Kind::DelAddr);
        EXPECT_EQ(r.messages[0].addr->family, AF_INET6);
        EXPECT_EQ(r.messages[0].addr->scope, RT_SCOPE_LINK);
        // This message has no IFA_LOCAL, so the address comes from IFA_ADDRESS.
        EXPECT_EQ(r.messages[0].addr->address[0], 0xfe);
        EXPECT_EQ(r.messages[0].addr->address[15], 0x01);
        EXPECT_FALSE(r.messages[0].addr->has_cacheinfo);
        EXPECT_EQ(r.messages[1].kind, Kind::DelLink);
        // Without attributes the link part is still filled in from the fixed header and just the
        // name stays empty.
        EXPECT_TRUE(r.messages[1].link->name.empty());
        EXPECT_EQ(r.messages[2].kind, Kind::NewLink);
        EXPECT_FALSE(r.truncated);
    }
}

TEST_F(RtnetlinkTest, ErrorMessageCarriesErrno) {
    std::vector<uint8_t> err = {
        0x24, 0x00, 0x00, 0x00,  // nlmsg_len 36
        0x02, 0x00,              // nlmsg_type NLMSG_ERROR (2)
        0x00, 0x00,              // nlmsg_flags
        0x09, 0x00, 0x00, 0x00,  // nlmsg_seq 9
        0x00, 0x00, 0x00, 0x00,  // nlmsg_pid
        0xff, 0xff, 0xff, 0xff,  // error -1 (EPERM)
        0x14, 0x00, 0x00, 0x00,  // the request's header: nlmsg_len 20
        0x16, 0x00, 0x01, 0x03,  //   RTM_GETADDR, NLM_F_REQUEST|NLM_F_DUMP
        0x09, 0x00, 0x00, 0x00,  //   seq 9
        0x00, 0x00, 0x00, 0x00,  //   pid
    };
    const auto r = ParseDatagram(err);
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.messages[0].kind, Kind::Error);
    // The code is kept negative, as the kernel sends it, and not turned into a positive errno.
    EXPECT_EQ(r.messages[0].error, -1);
    err.resize(18);  // cut inside the error code
    // The length is lowered to match, 16 bytes of header plus 2 of the 4 error bytes. The message
    // then fits its datagram and counts as malformed; with the old length of 36 it would count as
    // truncated.
    PutU32(err, 0, 18);
    const auto cut = ParseDatagram(err);
    EXPECT_EQ(cut.messages.size(), 0u);
    EXPECT_EQ(cut.malformed, 1u);
}

// One broken input with the result expected for it. malformed counts messages whose length is
// sound but whose body cannot be read; the reader skips those and goes on. truncated means the
// walk itself ended early because a header or its nlmsg_len did not fit the bytes left.
struct BrokenCase {
    const char* what;
    std::function<std::vector<uint8_t>()> bytes;
    size_t messages;
    size_t malformed;
    bool truncated;
};

class RtnetlinkBrokenTest : public ::testing::TestWithParam<BrokenCase> {};

// Changes a copy of the good address message, so the shared constant stays intact. The table uses
// its offsets: 0 length, 4 type, 16 family, 17 prefix length, 20 index, and attributes at 24, 32
// and 40.
std::vector<uint8_t> AddrWith(const std::function<void(std::vector<uint8_t>&)>& change) {
    auto v = kNewAddrV4;
    change(v);
    return v;
}

TEST_P(RtnetlinkBrokenTest, NeverReadsPastTheDatagram) {
    if (std::endian::native != std::endian::little) GTEST_SKIP();
    const BrokenCase& c = GetParam();
    // Exactly sized heap copy, so AddressSanitizer sees any read past the end.
    const std::vector<uint8_t> in = c.bytes();
    const auto r = ParseDatagram(in);
    // The case's text is added to each message, since the same three checks serve the whole table.
    EXPECT_EQ(r.messages.size(), c.messages) << c.what;
    EXPECT_EQ(r.malformed, c.malformed) << c.what;
    EXPECT_EQ(r.truncated, c.truncated) << c.what;
}

// Each entry breaks one thing and leaves the rest valid. The attribute at 32 has 28 bytes left in
// the message, so a length of 0x40 (64) overruns it; 7 leaves 3 address bytes after the 4-byte
// header, and 12 leaves 8 of the 16 bytes of cache info. 0x8000003c is negative as a signed number
// and would pass a signed "not larger than" test.
INSTANTIATE_TEST_SUITE_P(
    Table, RtnetlinkBrokenTest,
    ::testing::Values(
        BrokenCase{"empty datagram", [] { return std::vector<uint8_t>{}; }, 0, 0, false},
        BrokenCase{"shorter than a header",
                   [] { return std::vector<uint8_t>(kNewAddrV4.begin(), kNewAddrV4.begin() + 10); }, 0, 0, true},
        BrokenCase{"nlmsg_len below the header size", [] { return AddrWith([](auto& v) { PutU32(v, 0, 8); }); }, 0, 0, true},
        BrokenCase{"nlmsg_len past the end of the datagram",
                   [] { return std::vector<uint8_t>(kNewAddrV4.begin(), kNewAddrV4.begin() + 40); }, 0, 0, true},
        BrokenCase{"nlmsg_len with the top bit set (passes a signed length check)",
                   [] { return AddrWith([](auto& v) { PutU32(v, 0, 0x8000003c); }); }, 0, 0, true},
        BrokenCase{"body shorter than ifaddrmsg",
                   [] {
                       auto v = std::vector<uint8_t>(kNewAddrV4.begin(), kNewAddrV4.begin() + 20);
                       // With the length set to 20 the message fits its datagram, and the fault
                       // lies in the body: 4 bytes where ifaddrmsg needs 8.
                       PutU32(v, 0, 20);
                       return v;
                   },
                   0, 1, false},
        BrokenCase{"attribute longer than the message", [] { return AddrWith([](auto& v) { PutU16(v, 32, 0x40); }); }, 0, 1, false},
        BrokenCase{"attribute length below its own header", [] { return AddrWith([](auto& v) { PutU16(v, 24, 2); }); }, 0, 1, false},
        BrokenCase{"IPv4 local address of 3 bytes", [] { return AddrWith([](auto& v) { PutU16(v, 32, 7); }); }, 0, 1, false},
        BrokenCase{"cache info cut to 8 bytes", [] { return AddrWith([](auto& v) { PutU16(v, 40, 12); }); }, 0, 1, false},
        BrokenCase{"address family neither IPv4 nor IPv6", [] { return AddrWith([](auto& v) { v[16] = 17; }); }, 0, 1, false},
        BrokenCase{"IPv4 prefix length 33", [] { return AddrWith([](auto& v) { v[17] = 33; }); }, 0, 1, false},
        BrokenCase{"interface index 0", [] { return AddrWith([](auto& v) { PutU32(v, 20, 0); }); }, 0, 1, false},
        BrokenCase{"interface name without its terminating NUL",
                   [] {
                       auto v = kNewLink;
                       // Offset 38 is the last byte of the 3-byte payload. The zero at 39 is
                       // padding outside the attribute and must not be taken for the terminator.
                       v[38] = 'x';  // "v0x" in a 3-byte payload
                       return v;
                   },
                   0, 1, false},
        BrokenCase{"interface name longer than IFNAMSIZ",
                   [] {
                       std::vector<uint8_t> v = kNewLink;
                       v.resize(32);  // header and ifinfomsg only
                       // 24 bytes are a 4-byte header and 20 of name, while IFNAMSIZ allows 16
                       // including the NUL. The terminator is there, so only the length is wrong.
                       const std::vector<uint8_t> attr = {
                           0x18, 0x00, 0x03, 0x00,  // nla_len 24, IFLA_IFNAME
                           'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j',
                           'k', 'l', 'm', 'n', 'o', 'p', 'q', 'r', 's', 0x00,  // 19 characters + NUL
                       };
                       v.insert(v.end(), attr.begin(), attr.end());
                       // The message is now 32 + 24 = 56 bytes long; the old nlmsg_len of 48 would
                       // end inside the name and test something else.
                       PutU32(v, 0, static_cast<uint32_t>(v.size()));
                       return v;
                   },
                   0, 1, false},
        BrokenCase{"three stray bytes after a good message",
                   [] { return Concat(kNewLink, {0x01, 0x02, 0x03}); }, 1, 0, true},
        BrokenCase{"good message after a malformed one",
                   [] { return Concat(AddrWith([](auto& v) { v[16] = 17; }), kNewLink); }, 1, 1, false},
        BrokenCase{"unknown message type is read over, not malformed",
                   [] { return AddrWith([](auto& v) { PutU16(v, 4, RTM_NEWROUTE); }); }, 1, 0, false}),
    [](const auto& info) {
        // GoogleTest accepts only letters, digits and underscores in these names, so "IPv4 prefix
        // length 33" becomes IPv4_prefix_length_33. Two texts must not become equal this way,
        // since names have to be unique.
        std::string n = info.param.what;
        for (char& ch : n) {
            // The cast is needed because isalnum is undefined for negative char values.
            if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
        }
        return n;
    });

}  // namespace
