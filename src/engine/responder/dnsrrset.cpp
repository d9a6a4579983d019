/*
 * Builds the records of one service instance ahead of time and hands them out by shared pointer in
 * answers to questions. Slot 0 of the record array holds the ordinary form and slot 1 the legacy
 * unicast form derived from it; construction and a change of instance name rebuild both. Host
 * address records are not stored with them but fetched per interface while a question is answered.
 * A response may wait before it leaves, so a separate test tells later whether a record in it
 * still belongs to the set.
 */
#include "engine/responder/dnsrrset.h"

#include <arpa/inet.h>

#include <algorithm>
#include <sstream>
#include <utility>

namespace tmdns {

namespace {

// Window 0 of the instance NSEC (RFC 4034 section 4.1.2, RFC 6762 section 6.1): TXT (16) is
// the top bit of byte 2, SRV (33) the second bit of byte 4.
std::string InstanceNsecBitmap() {
    // Type t sits in byte t / 8 under the mask 0x80 >> (t % 8): 33 gives byte 4 and mask 0x40, so
    // five bytes reach the highest type present.
    std::string bitmap(5, '\0');
    bitmap[2] = static_cast<char>(0x80);
    bitmap[4] = static_cast<char>(0x40);
    return bitmap;
}

}  // namespace

// The enumeration name is built from the member _domain, not from the moved-from parameter.
// Members initialise in declaration order, so _domain must stay declared before _enumerationName.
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
      _hostRecords(std::move(hostRecords)),
      _enumerationName(dnsname("_services._dns-sd._udp") + _domain),
      _legacyHost(std::make_shared<LegacyHostRecords>()) {
    BuildRecords();
}

void dnsrrset::SetInstance(dnsname inst) {
    // Records are replaced, not edited: a response built earlier keeps the old ones, and Gives
    // then turns down those that carry the former instance name.
    _inst = std::move(inst);
    BuildRecords();
}

// Slot 0 must be complete before slot 1 is derived from it. The flag argument is false for PTR
// records, whose names other instances can share, and true for records under the instance's own
// name.
void dnsrrset::BuildRecords() {
    Records& r = _records[0];
    r.servicePtr = std::make_shared<dnsptr>(_type, dnsclass::IN, false, kOtherRecordTtl, _inst);
    r.subtypePtrs.clear();
    for (const auto& subtype : _subtypes)
        r.subtypePtrs.push_back(std::make_shared<dnsptr>(subtype, dnsclass::IN, false, kOtherRecordTtl, _inst));
    r.enumerationPtr = std::make_shared<dnsptr>(_enumerationName, dnsclass::IN, false, kOtherRecordTtl, _type);
    // _port is in host order and is converted here: 8080 (0x1F90) is passed as 0x901F on a
    // little-endian host.
    r.srv = std::make_shared<dnssrv>(_inst, dnsclass::IN, true, kHostRecordTtl, 0, 0, htons(_port), _host);
    // An empty wire string is written as one empty character-string (RFC 6763 section 6.1).
    r.txt = std::make_shared<dnstxt>(_inst, dnsclass::IN, true, kOtherRecordTtl, TxtWire(_txt));
    r.instanceNsec = std::make_shared<dnsnsec>(_inst, dnsclass::IN, true, kOtherRecordTtl, _inst, 0, InstanceNsecBitmap());

    Records& legacy = _records[1];
    legacy.servicePtr = LegacyVariant(*r.servicePtr);
    legacy.subtypePtrs.clear();
    for (const auto& ptr : r.subtypePtrs) legacy.subtypePtrs.push_back(LegacyVariant(*ptr));
    legacy.enumerationPtr = LegacyVariant(*r.enumerationPtr);
    legacy.srv = LegacyVariant(*r.srv);
    legacy.txt = LegacyVariant(*r.txt);
    legacy.instanceNsec = LegacyVariant(*r.instanceNsec);
}

// The record source is called before the lock is taken, so it never runs under the cache mutex. An
// interface without a source or without addresses yields null members, which callers must test.
HostRecords dnsrrset::HostRecordsFor(uint32_t ifindex, bool legacyUnicast) const {
    HostRecords host = _hostRecords ? _hostRecords(ifindex) : HostRecords{};
    if (!legacyUnicast) return host;
    std::lock_guard<std::mutex> lock(_legacyHost->mutex);
    auto& entries = _legacyHost->entries;
    auto it = std::find_if(entries.begin(), entries.end(), [&](const auto& e) { return e.ifindex == ifindex; });
    // A cached entry holds as long as the source returns the same record objects; pointers are
    // compared, not contents. The entry owns its source records, so a freed address cannot be
    // reused and match by accident.
    if (it != entries.end() && it->source.a == host.a && it->source.aaaa == host.aaaa && it->source.nsec == host.nsec)
        return it->legacy;
    HostRecords legacy;
    if (host.a) legacy.a = LegacyVariant(*host.a);
    if (host.aaaa) legacy.aaaa = LegacyVariant(*host.aaaa);
    if (host.nsec) legacy.nsec = LegacyVariant(*host.nsec);
    if (it == entries.end()) it = entries.insert(entries.end(), {ifindex, {}, {}});
    // Moved only now, because the legacy variants above are made from these records.
    it->source = std::move(host);
    it->legacy = legacy;
    return legacy;
}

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

// Nothing is put between the strings, so they must already contain their length bytes. Null data
// and null entries add nothing.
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
    // Hops from length byte to length byte. Bytes 3,a,b,c move i from 0 to 4, the size, and pass;
    // 5,a,b,c move it to 6 and fail. Empty data passes. The cast keeps lengths above 127 from
    // turning negative where char is signed.
    size_t i = 0;
    while (i < wire.size()) i += 1 + static_cast<uint8_t>(wire[i]);
    return i == wire.size();
}

size_t dnsrrset::MaxTxtWireSize(const dnsname& type) {
    // Owner name: a length byte and the label, the type's labels, the root byte. Then type,
    // class, TTL and rdlength (RFC 1035 section 4.1.3).
    constexpr size_t kFixedRecordFields = 10;
    // Assumes the longest possible label instead of the current one, so the limit still holds
    // after the instance is renamed.
    const size_t ownerName = 1 + dnsname::kMaxLabelLength + type.LabelForm().size() + 1;
    const size_t overhead = kHeaderSize + ownerName + kFixedRecordFields;
    // The sizes are unsigned: without the test, an overhead above the datagram size would wrap to
    // a huge limit.
    return overhead < MaxDatagramSize ? MaxDatagramSize - overhead : 0;
}

// The interface is not considered here; PrepareResponse first picks the announcers that answer on
// it.
bool dnsrrset::Gives(const dnsrecord& record) const {
    // The set's own records first: a response built by Answer holds them by pointer.
    for (const Records& r : _records) {
        if (&record == r.servicePtr.get() || &record == r.enumerationPtr.get() || &record == r.srv.get() ||
            &record == r.txt.get() || &record == r.instanceNsec.get())
            return true;
    }
    // Other records, such as host records, subtype PTRs or ones from before a rebuild, are judged
    // by name and, for PTR, by target. Their remaining data is not compared, so an older TXT
    // record under the current name still counts.
    const dnsname& name = record.Name();
    switch (record.Type()) {
        case dnstype::SRV:
        case dnstype::TXT:
            return name == _inst;
        case dnstype::NSEC:
            return name == _inst || name == _host;
        case dnstype::A:
        case dnstype::AAAA:
            return name == _host;
        case dnstype::PTR: {
            const auto* ptr = dynamic_cast<const dnsptr*>(&record);
            if (ptr == nullptr) return false;
            // The enumeration PTR names the service type, not the instance, so it still matches
            // after a rename.
            if (name == _enumerationName) return ptr->Target() == _type;
            if (!(ptr->Target() == _inst)) return false;
            return name == _type || std::find(_subtypes.begin(), _subtypes.end(), name) != _subtypes.end();
        }
        default:
            return false;
    }
}

// Null means that the set has nothing to say to this question. The name tests run in order and the
// first match builds the whole response. Its records are shared with the set, so changing one in
// place would change it for other responses too.
std::shared_ptr<DnsMessage> dnsrrset::Answer(uint32_t ifindex, const dnsrecord& q, bool legacyUnicast) const {
    // A set with index 0 answers on every interface.
    if (_ifindex != 0 && _ifindex != ifindex) return nullptr;
    if (q.Class() != dnsclass::IN && q.Class() != dnsclass::ANY) return nullptr;

    const uint16_t t = q.Type();
    const dnsname& n = q.Name();
    const bool anyOrPtr = t == dnstype::ANY || t == dnstype::PTR;
    const Records& r = _records[legacyUnicast ? 1 : 0];
    // Made only for a question the set answers; most questions a responder hears are not its own.
    auto make = [](size_t answers, size_t additional) {
        auto response = std::make_shared<DnsResponseMessage>();
        response->_sections[Answers].reserve(answers);
        response->_sections[Additional].reserve(additional);
        return response;
    };
    auto addHostRecords = [&](DnsMessage& response) {
        const HostRecords host = HostRecordsFor(ifindex, legacyUnicast);
        if (host.a) response.AddRecord(Additional, host.a);
        if (host.aaaa) response.AddRecord(Additional, host.aaaa);
        if (host.nsec) response.AddRecord(Additional, host.nsec);
    };

    if (anyOrPtr && n == _type) {
        // Room for the service PTR, enumeration PTR, SRV and TXT plus the subtypes, six with two
        // subtypes; the additional four are the instance NSEC and up to three host records.
        auto response = make(4 + r.subtypePtrs.size(), 4);
        response->AddRecord(Answers, r.servicePtr);
        for (const auto& ptr : r.subtypePtrs) response->AddRecord(Answers, ptr);
        response->AddRecord(Answers, r.enumerationPtr);
        response->AddRecord(Answers, r.srv);
        response->AddRecord(Answers, r.txt);
        response->AddRecord(Additional, r.instanceNsec);
        addHostRecords(*response);
        return response;
    }
    if (anyOrPtr && n == _enumerationName) {
        auto response = make(1, 0);
        response->AddRecord(Answers, r.enumerationPtr);
        return response;
    }
    if ((t == dnstype::ANY || t == dnstype::SRV || t == dnstype::TXT) && n == _inst) {
        auto response = make(2, 4);
        response->AddRecord(Answers, r.srv);
        response->AddRecord(Answers, r.txt);
        response->AddRecord(Additional, r.instanceNsec);
        addHostRecords(*response);
        return response;
    }
    if ((t == dnstype::A || t == dnstype::AAAA || t == dnstype::ANY) && n == _host) {
        const HostRecords host = HostRecordsFor(ifindex, legacyUnicast);
        // Returned even when no address fits the question. An AAAA question on an interface with
        // only an A record gets an empty answer section, with the A record and any NSEC as
        // additional records.
        auto response = make(2, 2);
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
        for (size_t i = 0; i < _subtypes.size(); ++i) {
            if (n == _subtypes[i]) {
                auto response = make(1, 0);
                // The index is valid for both lists because BuildRecords adds one PTR per subtype,
                // in the same order, to either slot.
                response->AddRecord(Answers, r.subtypePtrs[i]);
                return response;
            }
        }
    }
    return nullptr;
}

}  // namespace tmdns
