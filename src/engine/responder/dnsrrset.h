#pragma once
// dnsrrset: the record set of one advertised service instance (RFC 6763 sections 4 to 9).
// It keeps the facts the records are made of and the records themselves, built once when
// the set is made: one variant as multicast and unicast replies carry them, one as legacy
// unicast replies do (RFC 6762 section 6.7). Answer builds, for each question, a fresh
// response holding exactly the records this responder gives for it; the records are shared
// by every response and the set, and never changed once built.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/mdnsconstants.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/dns/dnsrecords.h"
#include "engine/net/interfacemgr.h"

namespace tmdns {

// TXT data in wire form: character-strings with their length bytes, possibly split over
// several elements. Empty pointer or empty list: no TXT data.
using TxtData = std::shared_ptr<dnstxt::Strings>;

// The host's A/AAAA/NSEC records of an interface (InterfaceMgr::GetHostRecords). The set
// puts them into its responses as they are, so the source must never change a record it
// handed out.
using HostRecordSource = std::function<HostRecords(uint32_t ifindex)>;

class dnsrrset {
public:
    dnsrrset(uint32_t ifindex, dnsname inst, dnsname type, std::vector<dnsname> subtypes, dnsname host,
             dnsname domain, uint16_t port, TxtData txt, HostRecordSource hostRecords);
    dnsrrset(const dnsrrset&) = default;
    dnsrrset& operator=(const dnsrrset&) = default;
    virtual ~dnsrrset() = default;

    // RFC 6762 section 6.7: legacy unicast replies carry TTLs of at most 10 s.
    static constexpr uint32_t kLegacyUnicastMaxTtl = 10;

    // "( ifindex(..)" and one line each for inst, type, host, domain, port, then ")".
    virtual std::string ToString() const;

    // The response for question `q` received on interface `ifindex`, or null when the set
    // has nothing for it (another interface, class other than IN/ANY, a name it does not
    // own). With `legacyUnicast` its records are the legacy variants: TTLs capped at
    // kLegacyUnicastMaxTtl, no cache-flush bit (the bit kept as SavedCacheFlush). Throws the
    // host record source's std::runtime_error.
    std::shared_ptr<DnsMessage> Answer(uint32_t ifindex, const dnsrecord& q, bool legacyUnicast = false) const;

    // The set's own records (the multicast variant), shared with every response: never
    // change them; a response that needs other values gets a copy.
    std::shared_ptr<dnsptr> ServicePtr() const { return _records[0].servicePtr; }
    std::shared_ptr<dnsptr> EnumerationPtr() const { return _records[0].enumerationPtr; }
    std::shared_ptr<dnssrv> Srv() const { return _records[0].srv; }
    std::shared_ptr<dnstxt> Txt() const { return _records[0].txt; }
    std::shared_ptr<dnsnsec> InstanceNsec() const { return _records[0].instanceNsec; }
    // The TXT record of the given variant (the legacy one with `legacyUnicast`).
    const std::shared_ptr<dnstxt>& TxtRecord(bool legacyUnicast) const { return _records[legacyUnicast ? 1 : 0].txt; }
    // "_services._dns-sd._udp" followed by the domain (RFC 6763 section 9).
    const dnsname& EnumerationName() const noexcept { return _enumerationName; }
    // The legacy variant of a record: a copy with the TTL capped at kLegacyUnicastMaxTtl and
    // the cache-flush bit cleared, its value kept as SavedCacheFlush.
    template <typename Record>
    static std::shared_ptr<Record> LegacyVariant(const Record& record);

    // The TXT rdata in wire form: the elements concatenated; one zero byte when empty.
    static std::string TxtWire(const TxtData& txt);
    // True when the TXT data's length bytes chain exactly to its end.
    static bool TxtIsWellFormed(const TxtData& txt);
    // The most TXT rdata bytes an instance of the service type name `type` may carry: what
    // fits beside the header into one datagram of MaxDatagramSize bytes as the first record,
    // its owner name written in full with the longest instance label (63 bytes, which a rename
    // can reach). More could never be sent; RFC 6763 section 6.2 recommends at most 1300.
    static size_t MaxTxtWireSize(const dnsname& type);

    // The record is one that this set gives (in either variant): the instance's SRV, TXT or
    // NSEC, a PTR from the service type or a subtype to the instance, the enumeration PTR to
    // the service type, or an address or NSEC record of the host. A record of another name,
    // say one the instance held before a rename, is not.
    bool Gives(const dnsrecord& record) const;

    uint32_t IfIndex() const noexcept { return _ifindex; }
    const dnsname& Instance() const noexcept { return _inst; }
    // Renames the instance and builds its records anew (the old ones stay as they were in
    // the responses that hold them).
    void SetInstance(dnsname inst);
    const dnsname& Type() const noexcept { return _type; }
    const std::vector<dnsname>& Subtypes() const noexcept { return _subtypes; }
    const dnsname& Host() const noexcept { return _host; }
    const dnsname& Domain() const noexcept { return _domain; }
    uint16_t Port() const noexcept { return _port; }
    const TxtData& TxtStrings() const noexcept { return _txt; }

private:
    // One variant of the instance's records.
    struct Records {
        std::shared_ptr<dnsptr> servicePtr;
        std::vector<std::shared_ptr<dnsptr>> subtypePtrs;  // in the order of _subtypes
        std::shared_ptr<dnsptr> enumerationPtr;
        std::shared_ptr<dnssrv> srv;
        std::shared_ptr<dnstxt> txt;
        std::shared_ptr<dnsnsec> instanceNsec;
    };
    // The legacy variants of the host records last handed out for each interface, made again
    // when the source hands out other records. Shared by the copies of a set; the entries
    // hold the source's records, so a match by pointer is a match of the same records.
    struct LegacyHostRecords {
        struct Entry {
            uint32_t ifindex;
            HostRecords source;
            HostRecords legacy;
        };
        std::mutex mutex;  // guards entries
        std::vector<Entry> entries;
    };

    void BuildRecords();
    HostRecords HostRecordsFor(uint32_t ifindex, bool legacyUnicast) const;

    uint32_t _ifindex;
    dnsname _inst;
    dnsname _type;
    std::vector<dnsname> _subtypes;
    dnsname _host;
    dnsname _domain;
    uint16_t _port;
    TxtData _txt;
    HostRecordSource _hostRecords;
    dnsname _enumerationName;
    Records _records[2];  // [0] multicast and unicast replies, [1] legacy unicast replies
    std::shared_ptr<LegacyHostRecords> _legacyHost;
};

template <typename Record>
std::shared_ptr<Record> dnsrrset::LegacyVariant(const Record& record) {
    auto copy = std::make_shared<Record>(record);
    copy->SetSavedCacheFlush(copy->CacheFlush());
    copy->SetCacheFlush(false);
    if (copy->Ttl() > kLegacyUnicastMaxTtl) copy->SetTtl(kLegacyUnicastMaxTtl);
    return copy;
}

}  // namespace tmdns
