/*
 * Each builder fills a DnsMessage with records made from fixed literals and hands it to Finish,
 * which keeps only the serialised datagrams. WholeMessage goes the other way and parses those
 * datagrams back into a single message. Record order has to survive that round trip, because
 * wire_replay serialises the merged message again and stops unless the result equals the original
 * datagrams.
 */
#include "messages.h"

#include <arpa/inet.h>

#include <memory>
#include <stdexcept>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecords.h"

namespace benchwire {

using namespace tmdns;

namespace {

constexpr uint32_t kHostTtl = 120;      // RFC 6762 section 10: host-name records
constexpr uint32_t kServiceTtl = 4500;  // and the other records

// Stores each item as one length byte followed by its text, so "qtotal=1" becomes the byte 8 and
// then eight characters. The length has to fit that byte, so an item may hold at most 255 bytes.
std::shared_ptr<dnstxt> Txt(const dnsname& owner, const std::vector<std::string>& items) {
    auto strings = std::make_shared<dnstxt::Strings>();
    for (const auto& item : items) {
        auto s = std::make_shared<std::string>(1, static_cast<char>(item.size()));
        s->append(item);
        strings->push_back(std::move(s));
    }
    return std::make_shared<dnstxt>(owner, dnsclass::IN, true, kServiceTtl, strings);
}

// Window block 0 bitmap listing the given types (all below 256).
std::string Bitmap(std::initializer_list<uint16_t> types) {
    std::string bitmap;
    for (uint16_t t : types) {
        // Bits count from the most significant end of each byte. A (1) sets 0x40 in byte 0 and
        // AAAA (28) sets 0x08 in byte 3, which gives 40 00 00 08. The string grows only as far as
        // the highest type needs, so it never ends in a zero byte, and the order of the types does
        // not matter.
        const size_t index = t / 8;
        if (bitmap.size() <= index) bitmap.resize(index + 1, '\0');
        bitmap[index] = static_cast<char>(static_cast<uint8_t>(bitmap[index]) | (0x80 >> (t % 8)));
    }
    return bitmap;
}

void AddService(DnsMessage& m, MessageSection section, const dnsname& instance, const dnsname& host,
                uint16_t port, const std::vector<std::string>& txt) {
    // SRV takes the shorter host TTL because its data names a host, while the TXT record beside it
    // takes the longer one. The port is passed in network byte order.
    m.AddRecord(section, std::make_shared<dnssrv>(instance, dnsclass::IN, true, kHostTtl, 0, 0, htons(port), host));
    m.AddRecord(section, Txt(instance, txt));
}

Case Finish(std::string name, const DnsMessage& m, size_t expectedDatagrams) {
    Case c{std::move(name), m.Serialize()};
    // A change to the records or to name compression that moves the split point stops the run
    // here, instead of quietly changing what is measured. The message uses c.name because name has
    // already been moved from.
    if (c.datagrams.size() != expectedDatagrams)
        throw std::logic_error(c.name + ": unexpected number of datagrams");
    return c;
}

}  // namespace

Case Announcement() {
    const dnsname type("_ipp._tcp.local");
    const dnsname instance("Lab Printer 3._ipp._tcp.local");
    const dnsname host("labprinter3.local");
    DnsResponseMessage m;
    // The PTR records pass false where the host's and instance's own records pass true: several
    // responders may share a PTR name, so it must not carry the cache-flush bit.
    m.AddRecord(Answers, std::make_shared<dnsptr>(dnsname("_services._dns-sd._udp.local"), dnsclass::IN, false,
                                                  kServiceTtl, type));
    m.AddRecord(Answers, std::make_shared<dnsptr>(type, dnsclass::IN, false, kServiceTtl, instance));
    m.AddRecord(Answers, std::make_shared<dnsptr>(dnsname("_universal._sub._ipp._tcp.local"), dnsclass::IN, false,
                                                  kServiceTtl, instance));
    AddService(m, Answers, instance, host, 631,
               {"txtvers=1", "qtotal=1", "rp=ipp/print", "ty=Lab Printer 3", "product=(LP3)", "pdl=application/pdf,image/urf",
                "Color=T", "Duplex=T", "UUID=4a7c5e10-1d2b-4c8e-9f3a-0b6d2e7f8a91"});
    m.AddRecord(Answers, std::make_shared<dnsa>(host, dnsclass::IN, true, kHostTtl, dnsa::Address{198, 18, 0, 10}));
    m.AddRecord(Answers, std::make_shared<dnsaaaa>(host, dnsclass::IN, true, kHostTtl,
                                                   dnsaaaa::Address{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x1a, 0x2b,
                                                                    0xff, 0xfe, 0x3c, 0x4d, 0x5e}));
    m.AddRecord(Additional, std::make_shared<dnsnsec>(instance, dnsclass::IN, true, kServiceTtl, instance, 0,
                                                      Bitmap({dnstype::TXT, dnstype::SRV})));
    m.AddRecord(Additional, std::make_shared<dnsnsec>(host, dnsclass::IN, true, kHostTtl, host, 0,
                                                      Bitmap({dnstype::A, dnstype::AAAA})));
    return Finish("announcement", m, 1);
}

Case BrowseQuery() {
    const dnsname type("_http._tcp.local");
    DnsQueryMessage m;
    m.AddRecord(Questions, std::make_shared<dnsquestion>(type, dnstype::PTR, dnsclass::IN, false));
    static const char* const kInstances[] = {"Kitchen Display", "Office NAS",   "Build Server 2", "Router Admin",
                                             "Camera Porch",   "Camera Garage", "Media Center",   "Lab Switch 7",
                                             "Thermostat",     "Printer Web UI"};
    for (const char* label : kInstances) {
        // Known answers travel in the answer section of the query itself. FromLabel takes the
        // instance name as a single label, spaces included, before the type is appended.
        m.AddRecord(Answers, std::make_shared<dnsptr>(type, dnsclass::IN, false, kServiceTtl,
                                                      dnsname::FromLabel(label) + type));
    }
    return Finish("browse query, 10 known answers", m, 1);
}

Case SplitResponse() {
    const dnsname type("_airplay._tcp.local");
    DnsResponseMessage m;
    for (int i = 0; i < 9; ++i) {
        const std::string n = std::to_string(i + 1);
        const dnsname instance = dnsname::FromLabel("Living Room Speaker " + n) + type;
        const dnsname host("speaker-" + n + ".local");
        m.AddRecord(Answers, std::make_shared<dnsptr>(type, dnsclass::IN, false, kServiceTtl, instance));
        // The loop index varies the port (7000 to 7008), the device id ending (10 to 18) and the
        // pk letter ('a' to 'i'), so each speaker's data differs while its length stays the same.
        AddService(m, Answers, instance, host, static_cast<uint16_t>(7000 + i),
                   {"deviceid=00:1A:2B:3C:4D:" + std::to_string(10 + i), "features=0x5A7FFFF7,0x1E", "flags=0x4",
                    "model=AudioAccessory5,1", "srcvers=366.0", "vv=2", "pk=" + std::string(32, 'a' + i)});
        m.AddRecord(Additional, std::make_shared<dnsa>(host, dnsclass::IN, true, kHostTtl,
                                                       dnsa::Address{198, 18, 1, static_cast<uint8_t>(20 + i)}));
    }
    return Finish("response in two datagrams", m, 2);
}

std::unique_ptr<DnsMessage> WholeMessage(const Case& c) {
    std::unique_ptr<DnsMessage> whole;
    for (const auto& d : c.datagrams) {
        DnsMessage m(d.data(), d.size(), nullptr, 0);
        // The first datagram supplies the header and its records; later ones add only records.
        // Returns null when the case has no datagrams.
        if (!whole) {
            whole = std::make_unique<DnsMessage>(m);
            whole->_flags &= static_cast<uint16_t>(~DnsMessage::kFlagTruncated);
            continue;
        }
        // Appending section by section, in datagram order, keeps the records of each section in
        // their original sequence.
        for (size_t s = 0; s < kSectionCount; ++s)
            for (const auto& r : m._sections[s]) whole->_sections[s].push_back(r);
    }
    return whole;
}

}  // namespace benchwire
