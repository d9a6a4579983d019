#pragma once
// dnsrrset: the record set of one advertised service instance (RFC 6763 sections 4 to 9).
// It keeps only the facts the records are made of; Answer builds, for each question, a fresh
// response holding exactly the records this responder gives for it.
#include <cstdint>
#include <functional>
#include <memory>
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

// The host's A/AAAA/NSEC records of an interface (InterfaceMgr::GetHostRecords).
using HostRecordSource = std::function<HostRecords(uint32_t ifindex)>;

class dnsrrset {
public:
    dnsrrset(uint32_t ifindex, dnsname inst, dnsname type, std::vector<dnsname> subtypes, dnsname host,
             dnsname domain, uint16_t port, TxtData txt, HostRecordSource hostRecords);
    dnsrrset(const dnsrrset&) = default;
    dnsrrset& operator=(const dnsrrset&) = default;
    virtual ~dnsrrset() = default;

    // "( ifindex(..)" and one line each for inst, type, host, domain, port, then ")".
    virtual std::string ToString() const;

    // The response for question `q` received on interface `ifindex`, or null when the set
    // has nothing for it (another interface, class other than IN/ANY, a name it does not
    // own). Throws the host record source's std::runtime_error.
    std::shared_ptr<DnsMessage> Answer(uint32_t ifindex, const dnsrecord& q) const;

    // The single records (new objects on every call).
    std::shared_ptr<dnsptr> ServicePtr() const;
    std::shared_ptr<dnsptr> SubtypePtr(const dnsname& subtype) const;
    std::shared_ptr<dnsptr> EnumerationPtr() const;
    std::shared_ptr<dnssrv> Srv() const;
    std::shared_ptr<dnstxt> Txt() const;
    std::shared_ptr<dnsnsec> InstanceNsec() const;
    // "_services._dns-sd._udp" followed by the domain (RFC 6763 section 9).
    dnsname EnumerationName() const;

    // The TXT rdata in wire form: the elements concatenated; one zero byte when empty.
    static std::string TxtWire(const TxtData& txt);
    // True when the TXT data's length bytes chain exactly to its end.
    static bool TxtIsWellFormed(const TxtData& txt);
    // The most TXT rdata bytes an instance of the service type name `type` may carry: what
    // fits beside the header into one datagram of MaxDatagramSize bytes as the first record,
    // its owner name written in full with the longest instance label (63 bytes, which a rename
    // can reach). More could never be sent; RFC 6763 section 6.2 recommends at most 1300.
    static size_t MaxTxtWireSize(const dnsname& type);

    uint32_t IfIndex() const noexcept { return _ifindex; }
    const dnsname& Instance() const noexcept { return _inst; }
    void SetInstance(dnsname inst) { _inst = std::move(inst); }
    const dnsname& Type() const noexcept { return _type; }
    const std::vector<dnsname>& Subtypes() const noexcept { return _subtypes; }
    const dnsname& Host() const noexcept { return _host; }
    const dnsname& Domain() const noexcept { return _domain; }
    uint16_t Port() const noexcept { return _port; }
    const TxtData& TxtStrings() const noexcept { return _txt; }

private:
    uint32_t _ifindex;
    dnsname _inst;
    dnsname _type;
    std::vector<dnsname> _subtypes;
    dnsname _host;
    dnsname _domain;
    uint16_t _port;
    TxtData _txt;
    HostRecordSource _hostRecords;
};

}  // namespace tmdns
