#pragma once
// The memory of the records this host multicast recently (RFC 6762 section 6): per interface
// and address family, when each record was multicast last, or will be, for a response that
// still waits for its delay. A record is not multicast on an interface again until one second
// has passed (probe defence aside). Answers and announcements both enter it.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

// RFC 6762 section 6: a record is multicast on an interface at most once per second.
constexpr int32_t kMulticastRepeatIntervalMs = 1000;

// The same record, data included (SameRecordEntry and SameRecordData): another instance's PTR
// of the same service type, or the same SRV with another port, is another record.
bool SameRecord(const dnsrecord& a, const dnsrecord& b);

class sentrecords {
public:
    // A bound that a flood cannot pass: the memory holds only records of our own record sets,
    // so it stays far below; beyond it an arbitrary entry goes, which only lets one record be
    // repeated sooner than a second.
    static constexpr size_t kMaxEntries = 4096;

    // `record` is (or will be) multicast on the interface at `sentAt`; family 0 stands for
    // both IPv4 and IPv6 (a message sent on every socket of the interface). A later time
    // replaces an earlier one of the same record.
    void Add(uint32_t ifIndex, uint16_t family, const std::shared_ptr<dnsrecord>& record,
             const boost::posix_time::ptime& sentAt);
    // Add for every record of the answer, authority and additional sections.
    void AddMessage(uint32_t ifIndex, uint16_t family, const DnsMessage& message,
                    const boost::posix_time::ptime& sentAt);
    // When the record was (or will be) multicast last on the interface and family, if that
    // lies less than one second before `now`.
    std::optional<boost::posix_time::ptime> LastMulticast(uint32_t ifIndex, uint16_t family, const dnsrecord& record,
                                                          const boost::posix_time::ptime& now) const;
    // Removes the entries that no longer count at `now`.
    void Purge(const boost::posix_time::ptime& now);
    size_t size() const;
    bool empty() const { return size() == 0; }
    void clear();

    // The process-wide memory.
    static sentrecords& Instance();
    // Frees the process-wide history (mdnscore::ReleaseProcessState).
    static void ReleaseInstance();

private:
    struct Entry {
        uint32_t ifIndex;
        uint16_t family;
        std::shared_ptr<dnsrecord> record;
        boost::posix_time::ptime sentAt;
    };
    static uint64_t Key(uint32_t ifIndex, uint16_t family, const dnsrecord& record);
    void AddLocked(uint32_t ifIndex, uint16_t family, const std::shared_ptr<dnsrecord>& record,
                   const boost::posix_time::ptime& sentAt);

    // Guards _entries. Answers and announcements are made on the receive thread; the lock
    // keeps a caller on another thread (a TXT update) safe.
    mutable std::mutex _mutex;
    std::unordered_multimap<uint64_t, Entry> _entries;  // by interface, family and record hash
};

}  // namespace tmdns
