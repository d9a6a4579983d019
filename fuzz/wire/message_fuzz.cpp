// Message round trip: arbitrary bytes as a received datagram. What parses must print, must
// write into datagrams of at most 1400 bytes that parse again to the same records in the
// same order (a record is only ever left out when it cannot fit into an empty datagram),
// and each written datagram must write back to exactly its own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecords.h"

namespace {

using tmdns::DnsMessage;
using tmdns::dnsrecord;
using tmdns::dnsresrecord;

void Check(bool condition) {
    if (!condition) std::abort();
}

bool SameRecord(const dnsrecord& a, const dnsrecord& b) {
    if (a.Name().LabelForm() != b.Name().LabelForm() || a.Type() != b.Type() || a.Class() != b.Class() ||
        a.CacheFlush() != b.CacheFlush() || a.Hash() != b.Hash())
        return false;
    const auto* ra = dynamic_cast<const dnsresrecord*>(&a);
    const auto* rb = dynamic_cast<const dnsresrecord*>(&b);
    if ((ra == nullptr) != (rb == nullptr)) return false;
    return ra == nullptr || (ra->Ttl() == rb->Ttl() && ra->RdataEquals(*rb) && rb->RdataEquals(*ra));
}

// True when the record cannot be written even into an empty datagram.
bool TooLargeForADatagram(const dnsrecord& record) {
    std::vector<uint8_t> buffer(tmdns::MaxDatagramSize);
    tmdns::CompressionMap map;
    return record.Serialize(map, buffer.data(), tmdns::kHeaderSize, buffer.size()) == tmdns::kHeaderSize;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<uint8_t> bytes(data, data + size);  // exactly sized for the address sanitizer
    const uint8_t* buffer = bytes.empty() ? reinterpret_cast<const uint8_t*>("") : bytes.data();
    (void)DnsMessage::HexDump(buffer, bytes.size());
    std::unique_ptr<DnsMessage> message;
    try {
        message = std::make_unique<DnsMessage>(buffer, bytes.size(), nullptr, 0);
    } catch (const tmdns::parse_error&) {
        return 0;
    }
    (void)message->ToString();

    std::vector<DnsMessage::Datagram> datagrams;
    try {
        datagrams = message->Serialize();
    } catch (const tmdns::serialization_error&) {
        return 0;  // for example a received SRV record whose target is the root
    }
    Check(!datagrams.empty());

    for (size_t s = 0; s < tmdns::kSectionCount; ++s) {
        const auto section = static_cast<tmdns::MessageSection>(s);
        size_t next = 0;  // next record of the original section
        for (size_t d = 0; d < datagrams.size(); ++d) {
            const auto& datagram = datagrams[d];
            Check(datagram.size() >= tmdns::kHeaderSize && datagram.size() <= tmdns::MaxDatagramSize);
            const DnsMessage part(datagram.data(), datagram.size(), nullptr, 0);  // must parse
            Check(part._id == message->_id);
            Check((part._flags | DnsMessage::kFlagTruncated) == (message->_flags | DnsMessage::kFlagTruncated));
            Check(part.IsTruncated() == (d + 1 < datagrams.size() || message->IsTruncated()));
            for (size_t i = 0; i < part.SectionSize(section); ++i) {
                const auto written = part.GetRecord(section, i);
                while (next < message->SectionSize(section) && !SameRecord(*message->GetRecord(section, next), *written)) {
                    Check(TooLargeForADatagram(*message->GetRecord(section, next)));
                    ++next;
                }
                Check(next < message->SectionSize(section));
                ++next;
            }
            if (s == 0) {
                // A datagram we wrote writes back to exactly itself.
                const auto again = part.Serialize();
                Check(again.size() == 1 && again[0] == datagram);
            }
        }
        for (; next < message->SectionSize(section); ++next) Check(TooLargeForADatagram(*message->GetRecord(section, next)));
    }
    return 0;
}
