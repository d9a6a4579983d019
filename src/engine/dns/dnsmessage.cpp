#include "engine/dns/dnsmessage.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "diag/clog.h"
#include "engine/dns/dnsrecords.h"
#include "engine/dns/hexdump.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

constexpr const char* kParseSignature = "DnsMessage::DnsMessage(const uint8_t*, size_t, const sockaddr*, socklen_t)";
constexpr const char* kAddSignature = "void DnsMessage::AddRecord(MessageSection, std::shared_ptr<dnsrecord>)";
constexpr const char* kSectionNames[kSectionCount] = {"Questions", "Answers", "Authorities", "Additional"};
// Smallest entry of each kind: a root name and type and class (questions), plus TTL and
// rdlength (resource records). Bounds what a lying count may make us reserve.
constexpr size_t kMinQuestionSize = 5;
constexpr size_t kMinRecordSize = 11;

inline void PutU16(uint8_t* p, uint16_t v) noexcept {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

// Suffixes a typical response records (a few names of three to five labels): one
// allocation for the map instead of one per doubling.
constexpr size_t kCompressionEntries = 24;

// One datagram being written: its buffer of MaxDatagramSize bytes, write position, counts
// and compression map.
struct DatagramWriter {
    DnsMessage::Datagram bytes;
    size_t pos = kHeaderSize;
    uint16_t counts[kSectionCount] = {0, 0, 0, 0};
    CompressionMap map;

    DatagramWriter(uint16_t id, uint16_t flags) : bytes(MaxDatagramSize, 0xCD) {
        map.Reserve(kCompressionEntries);
        PutU16(bytes.data(), id);
        PutU16(bytes.data() + 2, flags);
    }
    bool Empty() const noexcept { return pos == kHeaderSize; }
    // Writes the record; false (and nothing changed) when it does not fit.
    bool Write(const dnsrecord& record, MessageSection section, bool uncompressed) {
        CompressionMap& chosen = uncompressed ? NoCompression : map;
        const size_t end = record.Serialize(chosen, bytes.data(), pos, MaxDatagramSize);
        if (end == pos) return false;
        pos = end;
        ++counts[section];
        return true;
    }
    DnsMessage::Datagram Finish(bool truncated) {
        if (truncated) {
            const uint16_t flags = static_cast<uint16_t>((bytes[2] << 8 | bytes[3]) | DnsMessage::kFlagTruncated);
            PutU16(bytes.data() + 2, flags);
        }
        for (size_t s = 0; s < kSectionCount; ++s) PutU16(bytes.data() + 4 + 2 * s, counts[s]);
        bytes.resize(pos);
        return std::move(bytes);
    }
};

}  // namespace

DnsMessage::DnsMessage(const uint8_t* buffer, size_t length, const sockaddr* from, socklen_t fromLength) {
    if (buffer == nullptr) throw std::invalid_argument(std::string(kParseSignature) + ": buffer cannot be null");
    if (length < kHeaderSize)
        throw parse_error(std::string(kParseSignature) + ": len was too small to contain header");
    Parse(buffer, length);
    if (from != nullptr) _source = std::make_shared<SockAddress>(from, fromLength);
}

void DnsMessage::Parse(const uint8_t* buffer, size_t length) {
    WireReader reader(buffer, length);
    _id = reader.U16("len was too small to contain header");
    _flags = reader.U16("len was too small to contain header");
    uint16_t counts[kSectionCount];
    for (auto& count : counts) count = reader.U16("len was too small to contain header");
    // Every record's lifetime counts from the same moment of reception.
    const boost::posix_time::ptime now = counts[1] + counts[2] + counts[3] ? platform::SteadyNow() : boost::posix_time::ptime();

    for (size_t s = 0; s < kSectionCount; ++s) {
        if (counts[s] == 0) continue;
        Section& section = _sections[s];
        section.clear();
        const size_t smallest = s == Questions ? kMinQuestionSize : kMinRecordSize;
        section.reserve(std::min<size_t>(counts[s], reader.Remaining() / smallest + 1));
        for (uint16_t i = 0; i < counts[s]; ++i) {
            dnsrecord head(reader);
            if (s == Questions) {
                section.push_back(std::make_shared<dnsquestion>(std::move(head)));
            } else {
                section.push_back(ReadResourceRecord(std::move(head), reader, now));
            }
        }
    }
    // Bytes after the last counted record are ignored.
}

void DnsMessage::AddRecord(MessageSection section, std::shared_ptr<dnsrecord> record) {
    if (section >= kSectionCount) {
        TMDNS_LOG(2, "%s dmsi was invalid %u", kAddSignature, unsigned{section});
        throw std::invalid_argument(std::string(kAddSignature) + ": dmsi was invalid");
    }
    _sections[section].push_back(std::move(record));
}

std::shared_ptr<dnsrecord> DnsMessage::GetRecord(MessageSection section, size_t index) const {
    if (section >= kSectionCount || index >= _sections[section].size()) return nullptr;
    return _sections[section][index];
}

void DnsMessage::RemoveRecord(MessageSection section, size_t index) {
    if (section >= kSectionCount || index >= _sections[section].size()) return;
    _sections[section].erase(_sections[section].begin() + static_cast<ptrdiff_t>(index));
}

std::vector<DnsMessage::Datagram> DnsMessage::Serialize() const {
    std::vector<Datagram> datagrams;
    DatagramWriter current(_id, _flags);
    for (size_t s = 0; s < kSectionCount; ++s) {
        const auto section = static_cast<MessageSection>(s);
        for (const auto& record : _sections[s]) {
            if (!record) continue;
            const bool uncompressed = !CompressesSrvTarget() && s != Questions && record->Type() == dnstype::SRV;
            if (current.Write(*record, section, uncompressed)) continue;
            // Did not fit: it goes first into a fresh datagram. A record that does not fit
            // even there can never be sent; it is dropped and the current datagram, left
            // exactly as before the attempt, goes on.
            if (!current.Empty()) {
                DatagramWriter next(_id, _flags);
                if (next.Write(*record, section, uncompressed)) {
                    datagrams.push_back(current.Finish(true));
                    current = std::move(next);
                    continue;
                }
            }
            TMDNS_LOG(2, "DnsMessage::Serialize: record too large for a datagram dropped: %s",
                      record->ToString().c_str());
        }
    }
    datagrams.push_back(current.Finish(false));
    return datagrams;
}

std::string DnsMessage::ToString() const {
    std::string text = IsResponse() ? "Response" : "Query";
    char part[48];
    std::snprintf(part, sizeof part, " error:%u id:%u\n", unsigned{Rcode()}, unsigned{_id});
    text.append(part);
    for (size_t s = 0; s < kSectionCount; ++s) {
        if (_sections[s].empty()) continue;
        std::snprintf(part, sizeof part, "  %s(%zu):", kSectionNames[s], _sections[s].size());
        text.append(part);
        for (const auto& record : _sections[s]) {
            text.append("\n    ");
            if (record) text.append(record->ToString());
        }
        text.append("\n");
    }
    return text;
}

std::string DnsMessage::HexDump(const uint8_t* buffer, size_t length) { return tmdns::HexDump(buffer, length); }

}  // namespace tmdns
