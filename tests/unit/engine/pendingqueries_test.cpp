/*
 * Checks the list of stored queries on fixed timestamps, passing the time into the calls so that
 * no test sleeps. Add stores a message under interface and source address, Find and Take look it
 * up by the same key, and TakeDue hands out the entries whose wait has run out. The stamp of an
 * entry drives both its due time and which entry gives way when the list is full, so moving it
 * forward through Find affects both.
 */
#include "engine/core/pendingqueries.h"

#include <gtest/gtest.h>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <string>

namespace tmdns {
namespace {

using boost::posix_time::microseconds;
using boost::posix_time::ptime;
using boost::posix_time::time_from_string;

const ptime kT0 = time_from_string("2024-03-01 12:00:00.000");

SockAddress Addr(const std::string& text, uint16_t port = 5353) { return SockAddress::FromString(text, port); }

std::shared_ptr<DnsMessage> Query() { return std::make_shared<DnsQueryMessage>(); }

TEST(PendingQueries, MatchesInterfaceFamilyAndAddressButNotThePort) {
    pendingqueries list;
    auto message = Query();
    list.Add(2, Addr("198.18.0.2", 5353), message, kT0);

    struct Case {
        uint32_t ifIndex;
        std::string address;
        uint16_t port;
        bool matches;
    } const cases[] = {
        {2, "198.18.0.2", 5353, true},
        {2, "198.18.0.2", 40000, true},  // another source port of the same querier
        {3, "198.18.0.2", 5353, false},  // another interface
        {2, "198.18.0.3", 5353, false},  // another address
        {2, "::ffff:198.18.0.2", 5353, false},  // another family, same IPv4 bytes inside
    };
    for (const auto& c : cases) {
        auto* entry = list.Find(c.ifIndex, Addr(c.address, c.port));
        EXPECT_EQ(entry != nullptr, c.matches) << c.ifIndex << " " << c.address << ":" << c.port;
        // The cases that must not match yield a null pointer, so the entry is read only after this
        // check.
        if (entry != nullptr) {
            EXPECT_EQ(entry->message, message);
        }
    }
}

TEST(PendingQueries, TakeRemovesTheFirstMatchOnly) {
    pendingqueries list;
    auto first = Query();
    auto other = Query();
    list.Add(1, Addr("fe80::1"), first, kT0);
    list.Add(1, Addr("fe80::2"), other, kT0);

    auto taken = list.Take(1, Addr("fe80::1", 1234));
    ASSERT_TRUE(taken.has_value());
    // Shared pointers compare by identity, so this tells the two messages apart although both were
    // built alike.
    EXPECT_EQ(taken->message, first);
    EXPECT_EQ(taken->source.Port(), 5353);  // the first part's port is what an answer goes to
    EXPECT_EQ(list.Size(), 1u);
    EXPECT_FALSE(list.Take(1, Addr("fe80::1")).has_value());
}

TEST(PendingQueries, EntriesAreDueAfterTheContinuationWaitInArrivalOrder) {
    pendingqueries list;
    EXPECT_EQ(list.MillisecondsUntilDue(kT0), -1) << "nothing to wake for";
    // The later stamp is added first, so that arrival order and stamp order differ and the checks
    // below can tell them apart.
    list.Add(1, Addr("198.18.0.3"), Query(), kT0 + microseconds(100'000));
    list.Add(1, Addr("198.18.0.2"), Query(), kT0);
    list.Add(1, Addr("198.18.0.4"), Query(), kT0 + microseconds(300'000));

    // The earliest stamp counts, not the first entry: kT0 falls due at 380 ms, the others at 480
    // and 680.
    EXPECT_EQ(list.MillisecondsUntilDue(kT0), 380);
    // 0.999 ms remain; rounding down would give 0 and wake the caller before anything is due.
    EXPECT_EQ(list.MillisecondsUntilDue(kT0 + microseconds(379'001)), 1) << "rounded up, never early";
    EXPECT_TRUE(list.TakeDue(kT0 + microseconds(379'999)).empty());
    EXPECT_EQ(list.MillisecondsUntilDue(kT0 + microseconds(380'000)), 0);

    // 480 ms is exactly when the entry stamped 100 ms falls due, so the limit itself counts as
    // due.
    const auto due = list.TakeDue(kT0 + microseconds(480'000));
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0].source.ToString(), "198.18.0.3") << "arrival order";
    EXPECT_EQ(due[1].source.ToString(), "198.18.0.2");
    EXPECT_EQ(list.Size(), 1u);
    // The entry left was stamped at 300 ms and is due at 680, hence 200 ms from 480.
    EXPECT_EQ(list.MillisecondsUntilDue(kT0 + microseconds(480'000)), 200);
}

TEST(PendingQueries, AnExtendedEntryWaitsFromItsNewStamp) {
    pendingqueries list;
    list.Add(1, Addr("198.18.0.2"), Query(), kT0);
    // Find returns a pointer into the list, so this write moves the due time from 380 to 680 ms.
    list.Find(1, Addr("198.18.0.2"))->stamp = kT0 + microseconds(300'000);
    EXPECT_TRUE(list.TakeDue(kT0 + microseconds(679'999)).empty());
    EXPECT_EQ(list.TakeDue(kT0 + microseconds(680'000)).size(), 1u);
}

// A flood of TC queries from many sources must not grow the list without limit.
TEST(PendingQueries, FullListDropsTheEntryTouchedLongestAgo) {
    pendingqueries list;
    for (size_t i = 0; i < pendingqueries::kMaxEntries; ++i) {
        list.Add(1, Addr("198.18.1." + std::to_string(i + 1)), Query(), kT0 + microseconds(1000 * (i + 1)));
    }
    // The first entry was extended just now, so the second is the oldest.
    list.Find(1, Addr("198.18.1.1"))->stamp = kT0 + microseconds(200'000);

    for (int extra = 0; extra < 500; ++extra) {
        // The modulo keeps the last octet within 1 to 250, so each address is added twice over the
        // 500 rounds.
        list.Add(2, Addr("198.19.0." + std::to_string(extra % 250 + 1)), Query(), kT0 + microseconds(300'000));
        ASSERT_LE(list.Size(), pendingqueries::kMaxEntries);
    }
    EXPECT_EQ(list.Size(), pendingqueries::kMaxEntries);
    EXPECT_EQ(list.Find(1, Addr("198.18.1.2")), nullptr);
    // After 500 more the older generation is gone entirely, the extended one last.
    EXPECT_EQ(list.Find(1, Addr("198.18.1.1")), nullptr);
}

TEST(PendingQueries, FullListKeepsTheExtendedEntryOverOlderOnes) {
    pendingqueries list;
    for (size_t i = 0; i < pendingqueries::kMaxEntries; ++i) {
        list.Add(1, Addr("198.18.1." + std::to_string(i + 1)), Query(), kT0 + microseconds(1000 * (i + 1)));
    }
    list.Find(1, Addr("198.18.1.1"))->stamp = kT0 + microseconds(200'000);
    // One add to a full list drops one entry: stamp 2 ms is now the lowest, as the first entry
    // went from 1 to 200 ms.
    list.Add(2, Addr("198.19.0.1"), Query(), kT0 + microseconds(300'000));
    EXPECT_NE(list.Find(1, Addr("198.18.1.1")), nullptr);
    EXPECT_EQ(list.Find(1, Addr("198.18.1.2")), nullptr);
    EXPECT_NE(list.Find(2, Addr("198.19.0.1")), nullptr);
}

}  // namespace
}  // namespace tmdns
