#pragma once
// Representative mDNS messages for the wire benchmark, built with the codec's record
// constructors and written once, so both codecs are timed on exactly the same bytes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"

namespace benchwire {

struct Case {
    std::string name;
    // The datagrams of the message in order (one, or two when it splits).
    std::vector<std::vector<uint8_t>> datagrams;
};

// (a) announcement: PTR, sub-type PTR, SRV, TXT, NSEC, A, AAAA, compressed.
Case Announcement();
// (b) browse query with ten known answers.
Case BrowseQuery();
// (c) response of more than 1400 bytes, written as two datagrams.
Case SplitResponse();

// The case as one DnsMessage holding the records of all its datagrams, truncation bit
// cleared: what the wire benchmark serialises.
std::unique_ptr<tmdns::DnsMessage> WholeMessage(const Case& c);

}  // namespace benchwire
