/*
 * Checks DNS records in both directions: hand-built wire bytes are parsed into typed records or
 * must fail with an exact text, and records built in code are serialized, compared, aged and
 * printed. The parsing half wraps each record in a zeroed header, reads its head first and then
 * hands that head to ReadResourceRecord. The serializing tests also watch the returned offset and
 * the compression map, since a refused record must leave both untouched. Tests that depend on age
 * install a fixed clock before they create a record.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <cstring>

#include "engine/dns/dnsrecords.h"
#include "test_support.h"

namespace tmdns {
namespace {

using test::Bytes;
using test::Data;
using test::ErrorOf;

// A 12-byte header stand-in followed by the record bytes.
std::string Message(const std::string& record) { return std::string(12, '\0') + record; }

// Reading starts at offset 12, just behind the header. The head takes owner, type and class;
// ReadResourceRecord then continues on the same reader with TTL, rdlength and rdata. A parse error
// leaves by exception, so `end` is written only on success.
std::shared_ptr<dnsresrecord> ParseRecord(const std::string& message, size_t* end = nullptr) {
    WireReader reader(Data(message), message.size(), 12);
    dnsrecord head(reader);
    auto record = ReadResourceRecord(std::move(head), reader);
    if (end) *end = reader.Position();
    return record;
}

// Owner "x." then type, class IN, TTL 120, the rdlength and rdata given.
std::string Record(uint16_t type, uint16_t rdlength, const std::string& rdata) {
    // The rdlength is written as given and not derived from `rdata`, which lets a test declare a
    // length that disagrees with the bytes present. The fixed part is 3 + 2 + 2 + 4 + 2 = 13
    // bytes, a number later offsets rely on.
    return Bytes({0x01, 'x', 0x00,                         // owner x.
                  uint8_t(type >> 8), uint8_t(type),       // type
                  0x00, 0x01,                              // class IN
                  0x00, 0x00, 0x00, 0x78,                  // ttl 120
                  uint8_t(rdlength >> 8), uint8_t(rdlength)}) +
           rdata;
}

struct ErrorCase {
    const char* what;
    std::string record;
    std::string error;
};

TEST(DnsRecordParse, RejectsMalformedRecordsWithTheirTexts) {
    const std::string target = Bytes({0x01, 'h', 0x00});  // h.
    // Six fixed bytes plus the 3-byte target give 9, the rdlength of the SRV cases that are meant
    // to fail on a value and not on a length.
    const std::string srv = Bytes({0x00, 0x00,            // priority 0
                                   0x00, 0x00,            // weight 0
                                   0x13, 0x88}) + target; // port 5000, target
    // Each record is sound up to the one defect it names, so the expected text pins which check
    // fires. Several cases keep bytes behind the declared rdata to prove that the rdlength is the
    // bound, not the buffer: the PTR case declares 2 bytes, so label length 2 finds only 'a'
    // although 'b' follows. In "NSEC bitmap cut", rdlength 4 covers root name, block 0, length 2
    // and a single bitmap byte.
    const std::vector<ErrorCase> cases = {
        {"type cut", Bytes({0x01, 'x', 0x00, 0x00}), "dnsrecord::dnsrecord(WireReader&): parsing dnsrecord/type failed"},
        {"class cut", Bytes({0x01, 'x', 0x00, 0x00, 0x01, 0x00}),
         "dnsrecord::dnsrecord(WireReader&): parsing dnsrecord/class failed"},
        {"ttl cut", Bytes({0x01, 'x', 0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00}), "buffer size to small to parse ttl"},
        {"rdlength cut", Record(1, 0, "").substr(0, 12), "buffer size to small to parse resource data len"},
        {"rdata past the end", Record(1, 4, Bytes({1, 2})), "resource data extends beyond end of buffer"},
        {"A of 5 bytes", Record(1, 5, Bytes({1, 2, 3, 4, 5})), "rdata not correct size for v4 address"},
        {"AAAA of 4 bytes", Record(28, 4, Bytes({1, 2, 3, 4})), "rdata not correct size for v6 address"},
        {"PTR to the root", Record(12, 1, Bytes({0x00})), "ptr target cannot be empty"},
        {"PTR target past the rdata", Record(12, 2, Bytes({0x02, 'a', 'b', 0x00})), "label length exceeds buffer size"},
        {"SRV priority 1", Record(33, 9, Bytes({0x00, 0x01, 0x00, 0x00, 0x13, 0x88}) + target), "srv priority must be zero"},
        {"SRV weight 1", Record(33, 9, Bytes({0x00, 0x00, 0x00, 0x01, 0x13, 0x88}) + target), "srv weight must be zero"},
        {"SRV port 0", Record(33, 9, Bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00}) + target), "srv port must not be zero"},
        {"SRV of 1 byte", Record(33, 1, srv), "buffer size to small to parse srv priority"},
        {"SRV of 3 bytes", Record(33, 3, srv), "buffer size to small to parse srv weight"},
        {"SRV of 5 bytes", Record(33, 5, srv), "buffer size to small to parse srv port"},
        // Target "h." ends one byte before the end of the rdata.
        {"SRV rdata too long", Record(33, 10, srv + Bytes({0x00})), "rdata too long: malformed srv"},
        {"TXT string past the rdata", Record(16, 3, Bytes({0x03, 'a', '=', 'b'})), "txt string extends beyond end of rdata"},
        {"NSEC without bitmap length", Record(47, 2, Bytes({0x00, 0x00, 0x01})), "buffer too small to parse nsec bitmap len"},
        {"NSEC bitmap cut", Record(47, 4, Bytes({0x00, 0x00, 0x02, 0x40, 0x00})), "buffer too small to parse nsec bitmap"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string message = Message(c.record);
        // ErrorOf yields an empty string when nothing is thrown, so a malformed record that parses
        // is reported as a mismatch too.
        EXPECT_EQ(ErrorOf<parse_error>([&] { ParseRecord(message); }), c.error);
    }
}

TEST(DnsRecordParse, FailedReadLeavesTheCursorWhereItWas) {
    const std::string message = Message(Record(1, 5, Bytes({1, 2, 3, 4, 5})));
    WireReader reader(Data(message), message.size(), 12);
    dnsrecord head(reader);
    // 12 + 3 owner + 2 type + 2 class = 19. The failing read gets past TTL and rdlength before it
    // rejects the 5-byte address, so staying at 19 means the cursor is put back.
    const size_t afterHead = reader.Position();
    EXPECT_THROW(ReadResourceRecord(std::move(head), reader), parse_error);
    EXPECT_EQ(reader.Position(), afterHead);
}

TEST(DnsRecordParse, CapsTtlAt18000) {
    // 18000 and 18001 sit on either side of the cap, the largest 32-bit value shows that the TTL
    // is treated as unsigned, and 0 must survive unchanged.
    for (auto [wire, stored] : std::vector<std::pair<uint32_t, uint32_t>>{
             {18000, 18000}, {18001, 18000}, {0xFFFFFFFF, 18000}, {120, 120}, {0, 0}}) {
        std::string record = Record(1, 4, Bytes({198, 18, 0, 1}));
        const uint32_t net = htonl(wire);
        // The TTL begins at offset 7 of the record, after 3 owner, 2 type and 2 class bytes, and
        // is stored in network order.
        std::memcpy(record.data() + 7, &net, 4);
        EXPECT_EQ(ParseRecord(Message(record))->Ttl(), stored) << wire;
    }
}

TEST(DnsRecordParse, TxtStrings) {
    // Empty rdata is one empty string, written back as a single zero byte (RFC 6763 6.1).
    auto empty = std::dynamic_pointer_cast<dnstxt>(ParseRecord(Message(Record(16, 0, ""))));
    // The cast gives null for any other record type; ASSERT stops the test here, before the
    // pointer is used.
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->Rdata(), std::string(1, '\0'));
    uint8_t buffer[64];
    size_t end = empty->Serialize(NoCompression, buffer, 0, sizeof buffer);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + end - 3, 3), Bytes({0x00, 0x01, 0x00}));  // rdlength 1, ""

    auto two = std::dynamic_pointer_cast<dnstxt>(
        ParseRecord(Message(Record(16, 6, Bytes({0x03, 'a', '=', '1', 0x01, 'b'})))));
    ASSERT_TRUE(two);
    ASSERT_EQ(two->StringViews().size(), 2u);
    // A view includes its length byte: the 6 rdata bytes split into 03 "a=1" and 01 "b".
    EXPECT_EQ(two->StringViews()[1], Bytes({0x01, 'b'}));

    // Built from an empty list: rdata of one zero byte, rdlength 1.
    dnstxt local(dnsname("x"), dnsclass::IN, false, 120, std::make_shared<dnstxt::Strings>());
    end = local.Serialize(NoCompression, buffer, 0, sizeof buffer);
    EXPECT_EQ(end, 14u);  // 3 name + 4 + 4 ttl + 2 + 1
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer) + 11, 3), Bytes({0x00, 0x01, 0x00}));
    // An absent string and an explicit empty one count as the same rdata, whether the record was
    // parsed or built locally.
    EXPECT_TRUE(local.RdataEquals(*empty));
    EXPECT_FALSE(local.RdataEquals(*two));

    auto strings = std::make_shared<dnstxt::Strings>();
    strings->push_back(std::make_shared<std::string>(Bytes({0x03, 'a', '='})));  // length byte says 3, holds 2
    EXPECT_THROW(dnstxt(dnsname("x"), dnsclass::IN, false, 120, strings), std::invalid_argument);
}

TEST(DnsRecordParse, NsecReadsOnlyTheFirstWindowBlock) {
    const std::string rdata = Bytes({0x01, 'x', 0x00,        // next name x.
                                     0x00, 0x01, 0x40,       // block 0: A
                                     0x01, 0x01, 0x80});     // block 1: type 256
    // The rdlength of 9 spans the 3-byte name and two blocks of 3 bytes each. The A record behind
    // it is there to show where the cursor ends up.
    const std::string message = Message(Record(47, 9, rdata) + Record(1, 4, Bytes({1, 2, 3, 4})));
    size_t end = 0;
    auto nsec = std::dynamic_pointer_cast<dnsnsec>(ParseRecord(message, &end));
    ASSERT_TRUE(nsec);
    EXPECT_EQ(nsec->NextName(), dnsname("x"));
    EXPECT_EQ(nsec->Block(), 0);
    EXPECT_EQ(nsec->Bitmap(), Bytes({0x40}));
    // Bits count from the most significant: 0x40 is bit 1, type A. AAAA is type 28 and would need
    // the fourth bitmap byte, so asking for a type beyond the 1-byte bitmap must answer false.
    EXPECT_TRUE(nsec->HasType(dnstype::A));
    EXPECT_FALSE(nsec->HasType(dnstype::AAAA));
    // The cursor is behind the whole rdata: the next record reads cleanly.
    WireReader reader(Data(message), message.size(), end);
    // `end` is 12 + 13 + 9 = 34. Had parsing stopped behind block 0, at 31, the bytes of block 1
    // would be taken for the next owner name.
    dnsrecord next(reader);
    EXPECT_EQ(ReadResourceRecord(std::move(next), reader)->Type(), dnstype::A);
    // Next name only: block 0, empty bitmap.
    auto bare = std::dynamic_pointer_cast<dnsnsec>(ParseRecord(Message(Record(47, 3, Bytes({0x01, 'x', 0x00})))));
    ASSERT_TRUE(bare);
    EXPECT_TRUE(bare->Bitmap().empty());
}

TEST(DnsRecordParse, PtrWithTrailingBytesEndsAtItsRdataEnd) {
    const std::string message =
        Message(Record(12, 4, Bytes({0x01, 'h', 0x00, 0xEE})) + Record(1, 4, Bytes({1, 2, 3, 4})));
    size_t end = 0;
    auto ptr = std::dynamic_pointer_cast<dnsptr>(ParseRecord(message, &end));
    ASSERT_TRUE(ptr);
    // Header, fixed part and the declared 4 rdata bytes. The target fills only 3 of them; the
    // extra 0xEE is skipped, unlike in SRV, where leftover bytes are an error.
    EXPECT_EQ(end, 12u + 13 + 4);
    // The record hash is the head's hash, scrambled type XOR owner, combined with the target's
    // hash.
    EXPECT_EQ(ptr->Hash(), (uint64_t{dnsname::Scramble(12)} ^ dnsname("x").Hash()) ^ dnsname("h").Hash());
}

TEST(DnsRecordValues, ConstructorsCheckTypeAndClass) {
    EXPECT_EQ(ErrorOf<bad_rrtype>([] { dnsrecord(dnsname("x"), 2, 1, false); }), "unknown (2)");
    // Unknown numbers are printed in hexadecimal without a prefix.
    EXPECT_EQ(ErrorOf<bad_rrclass>([] { dnsrecord(dnsname("x"), 1, 0x1c, false); }), "unknown (1c)");
    EXPECT_EQ(dnsrecord::TypeName(dnstype::HINFO), "HINFO");
    EXPECT_EQ(dnsrecord::TypeName(0xABCD), "unknown (abcd)");
    EXPECT_EQ(dnsrecord::ClassName(255), "ANY");
    const dnsrecord head(dnsname("x"), dnstype::A, dnsclass::IN, false);
    EXPECT_EQ(head.Hash(), uint64_t{16807} ^ dnsname("x").Hash());  // Scramble(1) = 16807
}

TEST(DnsRecordValues, SrvRefusesRecordsThatMustNotBeSent) {
    const dnsname target("h.local");
    struct Case {
        // The port is held in network byte order, hence htons in the table below.
        uint16_t priority, weight, port;
        dnsname target;
        std::string error;
    };
    const std::vector<Case> cases = {
        {1, 0, htons(80), target, "srv priority must be zero"},
        {0, 1, htons(80), target, "srv weight must be zero"},
        {0, 0, 0, target, "srv port must not be zero"},
        {0, 0, htons(80), dnsname(), "srv target name cannot be empty"},
    };
    uint8_t buffer[128];
    for (const auto& c : cases) {
        // Construction accepts these values; the refusal comes from Serialize.
        dnssrv srv(dnsname("s.local"), dnsclass::IN, true, 120, c.priority, c.weight, c.port, c.target);
        CompressionMap map;
        EXPECT_EQ(ErrorOf<serialization_error>([&] { srv.Serialize(map, buffer, 12, sizeof buffer); }), c.error);
        // A name left in the map by a refused record could make a later name point at bytes that
        // are not part of the message.
        EXPECT_EQ(map.Size(), 0u) << c.error;
    }
}

TEST(DnsRecordValues, RecordThatDoesNotFitLeavesOffsetAndMap) {
    test::Traces traces(3);
    const dnsptr ptr(dnsname("_s._tcp.local"), dnsclass::IN, false, 4500, dnsname("Instance._s._tcp.local"));
    uint8_t buffer[128];
    CompressionMap map;
    const size_t full = ptr.Serialize(map, buffer, 12, sizeof buffer);
    ASSERT_GT(full, 12u);
    // The measuring run filled the map. Without clearing it, the names below would compress to
    // pointers and `full` would no longer be the size needed.
    map.Clear();
    for (size_t limit = 12; limit < full; ++limit) {
        // Returning the start offset signals that the record did not fit. Raising the limit byte
        // by byte makes every field in turn the one that is cut, which produces the trace lines
        // expected below.
        EXPECT_EQ(ptr.Serialize(map, buffer, 12, limit), 12u) << limit;
        EXPECT_EQ(map.Size(), 0u) << limit;
    }
    // An exact fit is enough.
    EXPECT_EQ(ptr.Serialize(map, buffer, 12, full), full);
    EXPECT_TRUE(traces.Has(3, "buffer to small to serialize type and class"));
    EXPECT_TRUE(traces.Has(3, "buffer size to small to serialize ttl"));
    EXPECT_TRUE(traces.Has(3, "buffer size to small to serialize rdatalen"));
}

TEST(DnsRecordValues, UnknownRecordWithEmptyRdataIsWritten) {
    const dnsresunknown hinfo(dnsname("x"), dnstype::HINFO, dnsclass::IN, false, 120,
                              std::make_shared<const std::string>());
    uint8_t buffer[32];
    EXPECT_EQ(hinfo.Serialize(NoCompression, buffer, 0, sizeof buffer), 13u);  // rdlength 0
}

TEST(DnsRecordValues, RdataEqualsComparesBytes) {
    const dnsname owner("h.local");
    const dnsa a1(owner, dnsclass::IN, true, 120, {198, 18, 0, 1});
    const dnsa a2(dnsname("other.local"), dnsclass::IN, false, 10, {198, 18, 0, 1});
    const dnsa a3(owner, dnsclass::IN, true, 120, {198, 18, 0, 2});
    // Owner, flag and TTL differ here; only the address counts.
    EXPECT_TRUE(a1.RdataEquals(a2));
    EXPECT_FALSE(a1.RdataEquals(a3));
    const dnsptr p1(owner, dnsclass::IN, false, 120, dnsname("A.local"));
    const dnsptr p2(owner, dnsclass::IN, false, 120, dnsname("a.local"));
    EXPECT_FALSE(p1.RdataEquals(p2));  // byte level: case counts
    EXPECT_TRUE(p1 == p2);             // record equality: names fold case
    const dnsptr p3(owner, dnsclass::IN, false, 120, dnsname("b.local"));
    EXPECT_FALSE(p1 == p3);
    const dnsresunknown u(owner, dnstype::A, dnsclass::IN, false, 120,
                          std::make_shared<const std::string>(Bytes({198, 18, 0, 1})));
    EXPECT_FALSE(u.RdataEquals(a3));
}

TEST(DnsRecordLifetime, ExpiryFollowsTheInjectedClock) {
    // Must come before the record, whose lifetime is measured on this clock.
    test::FixedClock clock;
    dnsa a(dnsname("h.local"), dnsclass::IN, false, 1, {1, 2, 3, 4});
    EXPECT_EQ(a.RemainingPercent(), 100);
    clock.Advance(boost::posix_time::milliseconds(500));
    EXPECT_EQ(a.RemainingPercent(), 50);
    clock.Advance(boost::posix_time::microseconds(499000));
    EXPECT_FALSE(a.IsExpired());  // exactly one millisecond left
    clock.Advance(boost::posix_time::microseconds(1));
    EXPECT_TRUE(a.IsExpired());   // less than one millisecond left
    EXPECT_EQ(a.RemainingPercent(), 0);
    // The setter applies the same cap as parsing, and a longer TTL brings an expired record back
    // to life.
    a.SetTtl(20000);
    EXPECT_EQ(a.Ttl(), 18000u);
    EXPECT_FALSE(a.IsExpired());
}

TEST(DnsRecordText, ToStringFormats) {
    test::FixedClock clock;
    const dnsname host("host1.local");
    auto strings = std::make_shared<dnstxt::Strings>();
    strings->push_back(std::make_shared<std::string>("\x05ver=1"));
    strings->push_back(std::make_shared<std::string>("\x0amodel=abcd"));
    // The literal is split because 'f' is a hexadecimal digit: "\x04f" would be read as one
    // escape, 0x4f.
    strings->push_back(std::make_shared<std::string>("\x04" "flag"));
    // Base pointers let questions and resource records share the table; a question has no TTL or
    // rdata to print.
    const struct {
        std::shared_ptr<dnsrecord> record;
        std::string text;
    } cases[] = {
        {std::make_shared<dnsa>(host, dnsclass::IN, true, 120, dnsa::Address{198, 18, 0, 1}),
         "host1.local. A     IN 1 /ttl  120 100%  120s  f // 198.18.0.1"},
        {std::make_shared<dnsaaaa>(host, dnsclass::IN, true, 120,
                                   dnsaaaa::Address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0a, 0xbc, 0, 1}),
         "host1.local. AAAA  IN 1 /ttl  120 100%  120s  f // fe80:0:0:0:0:0:abc:1"},
        {std::make_shared<dnssrv>(dnsname("D._s._tcp.local"), dnsclass::IN, true, 120, 0, 0, htons(5000), host),
         "D._s._tcp.local. SRV   IN 1 /ttl  120 100%  120s  f // 0 / 0 / 5000 / host1.local."},
        {std::make_shared<dnsptr>(dnsname("_s._tcp.local"), dnsclass::IN, false, 4500, dnsname("D._s._tcp.local")),
         "_s._tcp.local. PTR   IN 0 /ttl 4500 100% 4500s  f // D._s._tcp.local."},
        {std::make_shared<dnsnsec>(host, dnsclass::IN, true, 120, host, 0, Bytes({0x40, 0x00, 0x00, 0x08})),
         "host1.local. NSEC  IN 1 /ttl  120 100%  120s  f // host1.local. / 0 / 4 / 40 00 00 08"},
        {std::make_shared<dnsresunknown>(host, dnstype::HINFO, dnsclass::IN, false, 120,
                                         std::make_shared<const std::string>(Bytes({0x01, 'a', 0x01, 0xb0}))),
         "host1.local. HINFO IN 0 /ttl  120 100%  120s  f // [016101b0]"},
        // After the first hexadecimal byte, length bytes print in hexadecimal too.
        {std::make_shared<dnstxt>(host, dnsclass::IN, true, 4500, strings),
         "host1.local. TXT   IN 1 /ttl 4500 100% 4500s  f // [5:ver= 31] [a:model= 61 62 63 64] [4:flag]"},
        {std::make_shared<dnsquestion>(host, dnstype::ANY, dnsclass::IN, true), "host1.local. ANY   IN 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.record->ToString(), c.text);

    dnsa a(host, dnsclass::IN, false, 2, {1, 2, 3, 4});
    clock.Advance(boost::posix_time::milliseconds(1500));
    // 500 ms of 2000 are left, which is 25%; the remainder is shown in milliseconds here, not in
    // seconds.
    EXPECT_EQ(a.ToString(), "host1.local. A     IN 0 /ttl    2  25%  500ms f // 1.2.3.4");
    clock.Advance(boost::posix_time::seconds(1));
    // Half a second past expiry the remainder stays at 0 instead of going negative, and the
    // expired mark turns from f to t.
    EXPECT_EQ(a.ToString(), "host1.local. A     IN 0 /ttl    2   0%    0ms t // 1.2.3.4");

    // A received record shows its rdlength.
    EXPECT_EQ(ParseRecord(Message(Record(1, 4, Bytes({10, 0, 0, 1}))))->ToString(),
              "x. A     IN 0 /ttl  120 100%  120s  f /rd  4 // 10.0.0.1");
}

}  // namespace
}  // namespace tmdns
