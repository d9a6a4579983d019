// One notion of record identity: the cache, the memory of sent records and known-answer
// suppression agree on which records are the same, also when they differ only in letter case.
#include <gtest/gtest.h>

#include "engine/cache/recordcache.h"
#include "engine/core/sendresponse.h"
#include "engine/dns/dnsrecords.h"
#include "fakeenv.h"

namespace tmdns::testing {
namespace {

using Rec = std::shared_ptr<dnsresrecord>;

Rec A(const char* name, const char* address = "198.18.0.1") {
    return std::make_shared<dnsa>(dnsname(name), dnsclass::IN, true, 120, V4(address));
}
Rec Ptr(const char* name, const char* target) {
    return std::make_shared<dnsptr>(dnsname(name), dnsclass::IN, false, 4500, dnsname(target));
}
Rec Srv(const char* name, const char* target, uint16_t port = 8080) {
    return std::make_shared<dnssrv>(dnsname(name), dnsclass::IN, true, 120, 0, 0, htons(port), dnsname(target));
}
Rec Txt(const char* name, const std::string& item) {
    return std::make_shared<dnstxt>(dnsname(name), dnsclass::IN, true, 4500,
                                    std::string(1, static_cast<char>(item.size())) + item);
}
Rec Nsec(const char* name, const char* next) {
    return std::make_shared<dnsnsec>(dnsname(name), dnsclass::IN, true, 120, dnsname(next), 0, std::string("\x40", 1));
}

struct IdentityCase {
    const char* what;
    Rec a;
    Rec b;
    bool sameEntry;
    bool sameData;
};

// Built afresh for each test, under its clock (the cache refreshes the records it is given).
std::vector<IdentityCase> Cases() {
    return {
        {"owner name in other case", A("MyHost.local"), A("myhost.LOCAL"), true, true},
        // A host may hold several addresses: each is a record of its own, as each PTR target is.
        {"A with another address", A("myhost.local"), A("myhost.local", "198.18.0.2"), false, false},
        {"PTR target in other case", Ptr("_http._tcp.local", "Printer._http._tcp.local"),
         Ptr("_HTTP._tcp.local", "printer._http._tcp.local"), true, true},
        {"PTR to another instance", Ptr("_http._tcp.local", "Printer._http._tcp.local"),
         Ptr("_http._tcp.local", "Scanner._http._tcp.local"), false, false},
        {"SRV target in other case", Srv("Printer._http._tcp.local", "MyHost.local"),
         Srv("printer._http._tcp.local", "myhost.local"), true, true},
        {"SRV with another port", Srv("Printer._http._tcp.local", "myhost.local"),
         Srv("Printer._http._tcp.local", "myhost.local", 9090), true, false},
        {"NSEC next name in other case", Nsec("MyHost.local", "MyHost.local"), Nsec("myhost.local", "myhost.local"),
         true, true},
        // TXT data are bytes: a value in other case is other data.
        {"TXT value in other case", Txt("Printer._http._tcp.local", "path=/A"),
         Txt("printer._http._tcp.local", "path=/a"), true, false},
    };
}

TEST(RecordIdentity, SameEntryAndSameDataIgnoreLetterCaseOfNames) {
    FakeClock clock;
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(SameRecordEntry(*c.a, *c.b), c.sameEntry);
        EXPECT_EQ(SameRecordEntry(*c.b, *c.a), c.sameEntry);
        EXPECT_EQ(*c.a == *c.b, c.sameEntry) << "the queriers' equality is the same entry";
        EXPECT_EQ(SameRecordData(*c.a, *c.b), c.sameData);
        if (c.sameEntry) {
            EXPECT_EQ(c.a->IdentityHash(), c.b->IdentityHash());
        }
    }
    // The plain hash keeps its case-sensitive values; only the identity hash folds.
    EXPECT_NE(A("MyHost.local")->Hash(), A("myhost.local")->Hash());
    EXPECT_EQ(dnsname("MyHost.local").FoldedHash(), dnsname("myhost.local").Hash());
}

// The three users of identity decide alike: the same record (entry and data) is held back by
// the one-second rule, suppressed as a known answer and refreshed in the cache; the same
// entry with other data replaces the cached one; another entry is a record of its own.
TEST(RecordIdentity, CacheSentMemoryAndKnownAnswersAgree) {
    FakeClock clock;
    const ptime now = clock.Now();
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.what);
        const bool same = c.sameEntry && c.sameData;

        sentrecords memory;
        memory.Add(2, AF_INET, c.a, now);
        EXPECT_EQ(memory.LastMulticast(2, AF_INET, *c.b, now).has_value(), same) << "sent-records memory";

        auto response = std::make_shared<DnsResponseMessage>();
        response->AddRecord(Answers, c.a);
        DnsQueryMessage query;
        query.AddRecord(Answers, c.b);
        SuppressKnownAnswers(query, *response);
        EXPECT_EQ(response->SectionSize(Answers), same ? 0u : 1u) << "known-answer suppression";

        recordcache cache;
        std::vector<CacheEvent> events;
        const auto callback = std::make_shared<InterestFunction>([&](uint32_t, CacheEvent e, const Rec&) {
            events.push_back(e);
            return true;
        });
        cache.RegisterInterest(2, c.a->Name(), c.a->Type(), callback);
        for (const auto& record : {c.a, c.b}) {
            DnsResponseMessage heard;
            heard.AddRecord(Answers, record);
            cache.UpdateFromResponse(2, heard, SockAddress());
        }
        const CacheEvent second = !c.sameEntry ? CacheEvent_Added : c.sameData ? CacheEvent_Refreshed : CacheEvent_Changed;
        EXPECT_EQ(events, (std::vector<CacheEvent>{CacheEvent_Added, second})) << "record cache";
        EXPECT_EQ(cache.RecordCount(2), c.sameEntry ? 1u : 2u);
    }
}

}  // namespace
}  // namespace tmdns::testing
