/*
 * Each foreign address passes through a locked set that decides whether it is new; the trace line
 * and the observer call follow outside the lock.
 */
#include "engine/responder/hostnameclaims.h"

#include <mutex>
#include <set>

#include "diag/clog.h"

namespace tmdns {

namespace {

std::mutex g_mutex;               // guards g_reported and g_observer
std::set<std::string> g_reported;  // addresses already reported
hostnameclaims::Observer g_observer;

}  // namespace

bool hostnameclaims::Report(const dnsname& host, const std::string& address) {
    Observer observer;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        // The size test runs first, so at 64 stored addresses nothing more is inserted. The host
        // name is not part of the key.
        if (g_reported.size() >= kMaxReported || !g_reported.insert(address).second) return false;
        // Copied so that the observer runs without g_mutex, which SetObserver also takes.
        observer = g_observer;
    }
    const std::string text = "host name claimed by another host: " + host.ToString() + " has address " + address + " there";
    TMDNS_LOG(2, "%s", text.c_str());
    if (observer) observer(text);
    return true;
}

void hostnameclaims::SetObserver(Observer observer) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_observer = std::move(observer);
}

void hostnameclaims::ClearForTesting() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_reported.clear();
}

}  // namespace tmdns
