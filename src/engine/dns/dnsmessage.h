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
    // are written uncompressed when _unicastReply is set. A record too big for an empty
    // datagram is dropped with a trace line at level 2. Throws serialization_error.
    std::vector<Datagram> Serialize() const;

    // Text dump for traces.
    std::string ToString() const;
    // Hex dump of a received datagram for traces.
    static std::string HexDump(const uint8_t* buffer, size_t length);

    uint16_t _id = 0;     // host order
    uint16_t _flags = 0;  // host order
    bool _unicastReply = false;
    bool _probeReply = false;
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
