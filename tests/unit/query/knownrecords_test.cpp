// The known records of a querier's interface: found by entry, kept in reported order.
#include "engine/query/knownrecords.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/dns/dnsrecords.h"

namespace tmdns {
namespace {

CacheRecordPtr Ptr(const std::string& target, uint32_t ttl = 4500) {
    return std::make_shared<dnsptr>(dnsname("_zel-qa._tcp.local"), dnsclass::IN, false, ttl, dnsname(target));
}

CacheRecordPtr Txt(const std::string& name, const std::string& data) {
    return std::make_shared<dnstxt>(dnsname(name), dnsclass::IN, true, 4500, data);
}

std::vector<std::string> Texts(const knownrecords& known) {
    std::vector<std::string> out;
    for (const auto& r : known) out.push_back(r->ToString());
    return out;
}

TEST(KnownRecords, PtrRecordsAreEntriesByTargetAndOthersByNameTypeAndClass) {
    knownrecords known;
    known.Append(Ptr("a._zel-qa._tcp.local"));
    known.Append(Ptr("b._zel-qa._tcp.local"));
    known.Append(Txt("a._zel-qa._tcp.local", std::string("\x03k=1", 4)));
    EXPECT_EQ(known.size(), 3u);
    // Another TTL, the name in other case: the same entry.
    EXPECT_EQ(known.Find(*Ptr("A._ZEL-QA._tcp.local", 120)), *known.begin());
    EXPECT_EQ(known.Find(*Ptr("c._zel-qa._tcp.local")), nullptr);
    // A TXT record with other data is the same entry as the known one.
    EXPECT_NE(known.Find(*Txt("a._zel-qa._tcp.local", std::string("\x03k=2", 4))), nullptr);
    EXPECT_EQ(known.Find(*Txt("b._zel-qa._tcp.local", std::string("\x03k=1", 4))), nullptr);
}

TEST(KnownRecords, TakeRemovesOneEntryAndKeepsTheOrderOfTheRest) {
    knownrecords known;
    for (const char* t : {"a", "b", "c", "d"}) known.Append(Ptr(std::string(t) + "._zel-qa._tcp.local"));
    const std::vector<std::string> before = Texts(known);
    const CacheRecordPtr taken = known.Take(*Ptr("b._zel-qa._tcp.local"));
    ASSERT_NE(taken, nullptr);
    EXPECT_EQ(taken->ToString(), before[1]);
    EXPECT_EQ(known.Take(*Ptr("b._zel-qa._tcp.local")), nullptr);
    EXPECT_EQ(Texts(known), (std::vector<std::string>{before[0], before[2], before[3]}));
    ASSERT_EQ(known.List().size(), 3u);
    EXPECT_EQ(known.List()[2]->ToString(), before[3]);
    known.Append(nullptr);
    EXPECT_EQ(known.size(), 3u);
}

}  // namespace
}  // namespace tmdns
