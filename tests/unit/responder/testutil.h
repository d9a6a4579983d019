#pragma once
// Short descriptions of messages for comparisons in tests.
#include <string>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecords.h"

namespace tmdns::testing {

inline std::string TypeText(uint16_t type) {
    switch (type) {
        case dnstype::A: return "A";
        case dnstype::PTR: return "PTR";
        case dnstype::TXT: return "TXT";
        case dnstype::AAAA: return "AAAA";
        case dnstype::SRV: return "SRV";
        case dnstype::NSEC: return "NSEC";
        case dnstype::ANY: return "ANY";
        default: return std::to_string(type);
    }
}

// "TYPE owner" per record, PTRs as "PTR owner>target".
inline std::vector<std::string> Describe(const DnsMessage& m, MessageSection section) {
    std::vector<std::string> out;
    for (const auto& r : m._sections[section]) {
        std::string text = TypeText(r->Type()) + " " + r->Name().ToString();
        if (const auto* ptr = dynamic_cast<const dnsptr*>(r.get())) text += ">" + ptr->Target().ToString();
        out.push_back(text);
    }
    return out;
}

// The rdata of a record as written, uncompressed.
inline std::vector<uint8_t> RdataBytes(const dnsresrecord& r) {
    std::vector<uint8_t> buffer(2048);
    const size_t end = r.SerializeRdata(NoCompression, buffer.data(), 0, buffer.size()).value();
    buffer.resize(end);
    return buffer;
}

}  // namespace tmdns::testing
