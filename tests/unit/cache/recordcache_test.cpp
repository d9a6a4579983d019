#include "engine/cache/recordcache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "diag/clog.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecords.h"
#include "platform/clock.h"
#include "platform/event_trace.h"
#include "support/fakeclock.h"

namespace tmdns {
namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;
using boost::posix_time::seconds;

using testsupport::FakeClock;

// Records every call of its interest callback.
class Recorder {
public:
    struct Call {
        uint32_t ifIndex;
        CacheEvent event;
        CacheRecordPtr record;
    };
    std::vector<Call> calls;
    InterestCallback callback = std::make_shared<InterestFunction>([this](uint32_t i, CacheEvent e, CacheRecordPtr r) {
        calls.push_back({i, e, std::move(r)});
        return true;
    });
    std::vector<CacheEvent> Events() const {
        std::vector<CacheEvent> events;
        for (const auto& c : calls) events.push_back(c.event);
        return events;
    }
};

const dnsname kService("_http._tcp.local");
const dnsname kInstance("inst._http._tcp.local");
const dnsname kHost("host.local");

CacheRecordPtr Ptr(const dnsname& name, const dnsname& target, uint32_t ttl = 4500) {
    return std::make_shared<dnsptr>(name, dnsclass::IN, false, ttl, target);
}
CacheRecordPtr Srv(const dnsname& name, const dnsname& target, uint32_t ttl = 120) {
    return std::make_shared<dnssrv>(name, dnsclass::IN, true, ttl, 0, 0, htons(80), target);
}
CacheRecordPtr A(const dnsname& name, uint8_t last, uint32_t ttl = 120) {
    return std::make_shared<dnsa>(name, dnsclass::IN, true, ttl, dnsa::Address{198, 18, 0, last});
}
CacheRecordPtr Aaaa(const dnsname& name, uint32_t ttl = 120) {
    return std::make_shared<dnsaaaa>(name, dnsclass::IN, true, ttl, dnsaaaa::Address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
}
CacheRecordPtr Txt(const dnsname& name, uint32_t ttl = 4500) {
    return std::make_shared<dnstxt>(name, dnsclass::IN, true, ttl, std::string("\x03" "a=1", 4));
}
CacheRecordPtr Nsec(const dnsname& name, std::string bitmap, uint32_t ttl = 120) {
    return std::make_shared<dnsnsec>(name, dnsclass::IN, true, ttl, name, 0, std::move(bitmap));
}

// Window block 0 bitmaps (RFC 4034 section 4.1.2: bit N of the block is type N, MSB first).
const std::string kBitmapTxtSrv("\x00\x00\x80\x00\x40", 5);  // TXT (16), SRV (33)
const std::string kBitmapA("\x40", 1);                       // A (1)

DnsResponseMessage Response(std::vector<CacheRecordPtr> answers, std::vector<CacheRecordPtr> additional = {}) {
    DnsResponseMessage message;
    for (auto& r : answers) message.AddRecord(Answers, r);
    for (auto& r : additional) message.AddRecord(Additional, r);
    return message;
}

class CacheTest : public ::testing::Test {
protected:
    bool Has(uint32_t ifIndex, const dnsname& name, uint16_t type) const {
        CacheRecordList out;
        return cache.GetRecords(ifIndex, name, type, out);
    }

    FakeClock clock;  // before any record: records read it when their TTL is set
    recordcache cache;
};

// ---------------------------------------------------------------------------------------
// Storing and its events

struct StoreCase {
    const char* label;
    uint16_t interestType;  // interest on (2, owner name of the first record)
    std::vector<std::vector<CacheRecordPtr>> responses;
    std::vector<CacheEvent> events;
    size_t stored;  // records of the first record's name and type afterwards
};

TEST_F(CacheTest, StoreEventsByCase) {
    const std::vector<StoreCase> cases = {
        {"a new record is Added", dnstype::SRV, {{Srv(kInstance, kHost)}}, {CacheEvent_Added}, 1},
        {"the same data again is Refreshed", dnstype::SRV,
         {{Srv(kInstance, kHost)}, {Srv(kInstance, kHost)}}, {CacheEvent_Added, CacheEvent_Refreshed}, 1},
        {"an SRV with another target replaces the first", dnstype::SRV,
         {{Srv(kInstance, kHost)}, {Srv(kInstance, dnsname("other.local"))}},
         {CacheEvent_Added, CacheEvent_Changed}, 1},
        {"two PTR targets are both kept", dnstype::PTR,
         {{Ptr(kService, kInstance)}, {Ptr(kService, dnsname("second._http._tcp.local"))}},
         {CacheEvent_Added, CacheEvent_Added}, 2},
        {"a PTR target heard twice in one response is one entry", dnstype::PTR,
         {{Ptr(kService, kInstance), Ptr(kService, kInstance)}}, {CacheEvent_Added, CacheEvent_Refreshed}, 1},
        {"a goodbye for an unstored record is Refreshed and not kept", dnstype::PTR,
         {{Ptr(kService, kInstance, 0)}}, {CacheEvent_Refreshed}, 0},
        {"a record of TTL 1 is not kept", dnstype::A, {{A(kHost, 5, 1)}}, {CacheEvent_Refreshed}, 0},
        {"an ANY interest hears every type", dnstype::ANY, {{A(kHost, 5), Aaaa(kHost)}},
         {CacheEvent_Added, CacheEvent_Added}, 1},
        {"an interest in another type stores nothing", dnstype::TXT, {{A(kHost, 5)}}, {}, 0},
        {"two A records of one name replace each other", dnstype::A, {{A(kHost, 5)}, {A(kHost, 6)}},
         {CacheEvent_Added, CacheEvent_Changed}, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recordcache local;
        Recorder recorder;
        const CacheRecordPtr& first = c.responses.front().front();
        local.RegisterInterest(2, first->Name(), c.interestType, recorder.callback);
        for (const auto& records : c.responses) local.UpdateFromResponse(2, Response(records));
        EXPECT_EQ(recorder.Events(), c.events);
        for (const auto& call : recorder.calls) EXPECT_EQ(call.ifIndex, 2u);
        CacheRecordList out;
        local.GetRecords(2, first->Name(), first->Type(), out);
        EXPECT_EQ(out.size(), c.stored);
        // A record that is not stored leaves no empty level behind.
        if (local.RecordCount(2) == 0) {
            EXPECT_EQ(local.Dump(), "");
        }
    }
}

TEST_F(CacheTest, ChangedStoresTheNewRecordAndPassesIt) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost)}));
    const auto second = Srv(kInstance, dnsname("other.local"));
    cache.UpdateFromResponse(2, Response({second}));
    CacheRecordList out;
    ASSERT_TRUE(cache.GetRecords(2, kInstance, dnstype::SRV, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], second);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].record, second);
}

TEST_F(CacheTest, NamesMatchWithoutRegardToCase) {
    Recorder recorder;
    cache.RegisterInterest(2, dnsname("Host.Local"), dnstype::A, recorder.callback);
    cache.UpdateFromResponse(2, Response({A(dnsname("host.LOCAL"), 5)}));
    EXPECT_EQ(recorder.Events(), std::vector<CacheEvent>{CacheEvent_Added});
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
}

TEST_F(CacheTest, RefreshRestartsTheStoredRecordsLifetime) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto stored = A(kHost, 5, 120);
    cache.UpdateFromResponse(2, Response({stored}));
    clock.Advance(seconds(100));
    stored->SetRefreshStage(3);
    cache.UpdateFromResponse(2, Response({A(kHost, 5, 60)}));
    EXPECT_EQ(stored->Ttl(), 60u);
    EXPECT_EQ(stored->RemainingMs(), 60000);
    EXPECT_EQ(stored->RefreshStage(), 0u);
}

TEST_F(CacheTest, GoodbyeForAStoredRecordExpiresOneSecondLater) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance)}));
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 0)}));
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Refreshed}));

    clock.Advance(milliseconds(999));
    cache.Sweep();
    EXPECT_TRUE(Has(2, kService, dnstype::PTR));
    EXPECT_EQ(recorder.calls.size(), 2u);

    clock.Advance(milliseconds(1));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kService, dnstype::PTR));
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[2].event, CacheEvent_Removed);
    EXPECT_EQ(recorder.calls[2].ifIndex, 2u);
    EXPECT_EQ(recorder.calls[2].record->Name(), kService);
    EXPECT_EQ(cache.Dump(), "");
}

// RFC 6762 section 10.1: a goodbye withdraws the record with that data. A host that moved
// from one address to another may send the new record before the old one's goodbye; the
// goodbye must not replace the live record.
TEST_F(CacheTest, AGoodbyeForOtherDataLeavesTheStoredRecordAlone) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto live = A(kHost, 6, 120);
    cache.UpdateFromResponse(2, Response({live}));
    cache.UpdateFromResponse(2, Response({A(kHost, 5, 0)}));
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Refreshed}));
    CacheRecordList out;
    ASSERT_TRUE(cache.GetRecords(2, kHost, dnstype::A, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], live);
    EXPECT_EQ(live->Ttl(), 120u);

    clock.Advance(seconds(2));
    cache.Sweep();
    EXPECT_TRUE(Has(2, kHost, dnstype::A)) << "the live record outlives the goodbye's second";
    EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST_F(CacheTest, SectionsAreStoredInOrderAnswersAuthorityAdditional) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::ANY, recorder.callback);
    DnsResponseMessage message;
    message.AddRecord(Additional, Txt(kInstance));
    message.AddRecord(Authorities, Nsec(kInstance, kBitmapTxtSrv));
    message.AddRecord(Answers, Srv(kInstance, kHost));
    cache.UpdateFromResponse(2, message);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].record->Type(), dnstype::SRV);
    EXPECT_EQ(recorder.calls[1].record->Type(), dnstype::NSEC);
    EXPECT_EQ(recorder.calls[2].record->Type(), dnstype::TXT);
}

// ---------------------------------------------------------------------------------------
// Reference rule

struct ReferenceCase {
    const char* label;
    uint16_t interestType;       // interest on the owner of `pointer`
    CacheRecordPtr pointer;      // stored first, by interest
    CacheRecordPtr candidate;    // nobody is interested in it
    bool stored;
};

TEST_F(CacheTest, RecordsWithoutInterestAreStoredWhenAStoredRecordPointsAtThem) {
    const std::vector<ReferenceCase> cases = {
        {"A <- SRV target", dnstype::SRV, Srv(kInstance, kHost), A(kHost, 5), true},
        {"AAAA <- SRV target", dnstype::SRV, Srv(kInstance, kHost), Aaaa(kHost), true},
        {"A <- SRV target in other case", dnstype::SRV, Srv(kInstance, dnsname("HOST.local")), A(kHost, 5), true},
        {"TXT <- PTR target", dnstype::PTR, Ptr(kService, kInstance), Txt(kInstance), true},
        {"SRV <- PTR target", dnstype::PTR, Ptr(kService, kInstance), Srv(kInstance, kHost), true},
        {"NSEC listing TXT and SRV <- PTR target", dnstype::PTR, Ptr(kService, kInstance),
         Nsec(kInstance, kBitmapTxtSrv), true},
        {"NSEC listing A <- SRV target", dnstype::SRV, Srv(kInstance, kHost), Nsec(kHost, kBitmapA), true},
        {"NSEC listing A is not kept by a PTR", dnstype::PTR, Ptr(kService, kInstance),
         Nsec(kInstance, kBitmapA), false},
        {"NSEC listing nothing", dnstype::SRV, Srv(kInstance, kHost), Nsec(kHost, ""), false},
        {"A is not kept by a PTR", dnstype::PTR, Ptr(kService, kInstance), A(kInstance, 5), false},
        {"TXT is not kept by an SRV", dnstype::SRV, Srv(kInstance, kHost), Txt(kHost), false},
        {"PTR is never kept by reference", dnstype::PTR, Ptr(kService, kInstance), Ptr(kInstance, kHost), false},
        {"A of another name", dnstype::SRV, Srv(kInstance, kHost), A(dnsname("else.local"), 5), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recordcache local;
        Recorder recorder;
        local.RegisterInterest(2, c.pointer->Name(), c.interestType, recorder.callback);
        local.UpdateFromResponse(2, Response({c.pointer}, {c.candidate}));
        CacheRecordList out;
        EXPECT_EQ(local.GetRecords(2, c.candidate->Name(), c.candidate->Type(), out), c.stored);
        // Only the interested record was reported.
        EXPECT_EQ(recorder.calls.size(), 1u);
        // Stored by reference only on the interface of the pointing record.
        local.UpdateFromResponse(3, Response({c.candidate}));
        EXPECT_EQ(local.RecordCount(3), 0u);
    }
}

TEST_F(CacheTest, ARecordKeptForAnSrvIsDroppedSilentlyAfterTheSrvExpires) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 10)}, {A(kHost, 5, 120)}));
    ASSERT_TRUE(Has(2, kHost, dnstype::A));
    cache.Sweep();
    EXPECT_TRUE(Has(2, kHost, dnstype::A));

    clock.Advance(seconds(10));
    cache.Sweep();
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Removed}));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    EXPECT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(cache.Dump(), "");
}

TEST_F(CacheTest, LostInterestDropsTheRecordAndWhatItKeptWithoutEvents) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance)}, {Srv(kInstance, kHost), Txt(kInstance)}));
    EXPECT_EQ(cache.RecordCount(2), 3u);
    cache.UnregisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.Sweep();
    cache.Sweep();
    EXPECT_EQ(cache.RecordCount(2), 0u);
    EXPECT_EQ(cache.Dump(), "");
    EXPECT_EQ(recorder.calls.size(), 1u);
}

TEST_F(CacheTest, AnExpiredRecordWithoutInterestIsRemovedWithoutEvent) {
    Recorder srvWatcher;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, srvWatcher.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 120)}, {A(kHost, 5, 10)}));
    clock.Advance(seconds(10));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    EXPECT_TRUE(Has(2, kInstance, dnstype::SRV));
    EXPECT_EQ(srvWatcher.calls.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Interest matching

TEST_F(CacheTest, InterfaceZeroInterestHearsEveryInterface) {
    Recorder all, onlyTwo;
    cache.RegisterInterest(0, kHost, dnstype::A, all.callback);
    cache.RegisterInterest(2, kHost, dnstype::A, onlyTwo.callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}));
    cache.UpdateFromResponse(3, Response({A(kHost, 6)}));
    ASSERT_EQ(all.calls.size(), 2u);
    EXPECT_EQ(all.calls[0].ifIndex, 2u);
    EXPECT_EQ(all.calls[1].ifIndex, 3u);
    ASSERT_EQ(onlyTwo.calls.size(), 1u);
    EXPECT_EQ(onlyTwo.calls[0].ifIndex, 2u);
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
    EXPECT_TRUE(Has(3, kHost, dnstype::A));

    clock.Advance(seconds(120));
    cache.Sweep();
    EXPECT_EQ(all.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Added, CacheEvent_Removed,
                                                     CacheEvent_Removed}));
    EXPECT_EQ(onlyTwo.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Removed}));
}

TEST_F(CacheTest, AnInterestOnOneInterfaceDoesNotStoreOnAnother) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    cache.UpdateFromResponse(3, Response({A(kHost, 5)}));
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(cache.Dump(), "");
}

TEST_F(CacheTest, CallbacksRunInTableOrderTypeBeforeAny) {
    std::vector<std::string> order;
    const auto tag = [&](std::string name) {
        return std::make_shared<InterestFunction>([&order, name](uint32_t, CacheEvent, CacheRecordPtr) {
            order.push_back(name);
            return true;
        });
    };
    const auto onTwoAny = tag("2/ANY"), onTwoA = tag("2/A"), onZeroAny = tag("0/ANY"), onZeroA = tag("0/A");
    cache.RegisterInterest(2, kHost, dnstype::ANY, onTwoAny);
    cache.RegisterInterest(2, kHost, dnstype::A, onTwoA);
    cache.RegisterInterest(0, kHost, dnstype::ANY, onZeroAny);
    cache.RegisterInterest(0, kHost, dnstype::A, onZeroA);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}));
    EXPECT_EQ(order, (std::vector<std::string>{"0/A", "0/ANY", "2/A", "2/ANY"}));
}

TEST_F(CacheTest, RegisteringTwiceCallsOnceAndUnregisterRemovesEmptyLevels) {
    Recorder first, second;
    cache.RegisterInterest(2, kHost, dnstype::A, first.callback);
    cache.RegisterInterest(2, kHost, dnstype::A, first.callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, second.callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}));
    EXPECT_EQ(first.calls.size(), 1u);

    cache.UnregisterInterest(2, kHost, dnstype::A, first.callback);
    const std::string left = cache.InterestTableText();
    EXPECT_EQ(left.find(kHost.ToString()), std::string::npos) << left;
    EXPECT_NE(left.find(kInstance.ToString()), std::string::npos) << left;

    cache.UnregisterInterest(2, kInstance, dnstype::SRV, second.callback);
    EXPECT_EQ(cache.InterestTableText(), "");
    // Unregistering what is not there changes nothing.
    cache.UnregisterInterest(7, kHost, dnstype::A, first.callback);
    EXPECT_EQ(cache.InterestTableText(), "");
}

TEST_F(CacheTest, RegisteringANullCallbackIsAnArgumentError) {
    EXPECT_THROW(cache.RegisterInterest(2, kHost, dnstype::A, nullptr), std::invalid_argument);
    EXPECT_EQ(cache.InterestTableText(), "");
}

// ---------------------------------------------------------------------------------------
// Keep-alive selection

TEST_F(CacheTest, KeepAliveSelectsAt20_15_10_5PercentAtMostFourTimes) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto record = A(kHost, 5, 100);
    cache.UpdateFromResponse(2, Response({record}));

    const auto selectedAt = [&] {
        std::vector<int64_t> remaining;  // seconds left at each selection
        for (int elapsed = 0; elapsed <= 100; ++elapsed) {
            CacheRecordList due;
            cache.CollectKeepAlive(due);
            if (!due.empty()) {
                EXPECT_EQ(due, CacheRecordList{record});
                remaining.push_back(record->RemainingMs() / 1000);
            }
            clock.Advance(seconds(1));
        }
        return remaining;
    };
    // Within 3 percentage points of each threshold, first seen from above.
    EXPECT_EQ(selectedAt(), (std::vector<int64_t>{22, 17, 12, 7}));
    EXPECT_EQ(record->RefreshStage(), 4u);

    // Heard again: the lifetime and the counter restart.
    record->SetTtl(100);
    EXPECT_EQ(selectedAt(), (std::vector<int64_t>{22, 17, 12, 7}));
}

TEST_F(CacheTest, KeepAliveWindowEdges) {
    struct Case {
        int elapsedMs;  // of a 100 s TTL
        bool selected;
    };
    const std::vector<Case> cases = {
        {77000, false},  // 23 % left
        {77001, true},   // 22.999 % counts as 22
        {82000, true},   // 18 %
        {82001, false},  // 17 %: too far from 20
        {100000, false}, // expired
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.elapsedMs);
        recordcache fresh;
        Recorder recorder;
        fresh.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
        fresh.UpdateFromResponse(2, Response({A(kHost, 5, 100)}));
        clock.Advance(milliseconds(c.elapsedMs));
        CacheRecordList due;
        fresh.CollectKeepAlive(due);
        EXPECT_EQ(due.size(), c.selected ? 1u : 0u);
    }
}

// ---------------------------------------------------------------------------------------
// Reading, flushing, dumping

TEST_F(CacheTest, GetRecordsForATypeAndForAny) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::ANY, recorder.callback);
    const auto srv = Srv(kInstance, kHost), txt = Txt(kInstance);
    cache.UpdateFromResponse(2, Response({srv, txt}));

    const auto sentinel = A(kHost, 9);
    CacheRecordList out{sentinel};
    EXPECT_TRUE(cache.GetRecords(2, kInstance, dnstype::SRV, out));
    EXPECT_EQ(out, CacheRecordList{srv});  // replaced

    out = {sentinel};
    EXPECT_TRUE(cache.GetRecords(2, kInstance, dnstype::ANY, out));
    EXPECT_EQ(out, (CacheRecordList{sentinel, txt, srv}));  // appended, in type order

    out = {sentinel};
    EXPECT_FALSE(cache.GetRecords(2, kInstance, dnstype::A, out));
    EXPECT_EQ(out, CacheRecordList{sentinel});  // left alone
    EXPECT_FALSE(cache.GetRecords(3, kInstance, dnstype::SRV, out));

    out.clear();
    EXPECT_FALSE(cache.GetRecords(2, kHost, dnstype::ANY, out));
    EXPECT_TRUE(cache.GetRecords(2, kInstance, dnstype::ANY, out));
    EXPECT_EQ(out.size(), 2u);
}

TEST_F(CacheTest, FlushOneInterfaceOrAllAndInterestsSurvive) {
    Recorder recorder;
    cache.RegisterInterest(0, kHost, dnstype::A, recorder.callback);
    const auto fill = [&] {
        cache.UpdateFromResponse(2, Response({A(kHost, 5)}));
        cache.UpdateFromResponse(3, Response({A(kHost, 5)}));
    };
    fill();
    cache.Flush(2);
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    EXPECT_TRUE(Has(3, kHost, dnstype::A));
    EXPECT_EQ(recorder.calls.size(), 2u);  // no events for a flush

    cache.Flush(0);
    EXPECT_EQ(cache.Dump(), "");
    EXPECT_EQ(recorder.calls.size(), 2u);

    fill();
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>(4, CacheEvent_Added)));
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
}

TEST_F(CacheTest, DumpListsInterfacesNamesAndRecordsWithoutOwner) {
    Recorder recorder;
    cache.RegisterInterest(0, kHost, dnstype::ANY, recorder.callback);
    cache.RegisterInterest(0, kInstance, dnstype::SRV, recorder.callback);
    cache.UpdateFromResponse(3, Response({A(kHost, 5, 120)}));
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 120), A(kHost, 7, 120)}));
    clock.Advance(milliseconds(60500));
    const std::string expected =
        "cache for index: 2\n"
        "  host.local.\n"
        "     A     IN 1 /ttl  120  49%   59s  f // 198.18.0.7\n"
        "  inst._http._tcp.local.\n"
        "     SRV   IN 1 /ttl  120  49%   59s  f // 0 / 0 / 80 / host.local.\n"
        "cache for index: 3\n"
        "  host.local.\n"
        "     A     IN 1 /ttl  120  49%   59s  f // 198.18.0.5\n";
    EXPECT_EQ(cache.Dump(), expected);
}

// ---------------------------------------------------------------------------------------
// Trace lines

TEST_F(CacheTest, InterestRegistrationTraces) {
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 5);
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    std::ostringstream address;
    address << static_cast<const void*>(recorder.callback.get());
    const std::string table = "ifidx 2   _http._tcp.local. PTR   " + address.str();
    EXPECT_EQ(cache.InterestTableText(), table);
    cache.UnregisterInterest(2, kService, dnstype::PTR, recorder.callback);

    const std::vector<platform::TraceEvent> expected = {
        {4, "Qcache: register interest in ifidx:2 PTR   _http._tcp.local."},
        {4, "RI: " + table},
        {4, "Qcache: unregister interest in ifidx:2 PTR   _http._tcp.local."},
        {4, "RI: "},
    };
    EXPECT_EQ(capture.Events(), expected);
}

// ---------------------------------------------------------------------------------------
// Bound

TEST_F(CacheTest, AFloodOfDistinctRecordsStopsAtTheBound) {
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 3);
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    const auto target = [](size_t i) { return dnsname("i" + std::to_string(i) + "._http._tcp.local"); };
    const size_t total = recordcache::kMaxRecordsPerInterface + 20;
    for (size_t i = 0; i < total; i += 10) {
        std::vector<CacheRecordPtr> records;
        for (size_t j = i; j < i + 10; ++j) records.push_back(Ptr(kService, target(j)));
        cache.UpdateFromResponse(2, Response(records));
    }
    EXPECT_EQ(cache.RecordCount(2), recordcache::kMaxRecordsPerInterface);
    EXPECT_EQ(recorder.calls.size(), recordcache::kMaxRecordsPerInterface);  // refused ones are not reported
    const auto boundLines = [&] {
        size_t n = 0;
        for (const auto& e : capture.Events()) n += (e.level == 3 && e.text.find("Qcache: cache of ifidx:2") == 0);
        return n;
    };
    EXPECT_EQ(boundLines(), 1u);

    // Records already held are still refreshed at the bound.
    cache.UpdateFromResponse(2, Response({Ptr(kService, target(0))}));
    EXPECT_EQ(recorder.calls.back().event, CacheEvent_Refreshed);
    // Another interface has its own bound.
    cache.RegisterInterest(3, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(3, Response({Ptr(kService, target(total))}));
    EXPECT_EQ(cache.RecordCount(3), 1u);

    // One line per sweep at most.
    cache.Sweep();
    cache.UpdateFromResponse(2, Response({Ptr(kService, target(total + 1))}));
    cache.UpdateFromResponse(2, Response({Ptr(kService, target(total + 2))}));
    EXPECT_EQ(boundLines(), 2u);
    EXPECT_EQ(cache.RecordCount(2), recordcache::kMaxRecordsPerInterface);
}

TEST_F(CacheTest, AFloodWithoutInterestLeavesNothing) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    for (int i = 0; i < 500; ++i) {
        const dnsname name("n" + std::to_string(i) + ".local");
        cache.UpdateFromResponse(2, Response({A(name, 1), Ptr(name, kInstance), Txt(name), Srv(name, kHost)}));
    }
    EXPECT_EQ(cache.RecordCount(2), 0u);
    EXPECT_EQ(cache.Dump(), "");
    EXPECT_TRUE(recorder.calls.empty());
}

// ---------------------------------------------------------------------------------------
// Locks and failing callbacks

// Asks from another thread whether the cache mutex can be taken within a second. The
// probe threads are joined when the prober goes, so a probe that waits for a lock held by
// the test's own thread makes the test fail instead of hanging it.
class LockProbe {
public:
    explicit LockProbe(const recordcache& cache) : _cache(cache) {}
    ~LockProbe() {
        for (auto& t : _threads) t.join();
    }
    bool CacheFree() {
        auto done = std::make_shared<std::promise<void>>();
        auto future = done->get_future();
        _threads.emplace_back([this, done] {
            CacheRecordList out;
            _cache.GetRecords(2, kHost, dnstype::A, out);
            done->set_value();
        });
        return future.wait_for(std::chrono::seconds(1)) == std::future_status::ready;
    }

private:
    const recordcache& _cache;
    std::vector<std::thread> _threads;
};

TEST_F(CacheTest, UpdateCallbacksRunWithNoCacheOrInterestLockHeld) {
    LockProbe probe(cache);
    bool otherThreadGotIn = false;
    Recorder late;
    const auto callback = std::make_shared<InterestFunction>([&](uint32_t, CacheEvent, CacheRecordPtr) {
        otherThreadGotIn = probe.CacheFree();
        // Would deadlock if the interest mutex were held here.
        cache.RegisterInterest(2, kInstance, dnstype::SRV, late.callback);
        return true;
    });
    cache.RegisterInterest(2, kHost, dnstype::A, callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}));
    EXPECT_TRUE(otherThreadGotIn);
    EXPECT_NE(cache.InterestTableText().find(kInstance.ToString()), std::string::npos);
}

TEST_F(CacheTest, AThrowingCallbackIsContainedEverywhere) {
    LockProbe probe(cache);
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
    const auto thrower = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, CacheRecordPtr) -> bool {
        throw std::runtime_error("owner failed");
    });
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, thrower);
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, thrower);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    EXPECT_NO_THROW(cache.UpdateFromResponse(2, Response({A(kHost, 5, 10), Srv(kInstance, dnsname("o.local"), 10)})));
    EXPECT_EQ(recorder.calls.size(), 2u);

    clock.Advance(seconds(10));
    EXPECT_NO_THROW(cache.Sweep());
    // Both expired records were removed and reported to the other owner.
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Added, CacheEvent_Removed,
                                                          CacheEvent_Removed}));
    EXPECT_EQ(cache.Dump(), "");
    EXPECT_TRUE(probe.CacheFree());
    const auto events = capture.Events();
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e, (platform::TraceEvent{2, "Qcache: interest callback failed (owner failed)"}));
}

TEST_F(CacheTest, ARemovedCallbackMayReadTheCache) {
    size_t seenByCallback = 99;
    const auto callback = std::make_shared<InterestFunction>([&](uint32_t, CacheEvent event, CacheRecordPtr) {
        if (event == CacheEvent_Removed) seenByCallback = cache.RecordCount(2);
        return true;
    });
    cache.RegisterInterest(2, kHost, dnstype::A, callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5, 10), Srv(kInstance, kHost, 120)}));
    clock.Advance(seconds(10));
    cache.Sweep();
    EXPECT_EQ(seenByCallback, 1u);  // the walk is over when the callback runs
}

// ---------------------------------------------------------------------------------------
// A received datagram

TEST_F(CacheTest, ParsedResponseStoresPtrAndWhatItPointsAt) {
    const uint8_t datagram[] = {
        0x00, 0x00,                          // id
        0x84, 0x00,                          // flags: QR, AA
        0x00, 0x00,                          // questions
        0x00, 0x01,                          // answers
        0x00, 0x00,                          // authority
        0x00, 0x02,                          // additional
        // offset 12: answer PTR
        0x05, '_', 'h', 't', 't', 'p',       // "_http"
        0x04, '_', 't', 'c', 'p',            // "_tcp"
        0x05, 'l', 'o', 'c', 'a', 'l',       // "local" (offset 23)
        0x00,                                // root
        0x00, 0x0c,                          // type PTR
        0x00, 0x01,                          // class IN
        0x00, 0x00, 0x11, 0x94,              // TTL 4500
        0x00, 0x07,                          // rdlength
        0x04, 'i', 'n', 's', 't', 0xc0, 0x0c,  // target "inst" + pointer to 12 (offset 40)
        // offset 47: additional SRV
        0xc0, 0x28,                          // name: pointer to 40
        0x00, 0x21,                          // type SRV
        0x80, 0x01,                          // class IN, cache-flush
        0x00, 0x00, 0x00, 0x78,              // TTL 120
        0x00, 0x0d,                          // rdlength 13
        0x00, 0x00,                          // priority
        0x00, 0x00,                          // weight
        0x00, 0x50,                          // port 80
        0x04, 'h', 'o', 's', 't', 0xc0, 0x17,  // target "host" + pointer to "local" (offset 65)
        // offset 72: additional A
        0xc0, 0x41,                          // name: pointer to 65
        0x00, 0x01,                          // type A
        0x80, 0x01,                          // class IN, cache-flush
        0x00, 0x00, 0x00, 0x78,              // TTL 120
        0x00, 0x04,                          // rdlength
        198, 18, 0, 5,                       // address
    };
    const DnsMessage message(datagram, sizeof datagram, nullptr, 0);
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, message);
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].event, CacheEvent_Added);
    EXPECT_TRUE(Has(2, kInstance, dnstype::SRV));
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
    EXPECT_EQ(cache.RecordCount(2), 3u);
}

}  // namespace
}  // namespace tmdns
