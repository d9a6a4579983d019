#pragma once
// Representative mDNS messages for the wire benchmark, built with the codec's record
// constructors and written once, so both codecs are timed on exactly the same bytes.
#include <cstdint>
#include <string>
#include <vector>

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

}  // namespace benchwire
