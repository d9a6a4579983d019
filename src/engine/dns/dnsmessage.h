#pragma once
// DnsMessage: a header and four sections of shared records. Parsed from a received
// datagram, or assembled by the responder and the queriers and written as datagrams of at
// most MaxDatagramSize bytes, each with its own counts and compression.
#include <sys/socket.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dns/dnsrecord.h"
#include "engine/base/sockaddress.h"

namespace tmdns {

enum MessageSection : uint8_t { Questions = 0, Answers = 1, Authorities = 2, Additional = 3 };
constexpr size_t kSectionCount = 4;

// The limit of one written datagram.
constexpr size_t MaxDatagramSize = 1400;
// RFC 1035 section 4.1.1.
constexpr size_t kHeaderSize = 12;

// How a response goes out. The responder chooses it per question (RFC 6762 sections 5.4, 6,
// 6.7, 8.1); the writer and the response scheduler ask DnsMessage's predicates, never the mode.
enum class ReplyMode : uint8_t {
    Multicast,      // to the group after a random 20-120 ms delay, under the one-second rule
    ProbeReply,     // answers another host's probe: to the group at once
    Unicast,        // the question asked for a unicast response: to the querier at once
    LegacyUnicast,  // a query from a port other than 5353: to the querier at once, with the
                    // query's id and question, no cache-flush bits and short TTLs (section 6.7)
};

class DnsMessage {
public:
    // Header flag bits (RFC 1035 section 4.1.1).
    static constexpr uint16_t kFlagResponse = 0x8000;
    static constexpr uint16_t kFlagAuthoritative = 0x0400;
    static constexpr uint16_t kFlagTruncated = 0x0200;
    static constexpr uint16_t kRcodeMask = 0x000F;

    using Section = std::vector<std::shared_ptr<dnsrecord>>;
    using Datagram = std::vector<uint8_t>;

    // Parses a received datagram; `from` (may be null) is the sender. Throws
    // std::invalid_argument for a null buffer and parse_error for malformed data.
    DnsMessage(const uint8_t* buffer, size_t length, const sockaddr* from, socklen_t fromLength);
    DnsMessage(const DnsMessage&) = default;
    DnsMessage& operator=(const DnsMessage&) = default;
    virtual ~DnsMessage() = default;

    // Appends a shared record; a section above 3 throws std::invalid_argument.
    void AddRecord(MessageSection section, std::shared_ptr<dnsrecord> record);
    // The record at the index, or empty when there is none.
    std::shared_ptr<dnsrecord> GetRecord(MessageSection section, size_t index) const;
    // Removes the record at the index; an index at or past the end does nothing.
    void RemoveRecord(MessageSection section, size_t index);
    size_t SectionSize(MessageSection section) const { return _sections.at(section).size(); }

    bool IsResponse() const noexcept { return (_flags & kFlagResponse) != 0; }
    bool IsTruncated() const noexcept { return (_flags & kFlagTruncated) != 0; }
    uint16_t Rcode() const noexcept { return _flags & kRcodeMask; }

    // Writes the message into datagrams of at most MaxDatagramSize bytes: every datagram
    // but the last carries TC, each has its own counts and compression map. SRV records
    // are written uncompressed unless CompressesSrvTarget. A record too big for an empty
    // datagram is dropped with a trace line at level 2. Throws serialization_error.
    std::vector<Datagram> Serialize() const;

    // What the reply mode implies.
    // Sent to the querier's address rather than the group (unicastReply).
    bool IsUnicastReply() const noexcept {
        return _replyMode == ReplyMode::Unicast || _replyMode == ReplyMode::LegacyUnicast;
    }
    // Waits the random response delay and obeys the one-second rule; every other mode is sent
    // at once (neither unicastReply nor probeReply).
    bool WaitsResponseDelay() const noexcept { return _replyMode == ReplyMode::Multicast; }
    // SRV targets may point into earlier names; a unicast reply writes them in full, so that a
    // simple resolver can read the target without following pointers.
    bool CompressesSrvTarget() const noexcept { return !IsUnicastReply(); }
    // A legacy resolver is no mDNS cache: its records carry no cache-flush bit and TTLs of at
    // most 10 s (RFC 6762 section 6.7).
    bool ClearsCacheFlush() const noexcept { return _replyMode == ReplyMode::LegacyUnicast; }
    bool CapsTtls() const noexcept { return _replyMode == ReplyMode::LegacyUnicast; }

    // Text dump for traces.
    std::string ToString() const;
    // Hex dump of a received datagram for traces.
    static std::string HexDump(const uint8_t* buffer, size_t length);

    uint16_t _id = 0;     // host order
    uint16_t _flags = 0;  // host order
    ReplyMode _replyMode = ReplyMode::Multicast;  // of a response built by the responder
    // Of a response built by the responder for one question: that question. Known answers that
    // leave none of its direct answers silence the whole response (RFC 6762 section 7.1).
    std::shared_ptr<dnsrecord> _answeredQuestion;
    std::array<Section, kSectionCount> _sections;
    std::shared_ptr<SockAddress> _source;  // sender of a received message

protected:
    DnsMessage(uint16_t id, uint16_t flags) noexcept : _id(id), _flags(flags) {}

private:
    void Parse(const uint8_t* buffer, size_t length);
};

class DnsQueryMessage : public DnsMessage {
public:
    DnsQueryMessage() noexcept : DnsMessage(0, 0) {}
};

class DnsResponseMessage : public DnsMessage {
public:
    DnsResponseMessage() noexcept : DnsMessage(0, kFlagResponse | kFlagAuthoritative) {}
};

}  // namespace tmdns
