/*
 * Checks DNS messages in both directions: bytes parsed into sections of typed records, and
 * messages built from records and written as one or more datagrams. The parse tests start from
 * captured byte fixtures, some with a header count patched, and fetch records by section and
 * index. The write tests add records, serialize, and mostly parse the datagrams again to see what
 * arrived. Their expected sizes depend on the order of adding, because a later name can point back
 * to an earlier one in the same datagram. The last tests fix the exact text of messages and hex
 * dumps.
 */
#include "engine/dns/dnsmessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

#include "engine/dns/dnsrecords.h"
#include "fixtures.h"
#include "test_support.h"

namespace tmdns {
namespace {

using test::Bytes;
using test::ErrorOf;

// No source address is given, which the parser accepts. Tests that need a sender call the
// constructor themselves.
DnsMessage Parse(const std::vector<uint8_t>& bytes) { return DnsMessage(bytes.data(), bytes.size(), nullptr, 0); }

// Gives null when the record is of another type as well as when there is none at that index, so a
// non-null result proves the type.
template <typename T>
std::shared_ptr<T> RecordAs(const DnsMessage& m, MessageSection s, size_t i) {
    return std::dynamic_pointer_cast<T>(m.GetRecord(s, i));
}

bool Contains(const std::vector<uint8_t>& haystack, const std::string& needle) {
    // The needle is converted to unsigned bytes first. Where char is signed, a pointer byte such
    // as 0xC0 would be negative and never equal the same byte in the haystack.
    const std::vector<uint8_t> bytes(needle.begin(), needle.end());
    return std::search(haystack.begin(), haystack.end(), bytes.begin(), bytes.end()) != haystack.end();
}

TEST(DnsMessageParse, HeaderLimits) {
    // A DNS header is 12 bytes, so 11 is the longest input that must fail for its length alone.
    const std::vector<uint8_t> eleven(11, 0);
    const std::string error = ErrorOf<parse_error>([&] { Parse(eleven); });
    EXPECT_NE(error.find(": len was too small to contain header"), std::string::npos) << error;
    // The length is sufficient here, so only the null pointer can be the cause. It is reported as
    // a wrong argument, not as a parse error.
    const std::string null = ErrorOf<std::invalid_argument>([] { DnsMessage(nullptr, 12, nullptr, 0); });
    EXPECT_NE(null.find(": buffer cannot be null"), std::string::npos) << null;

    const DnsMessage empty = Parse({0x12, 0x34,  // id
                                    0x84, 0x00,  // flags: response, authoritative
                                    0, 0, 0, 0, 0, 0, 0, 0});
    EXPECT_EQ(empty._id, 0x1234);
    EXPECT_EQ(empty._flags, 0x8400);
    for (size_t s = 0; s < kSectionCount; ++s) EXPECT_EQ(empty.SectionSize(MessageSection(s)), 0u);
}

TEST(DnsMessageParse, CountLargerThanTheRecordsFails) {
    std::vector<uint8_t> bytes = fixtures::kBrowseQuery;
    // Bytes 6 and 7 hold the answer count, high byte first. The parser then looks for a second
    // answer where the data has ended, and fails on its type field.
    bytes[7] = 2;  // two answers announced, one present
    EXPECT_EQ(ErrorOf<parse_error>([&] { Parse(bytes); }),
              "dnsrecord::dnsrecord(WireReader&): parsing dnsrecord/type failed");
    // Bytes behind the last counted record are ignored.
    bytes = fixtures::kBrowseQuery;
    bytes.push_back(0xFF);
    EXPECT_EQ(Parse(bytes).SectionSize(Answers), 1u);
}

TEST(DnsMessageParse, AnnouncementRecords) {
    const sockaddr_in from{AF_INET, htons(5353), {htonl(0xC6120002)}, {}};
    const auto& bytes = fixtures::kAnnouncement;
    DnsMessage m(bytes.data(), bytes.size(), reinterpret_cast<const sockaddr*>(&from), sizeof from);
    ASSERT_TRUE(m._source);
    EXPECT_EQ(m._source->ToString(), "198.18.0.2");
    EXPECT_EQ(m.SectionSize(Answers), 6u);
    EXPECT_EQ(m.SectionSize(Additional), 2u);

    auto ptr = RecordAs<dnsptr>(m, Answers, 0);
    // Fatal check: a record of the wrong type gives null, which the lines below would dereference.
    ASSERT_TRUE(ptr);
    EXPECT_EQ(ptr->Name(), dnsname("_zel-qa._tcp.local"));
    EXPECT_EQ(ptr->Target(), dnsname("Dev1._zel-qa._tcp.local"));
    EXPECT_EQ(ptr->Ttl(), 4500u);
    EXPECT_EQ(RecordAs<dnsptr>(m, Answers, 1)->Name(), dnsname("_printer._sub._zel-qa._tcp.local"));
    auto srv = RecordAs<dnssrv>(m, Answers, 2);
    ASSERT_TRUE(srv);
    EXPECT_TRUE(srv->CacheFlush());
    // The port is read in host byte order, whereas the dnssrv constructor calls further down pass
    // it through htons.
    EXPECT_EQ(srv->HostPort(), 5000);
    EXPECT_EQ(srv->Target(), dnsname("host1.local"));
    auto txt = RecordAs<dnstxt>(m, Answers, 3);
    ASSERT_TRUE(txt);
    // Rdata is the raw wire form with a length byte before each string: 5 for "ver=1", 10 for
    // "model=abcd".
    EXPECT_EQ(txt->Rdata(), "\x05ver=1\x0amodel=abcd");
    EXPECT_EQ(RecordAs<dnsa>(m, Answers, 4)->GetAddress(), (dnsa::Address{198, 18, 0, 1}));
    EXPECT_EQ(RecordAs<dnsaaaa>(m, Answers, 5)->GetAddress()[0], 0xfe);
    auto nsec = RecordAs<dnsnsec>(m, Additional, 0);
    ASSERT_TRUE(nsec);
    // The NSEC record lists the types that exist for its name, so a missing A bit is as much a
    // statement as the two that are set.
    EXPECT_TRUE(nsec->HasType(dnstype::TXT));
    EXPECT_TRUE(nsec->HasType(dnstype::SRV));
    EXPECT_FALSE(nsec->HasType(dnstype::A));

    const DnsMessage probe = Parse(fixtures::kProbe);
    auto question = probe.GetRecord(Questions, 0);
    ASSERT_TRUE(std::dynamic_pointer_cast<dnsquestion>(question));
    EXPECT_EQ(question->Type(), dnstype::ANY);
    EXPECT_TRUE(question->CacheFlush());  // unicast-response bit
    // A probe puts the records it proposes to claim into the authority section, next to the
    // question for the name.
    EXPECT_TRUE(RecordAs<dnssrv>(probe, Authorities, 0));
}

// Every fixture parses, writes into one datagram and reads back to the same records.
TEST(DnsMessageWrite, FixturesRoundTrip) {
    for (const auto* bytes : {&fixtures::kAnnouncement, &fixtures::kBrowseQuery, &fixtures::kProbe}) {
        const DnsMessage m = Parse(*bytes);
        const auto datagrams = m.Serialize();
        // Fatal, because the first datagram is indexed right after it.
        ASSERT_EQ(datagrams.size(), 1u);
        // The fixtures are compressed as tightly as the writer compresses.
        EXPECT_EQ(datagrams[0], *bytes);
        const DnsMessage again = Parse(datagrams[0]);
        for (size_t s = 0; s < kSectionCount; ++s) {
            const auto section = MessageSection(s);
            ASSERT_EQ(again.SectionSize(section), m.SectionSize(section));
            for (size_t i = 0; i < m.SectionSize(section); ++i) {
                EXPECT_TRUE(*again.GetRecord(section, i) == *m.GetRecord(section, i));
                // Questions are no resource records and have no rdata, so the cast gives null for
                // them and the rdata comparison is skipped.
                auto a = RecordAs<dnsresrecord>(m, section, i);
                if (a) {
                    EXPECT_TRUE(a->RdataEquals(*RecordAs<dnsresrecord>(again, section, i)));
                }
            }
        }
    }
}

// Makes a TXT record of known size: a length byte of 190 and 190 letters, 191 bytes of rdata. With
// a one-digit i, the record takes 211 bytes when "local" is written in full (10 name, 10 fixed
// fields, 191 rdata) and 206 when a pointer replaces it. The size tests count on these numbers.
std::shared_ptr<dnstxt> BigTxt(int i) {
    auto strings = std::make_shared<dnstxt::Strings>();
    std::string s(1, char(190));
    s += std::string(190, char('a' + i));
    strings->push_back(std::make_shared<std::string>(s));
    return std::make_shared<dnstxt>(dnsname("t" + std::to_string(i) + ".local"), dnsclass::IN, true, 120, strings);
}

TEST(DnsMessageWrite, SplitsIntoDatagramsWithTruncation) {
    DnsResponseMessage m;
    m._id = 0x0102;
    for (int i = 0; i < 10; ++i) m.AddRecord(Answers, BigTxt(i));  // about 2100 bytes of answers
    const auto datagrams = m.Serialize();
    // Ten records need 12 + 211 + 9 * 206 = 2077 bytes in one piece, more than one datagram of
    // 1400 holds but less than two.
    ASSERT_EQ(datagrams.size(), 2u);
    size_t total = 0;
    for (size_t d = 0; d < datagrams.size(); ++d) {
        SCOPED_TRACE(d);
        EXPECT_LE(datagrams[d].size(), MaxDatagramSize);
        const DnsMessage part = Parse(datagrams[d]);
        EXPECT_EQ(part._id, 0x0102);
        // The truncation flag tells the receiver that more follows, so it is set on every datagram
        // but the last. The other flags and the id are the same in both.
        EXPECT_EQ(part.IsTruncated(), d == 0);
        EXPECT_EQ(part._flags & ~DnsMessage::kFlagTruncated, 0x8400);
        total += part.SectionSize(Answers);
        // Each datagram compresses on its own: "local" is written in full in each.
        EXPECT_TRUE(Contains(datagrams[d], Bytes({0x05, 'l', 'o', 'c', 'a', 'l', 0x00})));
    }
    // No record is lost or sent twice at the split.
    EXPECT_EQ(total, 10u);
    // 12 + 211 (t0 with "local" in full) + 5 * 206 bytes fit; t6 starts the second datagram.
    EXPECT_EQ(Parse(datagrams[0]).SectionSize(Answers), 6u);
    // Records keep the order in which they were added across the split.
    EXPECT_EQ(Parse(datagrams[1]).GetRecord(Answers, 0)->Name(), dnsname("t6.local"));
}

TEST(DnsMessageWrite, ExactlyFullDatagramDoesNotLoseLaterRecords) {
    // A first record that fills the datagram to exactly 1400 bytes: 12 header +
    // 8 name + 10 + 1370 rdata.
    DnsResponseMessage m;
    m.AddRecord(Answers, std::make_shared<dnsresunknown>(dnsname("full.x"), dnstype::HINFO, dnsclass::IN, false, 120,
                                                         std::make_shared<const std::string>(1370, 'f')));
    // Not one byte is left after the first record, so this one has to open a second datagram.
    m.AddRecord(Answers, BigTxt(1));
    const auto datagrams = m.Serialize();
    ASSERT_EQ(datagrams.size(), 2u);
    EXPECT_EQ(datagrams[0].size(), MaxDatagramSize);
    EXPECT_EQ(Parse(datagrams[1]).SectionSize(Answers), 1u);
}

TEST(DnsMessageWrite, RecordTooLargeForAnyDatagramIsDropped) {
    test::Traces traces(2);
    DnsResponseMessage m;
    m.AddRecord(Answers, BigTxt(0));
    // With 12 header, 8 name and 10 fixed bytes this comes to 1419, so it does not fit even into a
    // datagram of its own. Moving it to the next one would never end.
    m.AddRecord(Answers, std::make_shared<dnsresunknown>(dnsname("huge.x"), dnstype::HINFO, dnsclass::IN, false, 120,
                                                         std::make_shared<const std::string>(1389, 'h')));
    m.AddRecord(Answers, BigTxt(1));
    const auto datagrams = m.Serialize();
    ASSERT_EQ(datagrams.size(), 1u);
    const DnsMessage back = Parse(datagrams[0]);
    // A dropped record does not count as more to follow. The two others take 12 + 211 + 206 = 429
    // bytes and stay together in one datagram.
    EXPECT_FALSE(back.IsTruncated());
    ASSERT_EQ(back.SectionSize(Answers), 2u);
    EXPECT_EQ(back.GetRecord(Answers, 1)->Name(), dnsname("t1.local"));
    EXPECT_TRUE(traces.Has(2, "record too large for a datagram dropped"));
}

TEST(DnsMessageWrite, UnicastReplyWritesSrvUncompressed) {
    const dnsname type("_zel-qa._tcp.local");
    const dnsname instance("Dev1._zel-qa._tcp.local");
    const dnsname host("host1.local");
    DnsResponseMessage m;
    m.AddRecord(Answers, std::make_shared<dnsptr>(type, dnsclass::IN, false, 4500, instance));
    m.AddRecord(Answers, std::make_shared<dnssrv>(instance, dnsclass::IN, true, 120, 0, 0, htons(5000), host));
    m.AddRecord(Answers, std::make_shared<dnssrv>(instance, dnsclass::IN, true, 120, 0, 0, htons(5001), host));
    m.AddRecord(Additional, std::make_shared<dnsa>(host, dnsclass::IN, true, 120, dnsa::Address{198, 18, 0, 1}));
    // The literal is split after \x04 because D and e are hex digits and would be read into the
    // escape. The final zero is appended separately, since a string made from a literal ends at
    // the first zero.
    const std::string fullInstance = "\x04" "Dev1\x07_zel-qa\x04_tcp\x05local" + std::string(1, '\0');
    const std::string fullHost = "\x05host1\x05local" + std::string(1, '\0');

    const auto compressed = m.Serialize();
    ASSERT_EQ(compressed.size(), 1u);
    EXPECT_FALSE(Contains(compressed[0], fullInstance));
    EXPECT_FALSE(Contains(compressed[0], fullHost));

    // The same message is written a second time with only the reply mode changed, so the
    // difference in the bytes comes from the mode alone.
    m._replyMode = ReplyMode::Unicast;
    const auto unicast = m.Serialize();
    ASSERT_EQ(unicast.size(), 1u);
    // Both SRV records carry owner and target in full, though the names came before.
    const std::string srvTail = Bytes({0x00, 0x21, 0x80, 0x01});  // type SRV, class IN + flush
    EXPECT_TRUE(Contains(unicast[0], fullInstance + srvTail));
    // The port is the last field before the target, and 0x1389 is 5001, so this finds the second
    // SRV, whose names had both been written already.
    EXPECT_TRUE(Contains(unicast[0], Bytes({0x13, 0x89}) + fullHost));  // port 5001, target in full
    // The PTR target and the A owner still use pointers.
    EXPECT_TRUE(Contains(unicast[0], Bytes({0x00, 0x07, 0x04, 'D', 'e', 'v', '1', 0xc0, 0x0c})));
    EXPECT_GT(unicast[0].size(), compressed[0].size());
    EXPECT_EQ(Parse(unicast[0]).SectionSize(Answers), 3u);
}

TEST(DnsMessageWrite, SerializationErrorsReachTheCaller) {
    DnsResponseMessage m;
    // The constructor accepts port 0. The error appears only when the record is written, and
    // Serialize passes it on instead of leaving the record out.
    m.AddRecord(Answers, std::make_shared<dnssrv>(dnsname("D.local"), dnsclass::IN, true, 120, 0, 0, 0, dnsname("h.local")));
    EXPECT_EQ(ErrorOf<serialization_error>([&] { m.Serialize(); }), "srv port must not be zero");
}

TEST(DnsMessageSections, AddGetRemove) {
    test::Traces traces(2);
    DnsQueryMessage m;
    EXPECT_EQ(m._flags, 0);
    EXPECT_EQ(DnsResponseMessage()._flags, 0x8400);
    auto q = std::make_shared<dnsquestion>(dnsname("a.local"), dnstype::A, dnsclass::IN, false);
    m.AddRecord(Questions, q);
    m.AddRecord(Questions, nullptr);  // empty references are skipped when writing
    EXPECT_EQ(m.GetRecord(Questions, 0), q);
    // Reading past the end gives null, not an exception. That is the same result as for an empty
    // reference stored in the section.
    EXPECT_EQ(m.GetRecord(Questions, 5), nullptr);
    // The written count has to leave out the empty reference too, or the parser would look for a
    // second question and fail.
    EXPECT_EQ(Parse(m.Serialize()[0]).SectionSize(Questions), 1u);
    // Removing an index past the end does nothing.
    m.RemoveRecord(Questions, 7);
    m.RemoveRecord(Questions, 0);
    // The question is gone, and the one entry left is the empty reference, which SectionSize still
    // counts.
    EXPECT_EQ(m.SectionSize(Questions), 1u);
    // Sections run from 0 to 3, so 4 is the first invalid value. Unlike a bad index, a bad section
    // throws, and it is traced as well.
    const std::string error = ErrorOf<std::invalid_argument>([&] { m.AddRecord(MessageSection(4), q); });
    EXPECT_NE(error.find(": dmsi was invalid"), std::string::npos) << error;
    EXPECT_TRUE(traces.Has(2, " dmsi was invalid 4"));
}

TEST(DnsMessageText, ToStringOfAResponse) {
    // The text shows the remaining lifetime as a percentage and in seconds, so time must not move
    // between parsing and printing.
    test::FixedClock clock;
    std::vector<uint8_t> bytes = fixtures::kAnnouncement;
    bytes[7] = 2;   // the first two answers only
    bytes[11] = 0;  // and no additional records
    // The number after /rd is the rdata length as received: 7 for "Dev1" plus a pointer, 2 where
    // the whole target is a pointer. The target is printed in full either way.
    EXPECT_EQ(Parse(bytes).ToString(),
              "Response error:0 id:0\n"
              "  Answers(2):\n"
              "    _zel-qa._tcp.local. PTR   IN 0 /ttl 4500 100% 4500s  f /rd  7 // Dev1._zel-qa._tcp.local.\n"
              "    _printer._sub._zel-qa._tcp.local. PTR   IN 0 /ttl 4500 100% 4500s  f /rd  2 // "
              "Dev1._zel-qa._tcp.local.\n");
    EXPECT_EQ(Parse(fixtures::kBrowseQuery).ToString(),
              "Query error:0 id:0\n"
              "  Questions(1):\n"
              "    _zel-qa._tcp.local. PTR   IN 0\n"
              "  Answers(1):\n"
              "    _zel-qa._tcp.local. PTR   IN 0 /ttl 3600 100% 3600s  f /rd  7 // Peer._zel-qa._tcp.local.\n");
}

TEST(DnsMessageText, HexDump) {
    std::vector<uint8_t> bytes(20);
    // Byte 16 is the one printable value, so the text column shows both a letter and dots.
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i == 16 ? 'A' : i);
    // The second row holds four bytes. The 41 spaces stand for the twelve missing ones with their
    // group gaps, so that the text column lines up with the row above.
    EXPECT_EQ(DnsMessage::HexDump(bytes.data(), bytes.size()),
              "\n    0:  00 01 02 03  04 05 06 07   08 09 0a 0b  0c 0d 0e 0f   ................"
              "\n   16:  41 11 12 13  " + std::string(41, ' ') + "A...\n");
    // With length 0 there are no rows, only the leading line break.
    EXPECT_EQ(DnsMessage::HexDump(bytes.data(), 0), "\n");
}

}  // namespace
}  // namespace tmdns
