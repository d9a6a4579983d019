/*
 * Exercises recordcache on a fake clock: responses go in through UpdateFromResponse, registered
 * interests hear Added, Refreshed, Changed or Removed, and GetRecords, RecordCount and Dump show
 * what stayed. A record is stored only when an interest matches it or a stored record points at
 * it, so each test registers its interest before it feeds a response. Time stands still until a
 * test moves the clock, and an expiry shows once Sweep has run, hence the repeated pattern of
 * advance, sweep, check. Where a table drives a test, a new cache and Recorder per case keep the
 * cases apart. The later tests fill the cache to its bound from many senders, then check locking,
 * throwing callbacks and a datagram in wire form.
 */
#include "engine/cache/recordcache.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <functional>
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
    // One callback invocation as it arrived. The record is held by shared pointer, so a test can
    // still inspect it after the cache has dropped it, as the checks on Removed events do.
    struct Call {
        uint32_t ifIndex;
        CacheEvent event;
        CacheRecordPtr record;
    };
    std::vector<Call> calls;
    // The lambda captures this, so a Recorder must stay in place and alive while the cache may
    // still call it; a copied Recorder would share the callback and its calls would land in the
    // original. The same pointer is passed to RegisterInterest and UnregisterInterest, which is
    // how one registration is found again.
    InterestCallback callback = std::make_shared<InterestFunction>([this](uint32_t i, CacheEvent e, CacheRecordPtr r) {
        calls.push_back({i, e, std::move(r)});
        return true;
    });
    // Reduces the calls to their event kinds, in the order heard, so that a test can compare a
    // whole history with one literal vector. An unexpected extra event fails the comparison just
    // as a missing one does.
    std::vector<CacheEvent> Events() const {
        std::vector<CacheEvent> events;
        for (const auto& c : calls) events.push_back(c.event);
        return events;
    }
};

// The three names form the chain of a browsed service: a PTR leads from kService to kInstance, an
// SRV from kInstance to kHost, and address records sit at kHost. The tests of the reference rule
// depend on these links.
const dnsname kService("_http._tcp.local");
const dnsname kInstance("inst._http._tcp.local");
const dnsname kHost("host.local");
const SockAddress kPeer = SockAddress::FromString("198.18.0.2", 5353);

// Built without the cache-flush bit, unlike the helpers below, because one service name has many
// PTR targets at once and hearing one must not end the others.
CacheRecordPtr Ptr(const dnsname& name, const dnsname& target, uint32_t ttl = 4500) {
    return std::make_shared<dnsptr>(name, dnsclass::IN, false, ttl, target);
}
// The port goes in through htons, so the record holds it in network byte order; the dump test
// shows it printed as 80 again.
CacheRecordPtr Srv(const dnsname& name, const dnsname& target, uint32_t ttl = 120) {
    return std::make_shared<dnssrv>(name, dnsclass::IN, true, ttl, 0, 0, htons(80), target);
}
// Only the last byte of the address varies, so a test can tell records of one name apart by a
// single number.
CacheRecordPtr A(const dnsname& name, uint8_t last, uint32_t ttl = 120) {
    return std::make_shared<dnsa>(name, dnsclass::IN, true, ttl, dnsa::Address{198, 18, 0, last});
}
// Here the lifetime comes before the last byte, the other way round than in A(). Aaaa(kHost, 120,
// 2) is the address ending in 2 with a TTL of 120.
CacheRecordPtr Aaaa(const dnsname& name, uint32_t ttl = 120, uint8_t last = 1) {
    return std::make_shared<dnsaaaa>(name, dnsclass::IN, true, ttl,
                                     dnsaaaa::Address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last});
}
// One length byte of 3 followed by the three characters a=1, four bytes in all. The literal is
// split after \x03 because a hex escape takes in as many hex digits as follow, so an a written
// directly behind it would become part of the escape.
CacheRecordPtr Txt(const dnsname& name, uint32_t ttl = 4500) {
    return std::make_shared<dnstxt>(name, dnsclass::IN, true, ttl, std::string("\x03" "a=1", 4));
}
// The owner also serves as the next name, and 0 is the window block. What matters to the cache
// tests is the bitmap, which says for which types the NSEC speaks.
CacheRecordPtr Nsec(const dnsname& name, std::string bitmap, uint32_t ttl = 120) {
    return std::make_shared<dnsnsec>(name, dnsclass::IN, true, ttl, name, 0, std::move(bitmap));
}

// Window block 0 bitmaps (RFC 4034 section 4.1.2: bit N of the block is type N, MSB first).
const std::string kBitmapTxtSrv("\x00\x00\x80\x00\x40", 5);  // TXT (16), SRV (33)
// 0x40 is 01000000 in binary; counted from the most significant bit, bit 1 is set, which is type
// 1. In general byte n of the block covers types 8n to 8n+7. The explicit lengths are needed where
// a bitmap contains zero bytes, since a plain C string would end at the first one.
const std::string kBitmapA("\x40", 1);                       // A (1)

// Adds the records in the order given. Passing a record as additional instead of answer matters to
// the reference tests, because the cache stores answers first and a pointing record has to be
// there before what it points at.
DnsResponseMessage Response(std::vector<CacheRecordPtr> answers, std::vector<CacheRecordPtr> additional = {}) {
    DnsResponseMessage message;
    for (auto& r : answers) message.AddRecord(Answers, r);
    for (auto& r : additional) message.AddRecord(Additional, r);
    return message;
}

// Fixture with one clock and one cache for a whole test. Table tests that build their own
// recordcache still rely on this clock, or declare another FakeClock for the case when its time
// has to start afresh.
class CacheTest : public ::testing::Test {
protected:
    // Discards the records and reports only whether the cache holds at least one for that name and
    // type on that interface. It reads the fixture's cache and no other.
    bool Has(uint32_t ifIndex, const dnsname& name, uint16_t type) const {
        CacheRecordList out;
        return cache.GetRecords(ifIndex, name, type, out);
    }

    FakeClock clock;  // before any record: records read it when their TTL is set
    // Default construction gives the bound kMaxRecordsPerInterface; tests of displacement pass a
    // small number to the constructor instead so that the cache fills after a few records.
    recordcache cache;
};

// ---------------------------------------------------------------------------------------
// Storing and its events

struct StoreCase {
    const char* label;
    uint16_t interestType;  // interest on (2, owner name of the first record)
    // Each inner list is one response, and the responses are fed in order at the same moment of
    // the fake clock. Two records in one inner list therefore test something other than the same
    // two in separate lists.
    std::vector<std::vector<CacheRecordPtr>> responses;
    std::vector<CacheEvent> events;
    // Counts the first record's type only. The ANY case stores an A and an AAAA and hears two
    // Added events, yet expects 1 here, because the AAAA is not of the first record's type.
    size_t stored;  // records of the first record's name and type afterwards
};

// The table sets out which event a new arrival causes: unknown data is Added, equal data
// Refreshed, and a different SRV under the same name Changed, since that type is replaced rather
// than collected. PTR, A and AAAA records with different data sit side by side. Records of TTL 0
// or 1 that are not yet held are reported as Refreshed and then not kept.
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
        // A host may hold several addresses of one family: each is an entry of its own.
        {"two A records of one name are both kept", dnstype::A, {{A(kHost, 5)}, {A(kHost, 6)}},
         {CacheEvent_Added, CacheEvent_Added}, 2},
        {"two AAAA records of one name are both kept", dnstype::AAAA, {{Aaaa(kHost)}, {Aaaa(kHost, 120, 2)}},
         {CacheEvent_Added, CacheEvent_Added}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recordcache local;
        Recorder recorder;
        // The first record decides where the interest is placed and what is read back at the end,
        // so the responses of a case have to begin with the record under test.
        const CacheRecordPtr& first = c.responses.front().front();
        local.RegisterInterest(2, first->Name(), c.interestType, recorder.callback);
        for (const auto& records : c.responses) local.UpdateFromResponse(2, Response(records), kPeer);
        EXPECT_EQ(recorder.Events(), c.events);
        for (const auto& call : recorder.calls) EXPECT_EQ(call.ifIndex, 2u);
        CacheRecordList out;
        local.GetRecords(2, first->Name(), first->Type(), out);
        EXPECT_EQ(out.size(), c.stored);
        // A record that is not stored leaves no empty level behind.
        if (local.RecordCount(2) == 0) {
            // A count of zero could still hide an interface or name entry with nothing in it. The
            // dump prints those headings, so an empty text shows that the levels were not created
            // or were taken away again.
            EXPECT_EQ(local.Dump(), "");
        }
    }
}

// The record comparisons here are comparisons of shared pointers: the cache has to hand out and
// report the very object it was given, not merely one with equal data.
TEST_F(CacheTest, ChangedStoresTheNewRecordAndPassesIt) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost)}), kPeer);
    const auto second = Srv(kInstance, dnsname("other.local"));
    cache.UpdateFromResponse(2, Response({second}), kPeer);
    CacheRecordList out;
    ASSERT_TRUE(cache.GetRecords(2, kInstance, dnstype::SRV, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], second);
    ASSERT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(recorder.calls[1].record, second);
}

// Three spellings are in play: the interest is registered as Host.Local, the record arrives as
// host.LOCAL, and the lookup uses host.local. Both the interest match and the storage key have to
// ignore case for this to pass.
TEST_F(CacheTest, NamesMatchWithoutRegardToCase) {
    Recorder recorder;
    cache.RegisterInterest(2, dnsname("Host.Local"), dnstype::A, recorder.callback);
    cache.UpdateFromResponse(2, Response({A(dnsname("host.LOCAL"), 5)}), kPeer);
    EXPECT_EQ(recorder.Events(), std::vector<CacheEvent>{CacheEvent_Added});
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
}

// Records handed out are read on other threads without a lock (a querier's notification
// reads the TTL on the callback thread): a refresh must not write the stored record; the copy
// just heard takes its place, with the new lifetime.
TEST_F(CacheTest, RefreshStoresTheNewCopyAndLeavesTheHandedOutRecordUnchanged) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto stored = A(kHost, 5, 120);
    cache.UpdateFromResponse(2, Response({stored}), kPeer);
    // After 100 of its 120 seconds the first record has 20 left. The repeat brings a TTL of 60, so
    // a cache that wrote the new lifetime into the old object would show 60 seconds where the
    // checks below expect Ttl 120 and 20000 ms.
    clock.Advance(seconds(100));
    const auto again = A(kHost, 5, 60);
    cache.UpdateFromResponse(2, Response({again}), kPeer);
    EXPECT_EQ(stored->Ttl(), 120u);
    EXPECT_EQ(stored->RemainingMs(), 20000);
    CacheRecordList out;
    ASSERT_TRUE(cache.GetRecords(2, kHost, dnstype::A, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], again);
    EXPECT_EQ(out[0]->RemainingMs(), 60000);
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Refreshed}));

    // It lives by the new lifetime, and its keep-alive points start again.
    clock.Advance(seconds(48));
    // 48 seconds are 80 percent of the new 60, the first keep-alive point. Had the old lifetime
    // still counted, the record would have ended 20 seconds after the repeat. Twelve more seconds
    // complete the 60, and the sweep at exactly that moment already removes it.
    CacheRecordList due;
    cache.CollectKeepAlive(due);
    EXPECT_EQ(due, CacheRecordList{again});
    clock.Advance(seconds(12));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
}

// A goodbye, TTL 0, for a record that is held is reported as Refreshed at once and shortens the
// life to one second. Removed follows only from the sweep that finds the second over: at 999 ms
// the record is still there, at 1000 ms it is gone.
TEST_F(CacheTest, GoodbyeForAStoredRecordExpiresOneSecondLater) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance)}), kPeer);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 0)}), kPeer);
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
    // With its last record gone, the name and the interface must vanish from the dump as well.
    EXPECT_EQ(cache.Dump(), "");
}

// RFC 6762 section 10.1: a goodbye withdraws the record with that data. A host that moved
// from one address to another may send the new record before the old one's goodbye; the
// goodbye must not replace the live record.
TEST_F(CacheTest, AGoodbyeForOtherDataLeavesTheStoredRecordAlone) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto live = A(kHost, 6, 120);
    cache.UpdateFromResponse(2, Response({live}), kPeer);
    cache.UpdateFromResponse(2, Response({A(kHost, 5, 0)}), kPeer);
    // The goodbye for address 5 is still reported, as Refreshed, although nothing with that data
    // is held. What must not happen is a Changed event or the loss of address 6.
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Refreshed}));
    CacheRecordList out;
    ASSERT_TRUE(cache.GetRecords(2, kHost, dnstype::A, out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], live);
    EXPECT_EQ(live->Ttl(), 120u);

    // Two seconds go past the one second a goodbye leaves. If the goodbye had been applied to the
    // live record by name and type alone, this sweep would remove it and a third call would be
    // recorded.
    clock.Advance(seconds(2));
    cache.Sweep();
    EXPECT_TRUE(Has(2, kHost, dnstype::A)) << "the live record outlives the goodbye's second";
    EXPECT_EQ(recorder.calls.size(), 2u);
}

TEST_F(CacheTest, SectionsAreStoredInOrderAnswersAuthorityAdditional) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::ANY, recorder.callback);
    // The sections are filled in the reverse of the expected order, so the result can only come
    // from the order in which the cache walks them. That order matters because a record of a later
    // section may be kept only through one of an earlier section.
    DnsResponseMessage message;
    message.AddRecord(Additional, Txt(kInstance));
    message.AddRecord(Authorities, Nsec(kInstance, kBitmapTxtSrv));
    message.AddRecord(Answers, Srv(kInstance, kHost));
    cache.UpdateFromResponse(2, message, kPeer);
    ASSERT_EQ(recorder.calls.size(), 3u);
    EXPECT_EQ(recorder.calls[0].record->Type(), dnstype::SRV);
    EXPECT_EQ(recorder.calls[1].record->Type(), dnstype::NSEC);
    EXPECT_EQ(recorder.calls[2].record->Type(), dnstype::TXT);
}

// ---------------------------------------------------------------------------------------
// Cache-flush (RFC 6762 section 10.2)

CacheRecordPtr AFlush(uint8_t last, bool flush, uint32_t ttl = 120) {
    // The owner is fixed to kHost, so the records of a case compete under one name and type. The
    // bit is a parameter here, whereas A() sets it on every record.
    return std::make_shared<dnsa>(kHost, dnsclass::IN, flush, ttl, dnsa::Address{198, 18, 0, last});
}

// A record with the cache-flush bit ends the other records of its name, type and class that
// were heard more than a second earlier, one second later; what was heard within that second
// stays.
TEST_F(CacheTest, CacheFlushByCase) {
    // One response of a case: when it is heard, counted from the start of the case, with its
    // records and its interface. Steps have to be listed in rising time, as the clock is set from
    // atMs directly.
    struct Step {
        int atMs;
        std::vector<CacheRecordPtr> records;
        uint32_t ifIndex = 2;
    };
    struct Case {
        const char* label;
        std::vector<Step> steps;
        // A flush heard at 2000 ms gives older records one more second. The two moments therefore
        // straddle the end: at 2999 they must still be held, at 3000 they must be gone.
        std::vector<uint8_t> at2999;  // addresses (last byte) held on interface 2 then
        std::vector<uint8_t> at3000;
    };
    // The limit is more than a second, not a second or more: an address heard at 0 survives a
    // flush at 1000, but a flush at 2000 ends it at 3000. In the goodbye case the record for 6
    // carries the bit and TTL 0, yet 5 stays although it was heard two seconds before, so a
    // goodbye must not start a flush.
    const std::vector<Case> cases = {
        {"two addresses in one response both stay", {{0, {AFlush(5, true), AFlush(6, true)}}}, {5, 6}, {5, 6}},
        {"the second address within the second stays", {{0, {AFlush(5, true)}}, {1000, {AFlush(6, true)}}}, {5, 6}, {5, 6}},
        {"a later address ends the older one a second later", {{0, {AFlush(5, true)}}, {2000, {AFlush(6, true)}}}, {5, 6}, {6}},
        {"without the bit both stay", {{0, {AFlush(5, false)}}, {2000, {AFlush(6, false)}}}, {5, 6}, {5, 6}},
        {"a goodbye with the bit withdraws only itself", {{0, {AFlush(5, true), AFlush(6, true)}}, {2000, {AFlush(6, true, 0)}}}, {5, 6}, {5}},
        {"heard again: the older one is renewed by the same announcement",
         {{0, {AFlush(5, true), AFlush(6, true)}}, {2000, {AFlush(5, true), AFlush(6, true)}}}, {5, 6}, {5, 6}},
        {"a flush on another interface leaves this one alone",
         {{0, {AFlush(5, true)}}, {2000, {AFlush(6, true)}, 3}}, {5}, {5}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        FakeClock local;
        const auto start = local.Now();
        recordcache fresh;
        Recorder recorder;
        // Interest on interface 0 covers all interfaces, so the record sent on interface 3 in the
        // last case is stored too. Without that, the case could not show that a flush stays on its
        // own interface.
        fresh.RegisterInterest(0, kHost, dnstype::A, recorder.callback);
        // Reads what interface 2 holds at the moment of the call and reduces it to the last
        // address bytes. Sorting makes the comparison independent of the order in which the cache
        // returns the records.
        const auto held = [&] {
            std::vector<uint8_t> last;
            CacheRecordList out;
            fresh.GetRecords(2, kHost, dnstype::A, out);
            for (const auto& r : out) last.push_back(static_cast<const dnsa&>(*r).GetAddress()[3]);
            std::sort(last.begin(), last.end());
            return last;
        };
        for (const auto& step : c.steps) {
            local.Set(start + milliseconds(step.atMs));
            fresh.Sweep();
            DnsResponseMessage message;
            // The records in the table serve as patterns only: address, bit and TTL are copied
            // from them into new records whose lifetime starts at the step's own time.
            for (const auto& r : step.records) {
                // Built at the moment they are heard, as a parsed datagram's records are.
                message.AddRecord(Answers, AFlush(static_cast<const dnsa&>(*r).GetAddress()[3], r->CacheFlush(), r->Ttl()));
            }
            fresh.UpdateFromResponse(step.ifIndex, message, kPeer);
        }
        local.Set(start + milliseconds(2999));
        fresh.Sweep();
        EXPECT_EQ(held(), c.at2999);
        local.Set(start + milliseconds(3000));
        fresh.Sweep();
        EXPECT_EQ(held(), c.at3000);
    }
}

// The host of two addresses announcing both for a while, then one: the other is reported
// removed one second later, and not before.
TEST_F(CacheTest, AHostWithTwoAddressesDoesNotFlap) {
    // The interest hears every change, so a flap would show as a Removed followed by an Added in
    // the recorded events, even if it lasted for just one of the 100 ms sweeps.
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    const auto start = clock.Now();
    const auto announce = [&](std::vector<uint8_t> addresses) {
        DnsResponseMessage message;
        for (const uint8_t a : addresses) message.AddRecord(Answers, AFlush(a, true));
        cache.UpdateFromResponse(2, message, kPeer);
    };
    announce({5, 6});
    for (int ms = 100; ms <= 5000; ms += 100) {
        clock.Set(start + milliseconds(ms));
        if (ms == 1000 || ms == 3000) announce({5, 6});  // the announcements of RFC 6762 section 8.3
        cache.Sweep();
    }
    // Two Added from the first announcement at 0, then two Refreshed each from those at 1000 and
    // 3000. The sweeps in between, up to 5000 ms, must contribute nothing.
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Added, CacheEvent_Refreshed,
                                                          CacheEvent_Refreshed, CacheEvent_Refreshed, CacheEvent_Refreshed}));
    // The clock stands at 5000 and address 5 was last heard at 3000, more than a second ago, so
    // this announcement gives it until 6000. The seventh call is the refresh of address 6; the
    // eighth, at 6000 and not at 5999, is the removal of 5.
    announce({6});
    clock.Set(start + milliseconds(5999));
    cache.Sweep();
    EXPECT_EQ(recorder.calls.size(), 7u);
    clock.Set(start + milliseconds(6000));
    cache.Sweep();
    ASSERT_EQ(recorder.calls.size(), 8u);
    EXPECT_EQ(recorder.calls[7].event, CacheEvent_Removed);
    EXPECT_EQ(static_cast<const dnsa&>(*recorder.calls[7].record).GetAddress()[3], 5);
    EXPECT_EQ(cache.RecordCount(2), 1u);
}

// ---------------------------------------------------------------------------------------
// Reference rule

struct ReferenceCase {
    const char* label;
    uint16_t interestType;       // interest on the owner of `pointer`
    CacheRecordPtr pointer;      // stored first, by interest
    // Goes into the additional section of the same response. Whether it stays depends only on its
    // type and name as seen from the pointer, since the interest covers the pointer's owner and
    // type.
    CacheRecordPtr candidate;    // nobody is interested in it
    bool stored;
};

// The table shows which types a pointer keeps at its target: a PTR keeps SRV and TXT, an SRV keeps
// A and AAAA, and either keeps an NSEC that lists a type it would keep. A PTR is not kept this
// way, so a chain cannot lead from one service name to another. Target names compare without
// regard to case.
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
        local.UpdateFromResponse(2, Response({c.pointer}, {c.candidate}), kPeer);
        CacheRecordList out;
        EXPECT_EQ(local.GetRecords(2, c.candidate->Name(), c.candidate->Type(), out), c.stored);
        // Only the interested record was reported.
        EXPECT_EQ(recorder.calls.size(), 1u);
        // Stored by reference only on the interface of the pointing record.
        local.UpdateFromResponse(3, Response({c.candidate}), kPeer);
        // The candidate arrives again, now on interface 3, where neither the interest nor the
        // pointing record exists. Even the types kept on interface 2 must leave no trace there.
        EXPECT_EQ(local.RecordCount(3), 0u);
    }
}

// The SRV lives 10 seconds and the address it keeps 120, so the address can only go because its
// reason to stay has gone. The check for it comes after two sweeps: the first removes the SRV with
// an event, and by the second nothing points at the address any more.
TEST_F(CacheTest, ARecordKeptForAnSrvIsDroppedSilentlyAfterTheSrvExpires) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 10)}, {A(kHost, 5, 120)}), kPeer);
    ASSERT_TRUE(Has(2, kHost, dnstype::A));
    cache.Sweep();
    EXPECT_TRUE(Has(2, kHost, dnstype::A));

    clock.Advance(seconds(10));
    cache.Sweep();
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Removed}));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    // Still two calls, both about the SRV. The interest was never in the address, so its going is
    // not reported.
    EXPECT_EQ(recorder.calls.size(), 2u);
    EXPECT_EQ(cache.Dump(), "");
}

// The whole chain hangs on the interest in the PTR: once that is unregistered the PTR has no
// reason to stay, and after it neither have the SRV and the TXT. Both sweeps happen without moving
// the clock, so expiry plays no part, and the one call left is the first Added.
TEST_F(CacheTest, LostInterestDropsTheRecordAndWhatItKeptWithoutEvents) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance)}, {Srv(kInstance, kHost), Txt(kInstance)}), kPeer);
    EXPECT_EQ(cache.RecordCount(2), 3u);
    cache.UnregisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.Sweep();
    cache.Sweep();
    EXPECT_EQ(cache.RecordCount(2), 0u);
    EXPECT_EQ(cache.Dump(), "");
    EXPECT_EQ(recorder.calls.size(), 1u);
}

// The reverse of the case above: the kept address expires after 10 seconds while the SRV that
// points at it lives for 120. Being pointed at does not prolong a life, and the watcher of the SRV
// is not told about the address.
TEST_F(CacheTest, AnExpiredRecordWithoutInterestIsRemovedWithoutEvent) {
    Recorder srvWatcher;
    cache.RegisterInterest(2, kInstance, dnstype::SRV, srvWatcher.callback);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 120)}, {A(kHost, 5, 10)}), kPeer);
    clock.Advance(seconds(10));
    cache.Sweep();
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    EXPECT_TRUE(Has(2, kInstance, dnstype::SRV));
    EXPECT_EQ(srvWatcher.calls.size(), 1u);
}

// ---------------------------------------------------------------------------------------
// Interest matching

TEST_F(CacheTest, InterfaceZeroInterestHearsEveryInterface) {
    // The record on interface 3 is stored although the only interest there is the one on interface
    // 0, which shows that 0 counts for storing as well as for reporting. The callback is given the
    // real interface, 2 or 3, and not the 0 it was registered with.
    Recorder all, onlyTwo;
    cache.RegisterInterest(0, kHost, dnstype::A, all.callback);
    cache.RegisterInterest(2, kHost, dnstype::A, onlyTwo.callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}), kPeer);
    cache.UpdateFromResponse(3, Response({A(kHost, 6)}), kPeer);
    ASSERT_EQ(all.calls.size(), 2u);
    EXPECT_EQ(all.calls[0].ifIndex, 2u);
    EXPECT_EQ(all.calls[1].ifIndex, 3u);
    ASSERT_EQ(onlyTwo.calls.size(), 1u);
    EXPECT_EQ(onlyTwo.calls[0].ifIndex, 2u);
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
    EXPECT_TRUE(Has(3, kHost, dnstype::A));

    // Both addresses reach their 120 seconds together, and removals follow the same matching as
    // arrivals: the interest on 0 hears two, the one on interface 2 hears one.
    clock.Advance(seconds(120));
    cache.Sweep();
    EXPECT_EQ(all.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Added, CacheEvent_Removed,
                                                     CacheEvent_Removed}));
    EXPECT_EQ(onlyTwo.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Removed}));
}

TEST_F(CacheTest, AnInterestOnOneInterfaceDoesNotStoreOnAnother) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    cache.UpdateFromResponse(3, Response({A(kHost, 5)}), kPeer);
    EXPECT_TRUE(recorder.calls.empty());
    EXPECT_EQ(cache.Dump(), "");
}

TEST_F(CacheTest, CallbacksRunInTableOrderTypeBeforeAny) {
    std::vector<std::string> order;
    // Makes a callback that writes its own name into the shared list. The name is captured by
    // value because the parameter is gone once tag returns, while order is captured by reference
    // and outlives the calls made in this test.
    const auto tag = [&](std::string name) {
        return std::make_shared<InterestFunction>([&order, name](uint32_t, CacheEvent, CacheRecordPtr) {
            order.push_back(name);
            return true;
        });
    };
    const auto onTwoAny = tag("2/ANY"), onTwoA = tag("2/A"), onZeroAny = tag("0/ANY"), onZeroA = tag("0/A");
    // Registered in exactly the opposite of the expected order, so a table that kept the order of
    // registration would fail. Expected is interface 0 before interface 2 and, within each, the
    // exact type before ANY.
    cache.RegisterInterest(2, kHost, dnstype::ANY, onTwoAny);
    cache.RegisterInterest(2, kHost, dnstype::A, onTwoA);
    cache.RegisterInterest(0, kHost, dnstype::ANY, onZeroAny);
    cache.RegisterInterest(0, kHost, dnstype::A, onZeroA);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}), kPeer);
    EXPECT_EQ(order, (std::vector<std::string>{"0/A", "0/ANY", "2/A", "2/ANY"}));
}

TEST_F(CacheTest, RegisteringTwiceCallsOnceAndUnregisterRemovesEmptyLevels) {
    Recorder first, second;
    cache.RegisterInterest(2, kHost, dnstype::A, first.callback);
    cache.RegisterInterest(2, kHost, dnstype::A, first.callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, second.callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}), kPeer);
    EXPECT_EQ(first.calls.size(), 1u);

    // One unregister undoes both registrations of the same callback: they are not counted. The
    // name must disappear from the table text with its last callback, while the other interest
    // stays.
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
    // The text of the table is checked after the throw, so a rejected registration must not leave
    // an entry behind for the interface, name or type.
    EXPECT_THROW(cache.RegisterInterest(2, kHost, dnstype::A, nullptr), std::invalid_argument);
    EXPECT_EQ(cache.InterestTableText(), "");
}

// ---------------------------------------------------------------------------------------
// Keep-alive selection

TEST_F(CacheTest, KeepAliveSelectsAt80_85_90_95PercentAtMostFourTimes) {
    Recorder recorder;
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    // Runs one pass per second over a life of 100 seconds and notes how much was left whenever the
    // record was selected. Each pass collects before the clock moves, so the first looks at
    // elapsed 0 and the last at 100, where the record is over and must not be asked for.
    const auto selectedAt = [&](const CacheRecordPtr& record) {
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
    // Built only now, and its successor only after the first run, since the lifetime starts when
    // the record is made. With a TTL of 100 the percentages read directly as seconds: selected at
    // 80, 85, 90 and 95 elapsed, that is with 20, 15, 10 and 5 left.
    const auto record = A(kHost, 5, 100);
    cache.UpdateFromResponse(2, Response({record}), kPeer);
    EXPECT_EQ(selectedAt(record), (std::vector<int64_t>{20, 15, 10, 5}));

    // Heard again: the lifetime and the points start again.
    const auto again = A(kHost, 5, 100);
    cache.UpdateFromResponse(2, Response({again}), kPeer);
    EXPECT_EQ(selectedAt(again), (std::vector<int64_t>{20, 15, 10, 5}));
}

// A pass that comes after a point still asks (late rather than never), once for every point it
// passed; before the first point, and after the end of life, nothing is asked.
TEST_F(CacheTest, KeepAlivePointsReachedLateAskOnce) {
    struct Case {
        std::vector<int> passesMs;  // moments of the passes, of a 100 s TTL
        std::vector<int> askedMs;   // the passes that asked
    };
    // CollectKeepAlive uses up the points it has passed. In the third case the pass at 86000
    // covers both 80 and 85 percent, those at 87000 and 89999 find nothing new, and 90000 is the
    // next point. Asking late at 83000 does not shift the later points: 85000 asks again on time.
    const std::vector<Case> cases = {
        {{79999, 80000, 80001}, {80000}},
        {{83000, 84000, 85000}, {83000, 85000}},         // late for 80 %, in time for 85 %
        {{86000, 87000, 89999, 90000}, {86000, 90000}},  // one question for 80 % and 85 %
        {{96000, 97000, 99000}, {96000}},                // past every point: one question
        {{100000}, {}},                                  // expired
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.passesMs));
        FakeClock local;
        recordcache fresh;
        Recorder recorder;
        fresh.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
        fresh.UpdateFromResponse(2, Response({A(kHost, 5, 100)}), kPeer);
        // Read after the response was fed, but the fake clock has not moved since the record was
        // built, so the pass times count from the beginning of its life.
        const auto start = local.Now();
        std::vector<int> asked;
        for (const int at : c.passesMs) {
            local.Set(start + milliseconds(at));
            CacheRecordList due;
            fresh.CollectKeepAlive(due);
            if (!due.empty()) asked.push_back(at);
        }
        EXPECT_EQ(asked, c.askedMs);
    }
}

// A record in its last second (a goodbye turned into TTL 1) is not asked for.
TEST_F(CacheTest, AGoodbyeIsNotAskedForAgain) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 100)}), kPeer);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 0)}), kPeer);
    // The passes cover the entire last second, including 800 to 950 ms where the keep-alive points
    // of a one-second life would fall. No sweep runs in between, so the record is still in the
    // cache and is left out by the selection itself.
    for (int ms = 0; ms <= 1000; ms += 50) {
        CacheRecordList due;
        cache.CollectKeepAlive(due);
        EXPECT_TRUE(due.empty()) << ms;
        clock.AdvanceMs(50);
    }
}

// Several records asked for by one question (the PTR records of one service type, one record
// on two interfaces) bring one keep-alive query.
TEST_F(CacheTest, OneKeepAliveQuestionServesEveryRecordItAsksFor) {
    Recorder recorder;
    cache.RegisterInterest(0, kService, dnstype::PTR, recorder.callback);
    cache.RegisterInterest(0, kHost, dnstype::A, recorder.callback);
    cache.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 100), Ptr(kService, dnsname("b._http._tcp.local"), 100),
                                          A(kHost, 5, 100)}), kPeer);
    cache.UpdateFromResponse(3, Response({Ptr(kService, kInstance, 100), A(kHost, 5, 100)}), kPeer);
    // All five records have a TTL of 100 and reach 80 percent together. Three are PTRs of
    // kService, two on interface 2 and one on 3, and two are addresses of kHost; by name and type
    // that makes two questions, so two records stand for all five.
    clock.Advance(seconds(80));
    CacheRecordList due;
    cache.CollectKeepAlive(due);
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0]->Type(), dnstype::PTR);
    EXPECT_EQ(due[1]->Type(), dnstype::A);
}

// The receive loop waits no longer than the next keep-alive point or end of life.
TEST_F(CacheTest, NextEventIsTheEarliestKeepAlivePointOrEndOfLife) {
    // Minus one means that there is nothing to wait for. It has to stay distinct from 0, which
    // means that something is due now.
    EXPECT_EQ(cache.MillisecondsToNextEvent(), -1);
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::TXT, recorder.callback);
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(2, Response({Txt(kInstance, 10)}), kPeer);
    EXPECT_EQ(cache.MillisecondsToNextEvent(), 8000);  // 80 % of 10 s
    // Half a millisecond remains before the point at 8000 ms. Rounding down would give 0 and let a
    // loop spin or ask too early, so the result has to be 1 until the point is really reached.
    clock.AdvanceUs(7'999'500);
    EXPECT_EQ(cache.MillisecondsToNextEvent(), 1) << "rounded up: never woken before the point";
    clock.AdvanceUs(500);
    EXPECT_EQ(cache.MillisecondsToNextEvent(), 0);
    CacheRecordList due;
    // Collecting is what moves the record on to its next point: 85 percent of 10 seconds is 8500
    // ms, hence 500 ms from here.
    cache.CollectKeepAlive(due);
    EXPECT_EQ(due.size(), 1u);
    EXPECT_EQ(cache.MillisecondsToNextEvent(), 500);  // 85 %

    // A goodbye has no keep-alive point; its end, one second later, counts.
    recordcache other;
    other.RegisterInterest(2, kInstance, dnstype::TXT, recorder.callback);
    other.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    other.UpdateFromResponse(2, Response({Txt(kInstance, 100), Ptr(kService, kInstance)}), kPeer);
    // The TXT reaches 80 percent of 100 seconds long before the PTR reaches 80 percent of 4500, so
    // the TXT decides. After the goodbye the PTR ends in one second and becomes the earliest
    // event.
    EXPECT_EQ(other.MillisecondsToNextEvent(), 80000);
    other.UpdateFromResponse(2, Response({Ptr(kService, kInstance, 0)}), kPeer);
    EXPECT_EQ(other.MillisecondsToNextEvent(), 1000);
}

// ---------------------------------------------------------------------------------------
// Reading, flushing, dumping

TEST_F(CacheTest, GetRecordsForATypeAndForAny) {
    Recorder recorder;
    cache.RegisterInterest(2, kInstance, dnstype::ANY, recorder.callback);
    const auto srv = Srv(kInstance, kHost), txt = Txt(kInstance);
    cache.UpdateFromResponse(2, Response({srv, txt}), kPeer);

    // Put into the output list beforehand to tell the ways of returning apart: a lookup by type
    // replaces the list, ANY appends to it, and a lookup that finds nothing leaves it untouched
    // and returns false. Callers that reuse a list for ANY have to clear it themselves.
    const auto sentinel = A(kHost, 9);
    CacheRecordList out{sentinel};
    EXPECT_TRUE(cache.GetRecords(2, kInstance, dnstype::SRV, out));
    EXPECT_EQ(out, CacheRecordList{srv});  // replaced

    out = {sentinel};
    EXPECT_TRUE(cache.GetRecords(2, kInstance, dnstype::ANY, out));
    // TXT is type 16 and SRV type 33, so the TXT comes first although the SRV was heard first.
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
    // Sends the same address on both interfaces. It is called once before and once after the
    // flushes, so a record that had survived would answer the second round with Refreshed instead
    // of Added.
    const auto fill = [&] {
        cache.UpdateFromResponse(2, Response({A(kHost, 5)}), kPeer);
        cache.UpdateFromResponse(3, Response({A(kHost, 5)}), kPeer);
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
    // Four Added in all, two from each fill. This shows at once that the flushes emptied both
    // interfaces, that they reported nothing, and that the interest on interface 0 is still in
    // force.
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>(4, CacheEvent_Added)));
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
}

TEST_F(CacheTest, DumpListsInterfacesNamesAndRecordsWithoutOwner) {
    Recorder recorder;
    cache.RegisterInterest(0, kHost, dnstype::ANY, recorder.callback);
    cache.RegisterInterest(0, kInstance, dnstype::SRV, recorder.callback);
    // Interface 3 is fed before 2, and the SRV before the address, yet the dump lists 2 before 3
    // and host before inst. The text must not depend on the order of arrival.
    cache.UpdateFromResponse(3, Response({A(kHost, 5, 120)}), kPeer);
    cache.UpdateFromResponse(2, Response({Srv(kInstance, kHost, 120), A(kHost, 7, 120)}), kPeer);
    // Leaves 59.5 of 120 seconds. Both figures are cut off rather than rounded: 49.58 percent
    // prints as 49% and the time left as 59s. A whole number of seconds here would not show that.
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
    // The table text identifies a callback by its address, which changes from run to run, so the
    // expected line is put together from the pointer in use.
    std::ostringstream address;
    address << static_cast<const void*>(recorder.callback.get());
    const std::string table = "ifidx 2   _http._tcp.local. PTR   " + address.str();
    EXPECT_EQ(cache.InterestTableText(), table);
    cache.UnregisterInterest(2, kService, dnstype::PTR, recorder.callback);

    // Each change writes two lines: what was asked for, then the table as it stands afterwards.
    // After the unregister the table is empty and only its prefix remains.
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

// Sender i of the lab's subnet: 198.18.0.(i + 10), 198.18.1.x beyond 245.
SockAddress Sender(size_t i) {
    return SockAddress::FromString("198.18." + std::to_string((i + 10) / 256) + "." + std::to_string((i + 10) % 256), 5353);
}

dnsname InstanceName(const std::string& label) { return dnsname::FromLabel(label) + kService; }

// Counts level 3 lines that begin with the prefix. Calling rfind with position 0 tests only the
// start of the text, and the comparison adds 0 or 1 to the sum.
size_t BoundLines(const platform::TraceCapture& capture, const std::string& prefix) {
    size_t n = 0;
    for (const auto& e : capture.Events()) n += (e.level == 3 && e.text.rfind(prefix, 0) == 0);
    return n;
}

TEST_F(CacheTest, AFloodFromManySendersStopsAtTheBound) {
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 3);
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    const auto target = [](size_t i) { return InstanceName("i" + std::to_string(i)); };
    // Twenty more than fit, so the refusals happen repeatedly; the single line about the full
    // cache then shows that it is not written once for each refused record.
    const size_t total = recordcache::kMaxRecordsPerInterface + 20;
    // One record per sender, all of one network (fe80::/64): when the cache is full, no sender
    // holds more than a newcomer would, so nothing is displaced and the rest is refused.
    const auto sender = [](size_t i) {
        char text[32];
        // Six characters of prefix, at most sixteen hex digits and the terminator fit into the 32
        // bytes. Adding 1 keeps sender 0 from becoming the address fe80::0.
        std::snprintf(text, sizeof text, "fe80::%zx", i + 1);
        return SockAddress::FromString(text, 5353);
    };
    for (size_t i = 0; i < total; ++i) cache.UpdateFromResponse(2, Response({Ptr(kService, target(i))}), sender(i));
    EXPECT_EQ(cache.RecordCount(2), recordcache::kMaxRecordsPerInterface);
    EXPECT_EQ(recorder.calls.size(), recordcache::kMaxRecordsPerInterface);  // refused ones are not reported
    EXPECT_EQ(BoundLines(capture, "Qcache: cache of ifidx:2 is full"), 1u);

    // Records already held are still refreshed at the bound.
    cache.UpdateFromResponse(2, Response({Ptr(kService, target(0))}), sender(0));
    EXPECT_EQ(recorder.calls.back().event, CacheEvent_Refreshed);
    // Another interface has its own bound.
    cache.RegisterInterest(3, kService, dnstype::PTR, recorder.callback);
    cache.UpdateFromResponse(3, Response({Ptr(kService, target(total))}), sender(0));
    EXPECT_EQ(cache.RecordCount(3), 1u);

    // Written once while the cache stays full, not once per sweep.
    cache.Sweep();
    // Refused again after a sweep that freed nothing. The cache has not left the full state, so
    // the number of lines stays at one.
    cache.UpdateFromResponse(2, Response({Ptr(kService, target(total + 1))}), sender(0));
    EXPECT_EQ(BoundLines(capture, "Qcache: cache of ifidx:2 is full"), 1u);
    EXPECT_EQ(cache.RecordCount(2), recordcache::kMaxRecordsPerInterface);
}

// What a new record does to a cache of 16 records (a sender's share: 4). Every record is a PTR
// of the browsed type, of interest, heard from its sender in order: a sender's first record is
// its least recently heard. Networks are the IPv4 /24s.
struct DisplaceCase {
    const char* label;
    // Fed in this order, all records of one sender before the next. The counts add up to 16 in the
    // cases that begin with a full cache, and none may exceed the share of 4.
    std::vector<std::pair<std::string, size_t>> held;  // sender address, records it holds
    std::string newSender;                            // sender of the new record
    bool stored;                                      // the new record is stored
    int victim;                                       // the sender (index) whose first record went, or -1
};

TEST_F(CacheTest, WhatANewRecordDisplacesByCase) {
    // Makes count senders with consecutive last bytes and one record each: many("169.254.1.", 10,
    // 14) covers .10 to .23.
    const auto many = [](const std::string& network, size_t first, size_t count) {
        std::vector<std::pair<std::string, size_t>> out;
        for (size_t i = 0; i < count; ++i) out.emplace_back(network + std::to_string(first + i), 1);
        return out;
    };
    const auto with = [](std::vector<std::pair<std::string, size_t>> a, const std::vector<std::pair<std::string, size_t>>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // A newcomer must hold at least two records fewer than the one it takes from. With 4 against
    // 2, taking one leaves 3 and 3; with 4 against 3 the two would merely swap places, and senders
    // could push each other out for ever, so that is refused. The same distance is applied to
    // networks first: 12 records in 169.254.1 against 4 in 198.18.0 makes the former give one up.
    const std::vector<DisplaceCase> cases = {
        {"room: a new sender's record is stored", {{"198.18.0.10", 4}, {"198.18.0.11", 4}, {"198.18.0.12", 4}},
         "198.18.0.13", true, -1},
        {"one sender at its share stores no more, though there is room", {{"198.18.0.10", 4}, {"198.18.0.11", 2}},
         "198.18.0.10", false, -1},
        {"full: a new sender displaces the biggest sender's least recently heard",
         {{"198.18.0.10", 4}, {"198.18.0.11", 3}, {"198.18.0.12", 3}, {"198.18.0.13", 3}, {"198.18.0.14", 3}},
         "198.18.0.15", true, 0},
        {"full: a sender two below the biggest displaces from it",
         {{"198.18.0.10", 4}, {"198.18.0.11", 3}, {"198.18.0.12", 3}, {"198.18.0.13", 2}, {"198.18.0.14", 2},
          {"198.18.0.15", 2}},
         "198.18.0.14", true, 0},
        {"full and balanced: one below the biggest is refused",
         {{"198.18.0.10", 4}, {"198.18.0.11", 3}, {"198.18.0.12", 3}, {"198.18.0.13", 3}, {"198.18.0.14", 3}},
         "198.18.0.11", false, -1},
        {"full of single-record senders of the newcomer's network: refused", many("198.18.0.", 10, 16),
         "198.18.0.99", false, -1},
        {"full of single-record senders of another network: the biggest of them gives one up",
         with({{"169.254.1.200", 2}}, many("169.254.1.", 10, 14)), "198.18.0.10", true, 0},
        {"another network holding two more goes first, though a sender of ours holds most",
         with({{"198.18.0.10", 4}, {"169.254.1.200", 2}}, many("169.254.1.", 10, 10)), "198.18.0.11", true, 1},
        {"our own network holding most: its biggest sender gives one up",
         {{"198.18.0.10", 4}, {"198.18.0.11", 3}, {"198.18.0.12", 3}, {"198.18.0.13", 3}, {"169.254.1.10", 3}},
         "198.18.0.14", true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recordcache local(16);
        // The share is a quarter of the bound here, 4 of 16. The record counts in the table are
        // chosen for that number and would lose their meaning with another.
        ASSERT_EQ(local.MaxRecordsPerSender(), 4u);
        Recorder recorder;
        local.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
        // Keeps the pointers by sender, so that the victim can later be recognised as the very
        // record heard first from it.
        std::vector<std::vector<CacheRecordPtr>> bySender(c.held.size());
        size_t total = 0;
        for (size_t sender = 0; sender < c.held.size(); ++sender) {
            const SockAddress from = SockAddress::FromString(c.held[sender].first, 5353);
            for (size_t i = 0; i < c.held[sender].second; ++i, ++total) {
                // The label uses the running total, not i, so no two senders announce the same
                // data. A repeat would be a refresh and would not fill the cache.
                bySender[sender].push_back(Ptr(kService, InstanceName("r" + std::to_string(total))));
                local.UpdateFromResponse(2, Response({bySender[sender].back()}), from);
            }
        }
        // Guards the starting position: building it up must not itself refuse or displace
        // anything. Clearing the calls afterwards leaves only what the new record causes.
        ASSERT_EQ(local.RecordCount(2), total);
        recorder.calls.clear();
        const auto fresh = Ptr(kService, InstanceName("new"));
        local.UpdateFromResponse(2, Response({fresh}), SockAddress::FromString(c.newSender, 5353));

        CacheRecordList out;
        local.GetRecords(2, kService, dnstype::PTR, out);
        const bool stored = std::find(out.begin(), out.end(), fresh) != out.end();
        EXPECT_EQ(stored, c.stored);
        std::vector<CacheEvent> events;
        if (c.victim >= 0) {
            // The records were heard in order and none again, so the front one is the least
            // recently heard of its sender. It has to be missing from the cache and be reported as
            // Removed before the new record is reported as Added.
            const auto& gone = bySender[static_cast<size_t>(c.victim)].front();
            EXPECT_EQ(std::find(out.begin(), out.end(), gone), out.end()) << "the victim left";
            ASSERT_FALSE(recorder.calls.empty());
            EXPECT_EQ(recorder.calls[0].record, gone);
            events.push_back(CacheEvent_Removed);
        }
        if (c.stored) events.push_back(CacheEvent_Added);
        EXPECT_EQ(recorder.Events(), events);
        EXPECT_LE(local.RecordCount(2), 16u);
        // Checks the original senders after the change too: neither storing nor displacing may
        // lift one above its share of 4.
        for (const auto& [address, held] : c.held) {
            EXPECT_LE(local.RecordCountFrom(2, SockAddress::FromString(address, 5353)), 4u);
        }
    }
}

// Records that nobody wants any more make room before anybody else's are displaced, and
// nothing is reported for them.
TEST_F(CacheTest, AFullCacheDropsWhatNobodyWantsBeforeDisplacing) {
    recordcache local(16);
    Recorder browse, lost;
    local.RegisterInterest(2, kService, dnstype::PTR, browse.callback);
    local.RegisterInterest(2, kHost, dnstype::A, lost.callback);
    // Sender 0 fills its share with four addresses, then senders 1 to 3 bring four PTRs each, as 1
    // + i / 4 runs from 1 to 3 for i from 0 to 11. That makes exactly 16, with every one of the
    // senders at its share.
    for (uint8_t i = 0; i < 4; ++i) local.UpdateFromResponse(2, Response({A(kHost, i)}), Sender(0));
    for (size_t i = 0; i < 12; ++i) {
        local.UpdateFromResponse(2, Response({Ptr(kService, InstanceName("p" + std::to_string(i)))}), Sender(1 + i / 4));
    }
    ASSERT_EQ(local.RecordCount(2), 16u);
    // From here on no interest matches the four addresses and nothing points at them. They are
    // still in the cache, though, because no sweep has run since.
    local.UnregisterInterest(2, kHost, dnstype::A, lost.callback);
    browse.calls.clear();
    lost.calls.clear();

    local.UpdateFromResponse(2, Response({Ptr(kService, InstanceName("new"))}), Sender(9));
    EXPECT_EQ(browse.Events(), std::vector<CacheEvent>{CacheEvent_Added}) << "nothing of interest displaced";
    EXPECT_TRUE(lost.calls.empty());
    EXPECT_FALSE(Has(2, kHost, dnstype::A));
    // Twelve PTRs plus the new one. All four unwanted addresses went at once, not just the one
    // whose place was needed.
    EXPECT_EQ(local.RecordCount(2), 13u);
}

// A displaced record leaves as an expired one does: Removed to its owners, and what only it
// pointed at goes silently at the next sweep.
TEST_F(CacheTest, ADisplacementHasTheEventsOfAnExpiry) {
    // Plays the same story twice, ending the PTR once by expiry and once by displacement, and
    // returns the events heard for it. Comparing the two results keeps the two ways of leaving
    // alike.
    const auto run = [&](bool displace) {
        FakeClock local;
        recordcache small(12);  // a sender's share: 3
        Recorder recorder;
        small.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
        const auto ptr = Ptr(kService, kInstance, 100);
        // The PTR, SRV and TXT together use up the sender's share of 3. The PTR is an answer and
        // therefore heard first, which makes it the first to go, while the other two live on for
        // 4500 seconds and can only leave for want of the PTR.
        small.UpdateFromResponse(2, Response({ptr}, {Srv(kInstance, kHost, 4500), Txt(kInstance, 4500)}), Sender(0));
        if (displace) {
            // Others fill the cache holding fewer each; a newcomer then finds sender 0 the
            // biggest holder, and its PTR its least recently heard record.
            for (size_t i = 0; i < 10; ++i) {
                // Nine of these fill the cache to 12. The tenth comes from sender 5, which holds
                // one record against the three of sender 0, a difference of two, so it takes the
                // place of the PTR.
                small.UpdateFromResponse(2, Response({Ptr(kService, InstanceName("f" + std::to_string(i)), 4500)}),
                                         Sender(1 + i / 2));
            }
        } else {
            local.Advance(seconds(100));
        }
        small.Sweep();
        std::vector<CacheEvent> events;
        for (const auto& call : recorder.calls) {
            // In the displacing run the recorder also hears the fillers, which are of interest
            // themselves. Filtering by pointer leaves only the events of the record under
            // comparison.
            if (call.record == ptr) events.push_back(call.event);
        }
        CacheRecordList out;
        EXPECT_FALSE(small.GetRecords(2, kInstance, dnstype::SRV, out)) << "the SRV went with its PTR";
        EXPECT_FALSE(small.GetRecords(2, kInstance, dnstype::TXT, out)) << "the TXT went with its PTR";
        EXPECT_EQ(small.RecordCountFrom(2, Sender(0)), 0u);
        return events;
    };
    const auto expired = run(false);
    EXPECT_EQ(expired, (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Removed}));
    EXPECT_EQ(run(true), expired);
}

// The crowded link: 5000 fake instances (PTR, SRV, TXT, A each, the PTR of the browsed type)
// from one address, from 50 addresses, from every address of the subnet, and the same flood
// twice. A peer present before stays, and a peer that joins afterwards gets all its records
// stored.
TEST_F(CacheTest, APeerJoiningAfterAFloodIsStored) {
    struct Case {
        const char* label;
        // Takes the running number of the response, not of the instance. With perRecord set an
        // instance uses four numbers, and so four different senders in the last case.
        std::function<SockAddress(size_t)> sender;  // of the n-th response of the flood
        bool perRecord;                             // each record in a response of its own
        int rounds;                                 // the same instances sent again
    };
    const auto linkLocal = [](size_t n) {
        return SockAddress::FromString("169.254." + std::to_string(1 + n / 254 % 254) + "." + std::to_string(1 + n % 254), 5353);
    };
    const std::vector<Case> cases = {
        {"one address", [](size_t) { return Sender(0); }, false, 1},
        {"one address, the same instances twice", [](size_t) { return Sender(0); }, false, 2},
        {"50 addresses", [](size_t n) { return Sender(n % 50); }, false, 1},
        {"every address of the /24 in turn", [](size_t n) { return Sender(n % 245); }, false, 1},
        {"an address of 169.254/16 for each instance", linkLocal, false, 1},
        {"an address of 169.254/16 for each record", linkLocal, true, 1},
    };
    // Returns the four records in the order PTR, SRV, TXT, A. Callers depend on it: element 0
    // matches the interest and goes into the answers, while the other three are kept only because
    // the PTR or the SRV points at them.
    const auto instance = [](const std::string& label, const std::string& host, const std::string& address) {
        const dnsname inst = InstanceName(label);
        const dnsname target(host + ".local");
        dnsa::Address a{};
        // Writes the four address bytes in network order straight into the array.
        inet_pton(AF_INET, address.c_str(), a.data());
        return std::vector<CacheRecordPtr>{Ptr(kService, inst), Srv(inst, target), Txt(inst),
                                           std::make_shared<dnsa>(target, dnsclass::IN, true, 120, a)};
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        recordcache local;
        Recorder browse;
        local.RegisterInterest(2, kService, dnstype::PTR, browse.callback);
        const SockAddress before = SockAddress::FromString("198.18.0.3", 5353);
        const SockAddress joining = SockAddress::FromString("198.18.0.4", 5353);
        const auto early = instance("early", "early", "198.18.0.3");
        // Stored before the flood and not announced again, so these become the least recently
        // heard records of the cache. They can survive only because their sender holds few, not
        // because of their age.
        local.UpdateFromResponse(2, Response({early[0]}, {early[1], early[2], early[3]}), before);

        size_t responses = 0;
        for (int round = 0; round < c.rounds; ++round) {
            for (size_t i = 0; i < 5000; ++i) {
                // The instances have host names of their own but share one address in the data.
                // What the cache limits is counted by the sender passed along, not by the address
                // inside the records.
                const auto fake = instance("fake" + std::to_string(i), "fake" + std::to_string(i), "198.18.0.250");
                if (c.perRecord) {
                    for (const auto& record : fake) local.UpdateFromResponse(2, Response({record}), c.sender(responses++));
                } else {
                    local.UpdateFromResponse(2, Response({fake[0]}, {fake[1], fake[2], fake[3]}), c.sender(responses++));
                }
            }
        }
        EXPECT_LE(local.RecordCount(2), recordcache::kMaxRecordsPerInterface);
        // Looks at up to 300 responses, which reaches each of the 50 or 245 senders of the
        // rotating cases; in the one-address cases it asks about the same sender again and again.
        for (size_t i = 0; i < std::min<size_t>(responses, 300); ++i) {
            EXPECT_LE(local.RecordCountFrom(2, c.sender(i)), local.MaxRecordsPerSender());
        }

        const auto late = instance("late", "late", "198.18.0.4");
        local.UpdateFromResponse(2, Response({late[0]}, {late[1], late[2], late[3]}), joining);
        // Both peers need all four records. If the PTR had been refused, nothing would have kept
        // the SRV and TXT, and without the SRV nothing the address, so one refusal would show up
        // as several missing records.
        for (const auto& records : {early, late}) {
            for (const auto& record : records) {
                CacheRecordList out;
                local.GetRecords(2, record->Name(), record->Type(), out);
                EXPECT_NE(std::find_if(out.begin(), out.end(), [&](const CacheRecordPtr& r) { return SameRecordData(*r, *record); }),
                          out.end())
                    << record->ToString();
            }
        }
    }
}

// The only interest is in PTRs of kService. The PTRs sent here have other owners and are not
// stored, so they cannot keep anything either; a sender gains no room by sending records that
// refer to each other.
TEST_F(CacheTest, AFloodWithoutInterestLeavesNothing) {
    Recorder recorder;
    cache.RegisterInterest(2, kService, dnstype::PTR, recorder.callback);
    for (int i = 0; i < 500; ++i) {
        const dnsname name("n" + std::to_string(i) + ".local");
        cache.UpdateFromResponse(2, Response({A(name, 1), Ptr(name, kInstance), Txt(name), Srv(name, kHost)}), kPeer);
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
    // The probe threads use this object, so it must not go before they have ended. By the time a
    // test leaves, its own calls into the cache have returned, and a probe that was still waiting
    // for the lock can finish.
    ~LockProbe() {
        for (auto& t : _threads) t.join();
    }
    // Returns false after one second of real time, not of the fake clock, if the read has not come
    // back. It has to run on another thread, because a lock already held by the calling thread
    // would say nothing reliable when taken again.
    bool CacheFree() {
        // The thread owns a share of the promise. When the wait times out this function returns
        // first, and the late set_value must still find the promise alive.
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
        // Runs inside the callback, at the very moment the cache reports the new record; only
        // there does the probe show whether UpdateFromResponse has let go of the cache mutex.
        otherThreadGotIn = probe.CacheFree();
        // Would deadlock if the interest mutex were held here.
        cache.RegisterInterest(2, kInstance, dnstype::SRV, late.callback);
        return true;
    });
    cache.RegisterInterest(2, kHost, dnstype::A, callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5)}), kPeer);
    EXPECT_TRUE(otherThreadGotIn);
    // The interest registered from within the callback must really have arrived in the table, so
    // re-entering is not only free of deadlock but takes effect.
    EXPECT_NE(cache.InterestTableText().find(kInstance.ToString()), std::string::npos);
}

TEST_F(CacheTest, AThrowingCallbackIsContainedEverywhere) {
    LockProbe probe(cache);
    platform::TraceCapture capture(LogProviderMdns::kProviderGuid, 2);
    const auto thrower = std::make_shared<InterestFunction>([](uint32_t, CacheEvent, CacheRecordPtr) -> bool {
        throw std::runtime_error("owner failed");
    });
    Recorder recorder;
    // The throwing callback is registered before the recorder for both names. That the recorder
    // still hears each event shows that one failing owner does not cut off those behind it.
    cache.RegisterInterest(2, kHost, dnstype::A, thrower);
    cache.RegisterInterest(2, kHost, dnstype::A, recorder.callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, thrower);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, recorder.callback);
    // The two records live for 10 seconds each and have an interest of their own, so both stay or
    // go independently of what points at them.
    EXPECT_NO_THROW(cache.UpdateFromResponse(2, Response({A(kHost, 5, 10), Srv(kInstance, dnsname("o.local"), 10)}), kPeer));
    EXPECT_EQ(recorder.calls.size(), 2u);

    clock.Advance(seconds(10));
    EXPECT_NO_THROW(cache.Sweep());
    // Both expired records were removed and reported to the other owner.
    EXPECT_EQ(recorder.Events(), (std::vector<CacheEvent>{CacheEvent_Added, CacheEvent_Added, CacheEvent_Removed,
                                                          CacheEvent_Removed}));
    EXPECT_EQ(cache.Dump(), "");
    // A lock left held when an exception passed through would make this probe time out.
    EXPECT_TRUE(probe.CacheFree());
    const auto events = capture.Events();
    // Two records, each reported once when added and once when removed, give four failures and one
    // line for each. The capture takes level 2, the level at which they are written.
    ASSERT_EQ(events.size(), 4u);
    for (const auto& e : events) EXPECT_EQ(e, (platform::TraceEvent{2, "Qcache: interest callback failed (owner failed)"}));
}

TEST_F(CacheTest, ARemovedCallbackMayReadTheCache) {
    // A value that the count cannot have in this test, so the last check also fails if the Removed
    // event never arrives.
    size_t seenByCallback = 99;
    const auto callback = std::make_shared<InterestFunction>([&](uint32_t, CacheEvent event, CacheRecordPtr) {
        if (event == CacheEvent_Removed) seenByCallback = cache.RecordCount(2);
        return true;
    });
    cache.RegisterInterest(2, kHost, dnstype::A, callback);
    cache.RegisterInterest(2, kInstance, dnstype::SRV, callback);
    cache.UpdateFromResponse(2, Response({A(kHost, 5, 10), Srv(kInstance, kHost, 120)}), kPeer);
    clock.Advance(seconds(10));
    cache.Sweep();
    // The address has gone and the SRV, with 120 seconds, is left, which gives 1. A count of 2
    // would mean that the callback ran before the record was taken out.
    EXPECT_EQ(seenByCallback, 1u);  // the walk is over when the callback runs
}

// ---------------------------------------------------------------------------------------
// A received datagram

TEST_F(CacheTest, ParsedResponseStoresPtrAndWhatItPointsAt) {
    // Names are compressed with pointers whose low 14 bits are an offset from the start of the
    // message: 0xc0 0x28 leads to 40, the instance name inside the PTR's data. Inserting or
    // removing a byte shifts everything behind it, so the pointers and the record lengths have to
    // be adjusted together. The SRV length of 13 is three 2-byte fields plus 7 bytes of target.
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
    cache.UpdateFromResponse(2, message, kPeer);
    // Only the PTR matches an interest, so there is one call for three stored records. The SRV
    // stays because of the PTR, and the address because of the SRV, which was stored just before
    // it; this works only if names expanded from pointers equal those written out in full.
    ASSERT_EQ(recorder.calls.size(), 1u);
    EXPECT_EQ(recorder.calls[0].event, CacheEvent_Added);
    EXPECT_TRUE(Has(2, kInstance, dnstype::SRV));
    EXPECT_TRUE(Has(2, kHost, dnstype::A));
    EXPECT_EQ(cache.RecordCount(2), 3u);
}

}  // namespace
}  // namespace tmdns
