#pragma once
// Another host claims our host name: a response on the wire gives the name an address that is
// none of ours, so two hosts answer for one name and their peers reach either (RFC 6762
// section 9). Claiming a new host name is not done; each claiming address is reported once per
// process with a level-2 trace line, and to the observer if one is set (the dovex tool shows it
// as a warning).
#include <cstddef>
#include <functional>
#include <string>

#include "engine/dns/dnsname.h"

namespace tmdns {

class hostnameclaims {
public:
    hostnameclaims() = delete;

    // Addresses remembered; past this many, further claims are not reported (the memory stays
    // bounded whatever a network sends).
    static constexpr size_t kMaxReported = 64;

    // Gets the text of each report, on the thread that reports (the receive thread); it must
    // be short and must not call back into the engine.
    using Observer = std::function<void(const std::string& text)>;

    // Unless that address was reported before: writes "host name claimed by another host: NAME
    // has address ADDRESS there" at level 2 and hands the same text to the observer; true when
    // it reported. Any thread.
    static bool Report(const dnsname& host, const std::string& address);
    // Sets (or, with an empty function, removes) the observer.
    static void SetObserver(Observer observer);
    // Tests only: forgets what was reported.
    static void ClearForTesting();
};

}  // namespace tmdns
