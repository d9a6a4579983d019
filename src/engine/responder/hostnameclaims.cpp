#include "engine/responder/hostnameclaims.h"

#include <mutex>
#include <set>

#include "diag/clog.h"

namespace tmdns {

namespace {

std::mutex g_mutex;               // guards g_reported
std::set<std::string> g_reported;  // addresses already reported

}  // namespace

bool hostnameclaims::Report(const dnsname& host, const std::string& address) {
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_reported.size() >= kMaxReported || !g_reported.insert(address).second) return false;
    }
    TMDNS_LOG(2, "%s%s has address %s there", kHostNameClaimedTrace, host.ToString().c_str(), address.c_str());
    return true;
}

void hostnameclaims::ClearForTesting() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reported.clear();
}

}  // namespace tmdns
