#include "engine/responder/dnsrrset.h"

#include <arpa/inet.h>

#include <sstream>
#include <utility>

namespace tmdns {

namespace {

// Window 0 of the instance NSEC (RFC 4034 section 4.1.2, RFC 6762 section 6.1): TXT (16) is
// the top bit of byte 2, SRV (33) the second bit of byte 4.
std::string InstanceNsecBitmap() {
    std::string bitmap(5, '\0');
    bitmap[2] = static_cast<char>(0x80);
    bitmap[4] = static_cast<char>(0x40);
    return bitmap;
}

// The host records as new objects, so that a legacy reply's TTL and flag changes touch
// nothing the interface manager (or another response) holds.
HostRecords FreshHostRecords(const HostRecordSource& source, uint32_t ifindex) {
    HostRecords host = source ? source(ifindex) : HostRecords{};
    if (host.a) host.a = std::make_shared<dnsa>(*host.a);
    if (host.aaaa) host.aaaa = std::make_shared<dnsaaaa>(*host.aaaa);
    if (host.nsec) host.nsec = std::make_shared<dnsnsec>(*host.nsec);
    return host;
}

}  // namespace

dnsrrset::dnsrrset(uint32_t ifindex, dnsname inst, dnsname type, std::vector<dnsname> subtypes, dnsname host,
                   dnsname domain, uint16_t port, TxtData txt, HostRecordSource hostRecords)
    : _ifindex(ifindex),
      _inst(std::move(inst)),
      _type(std::move(type)),
      _subtypes(std::move(subtypes)),
      _host(std::move(host)),
      _domain(std::move(domain)),
      _port(port),
      _txt(std::move(txt)),
      _hostRecords(std::move(hostRecords)) {}

std::string dnsrrset::ToString() const {
    std::ostringstream out;
    out << "( ifindex(" << _ifindex << ")\n"
        << " inst(" << _inst.ToString() << ")\n"
        << " type(" << _type.ToString() << ")\n"
        << " host(" << _host.ToString() << ")\n"
        << " domain(" << _domain.ToString() << ")\n"
        << " port(" << _port << ")\n"
        << ")";
    return out.str();
}

dnsname dnsrrset::EnumerationName() const { return dnsname("_services._dns-sd._udp") + _domain; }

std::shared_ptr<dnsptr> dnsrrset::ServicePtr() const {
    return std::make_shared<dnsptr>(_type, dnsclass::IN, false, kOtherRecordTtl, _inst);
}

std::shared_ptr<dnsptr> dnsrrset::SubtypePtr(const dnsname& subtype) const {
    return std::make_shared<dnsptr>(subtype, dnsclass::IN, false, kOtherRecordTtl, _inst);
}

std::shared_ptr<dnsptr> dnsrrset::EnumerationPtr() const {
    return std::make_shared<dnsptr>(EnumerationName(), dnsclass::IN, false, kOtherRecordTtl, _type);
}

std::shared_ptr<dnssrv> dnsrrset::Srv() const {
    return std::make_shared<dnssrv>(_inst, dnsclass::IN, true, kHostRecordTtl, 0, 0, htons(_port), _host);
}

std::string dnsrrset::TxtWire(const TxtData& txt) {
    std::string wire;
    if (txt) {
        for (const auto& s : *txt) {
            if (s) wire += *s;
        }
    }
    return wire;
}

bool dnsrrset::TxtIsWellFormed(const TxtData& txt) {
    const std::string wire = TxtWire(txt);
    size_t i = 0;
    while (i < wire.size()) i += 1 + static_cast<uint8_t>(wire[i]);
    return i == wire.size();
}

size_t dnsrrset::MaxTxtWireSize(const dnsname& type) {
    // Owner name: a length byte and the label, the type's labels, the root byte. Then type,
    // class, TTL and rdlength (RFC 1035 section 4.1.3).
    constexpr size_t kFixedRecordFields = 10;
    const size_t ownerName = 1 + dnsname::kMaxLabelLength + type.LabelForm().size() + 1;
    const size_t overhead = kHeaderSize + ownerName + kFixedRecordFields;
    return overhead < MaxDatagramSize ? MaxDatagramSize - overhead : 0;
}

std::shared_ptr<dnstxt> dnsrrset::Txt() const {
    // An empty wire string is written as one empty character-string (RFC 6763 section 6.1).
    return std::make_shared<dnstxt>(_inst, dnsclass::IN, true, kOtherRecordTtl, TxtWire(_txt));
}

std::shared_ptr<dnsnsec> dnsrrset::InstanceNsec() const {
    return std::make_shared<dnsnsec>(_inst, dnsclass::IN, true, kOtherRecordTtl, _inst, 0, InstanceNsecBitmap());
}

std::shared_ptr<DnsMessage> dnsrrset::Answer(uint32_t ifindex, const dnsrecord& q) const {
    if (_ifindex != 0 && _ifindex != ifindex) return nullptr;
    if (q.Class() != dnsclass::IN && q.Class() != dnsclass::ANY) return nullptr;

    const uint16_t t = q.Type();
    const dnsname& n = q.Name();
    const bool anyOrPtr = t == dnstype::ANY || t == dnstype::PTR;
    auto response = std::make_shared<DnsResponseMessage>();
    auto addHostRecords = [&](bool a, bool aaaa) {
        const HostRecords host = FreshHostRecords(_hostRecords, ifindex);
        if (a && host.a) response->AddRecord(Additional, host.a);
        if (aaaa && host.aaaa) response->AddRecord(Additional, host.aaaa);
        if (host.nsec) response->AddRecord(Additional, host.nsec);
    };

    if (anyOrPtr && n == _type) {
        response->AddRecord(Answers, ServicePtr());
        for (const auto& subtype : _subtypes) response->AddRecord(Answers, SubtypePtr(subtype));
        response->AddRecord(Answers, EnumerationPtr());
        response->AddRecord(Answers, Srv());
        response->AddRecord(Answers, Txt());
        response->AddRecord(Additional, InstanceNsec());
        addHostRecords(true, true);
        return response;
    }
    if (anyOrPtr && n == EnumerationName()) {
        response->AddRecord(Answers, EnumerationPtr());
        return response;
    }
    if ((t == dnstype::ANY || t == dnstype::SRV || t == dnstype::TXT) && n == _inst) {
        response->AddRecord(Answers, Srv());
        response->AddRecord(Answers, Txt());
        response->AddRecord(Additional, InstanceNsec());
        addHostRecords(true, true);
        return response;
    }
    if ((t == dnstype::A || t == dnstype::AAAA || t == dnstype::ANY) && n == _host) {
        const HostRecords host = FreshHostRecords(_hostRecords, ifindex);
        if (t == dnstype::ANY) {
            // Every address record of the name (RFC 6762 section 6). A probe for our host name
            // is an ANY question: this answer is how the name is defended (section 9).
            if (host.a) response->AddRecord(Answers, host.a);
            if (host.aaaa) response->AddRecord(Answers, host.aaaa);
        } else if (t == dnstype::A) {
            if (host.a) response->AddRecord(Answers, host.a);
            if (host.aaaa) response->AddRecord(Additional, host.aaaa);
        } else {
            if (host.aaaa) response->AddRecord(Answers, host.aaaa);
            if (host.a) response->AddRecord(Additional, host.a);
        }
        if (host.nsec) response->AddRecord(Additional, host.nsec);
        return response;
    }
    if (anyOrPtr) {
        for (const auto& subtype : _subtypes) {
            if (n == subtype) {
                response->AddRecord(Answers, SubtypePtr(subtype));
                return response;
            }
        }
    }
    return nullptr;
}

}  // namespace tmdns
