#pragma once
// Another host claims our host name: a response on the wire gives the name an address that is
// none of ours, so two hosts answer for one name and their peers reach either (RFC 6762
// section 9). Claiming a new host name is not done; each claiming address is reported once per
// process with a level-2 trace line that begins with kHostNameClaimedTrace, which the dovex
// tool shows as a warning.
#include <cstddef>
#include <string>

#include "engine/dns/dnsname.h"

namespace tmdns {

inline constexpr const char* kHostNameClaimedTrace = "host name claimed by another host: ";

class hostnameclaims {
public:
    hostnameclaims() = delete;

    // Addresses remembered; past this many, further claims are not reported (the memory stays
    // bounded whatever a network sends).
    static constexpr size_t kMaxReported = 64;

    // Writes "host name claimed by another host: NAME has address ADDRESS there" at level 2
    // unless that address was reported before; true when it wrote the line. Any thread.
    static bool Report(const dnsname& host, const std::string& address);
    // Tests only: forgets what was reported.
    static void ClearForTesting();
};

}  // namespace tmdns
