// The engine's receive path under load, on a lab host: initializes the engine core, lets
// the benchmark register cache interests and counts the cache events they get (a relaxed
// atomic increment per event, so counting costs the receive thread next to nothing).
// Commands on stdin, one reply line each on stdout:
//   interest IF NAME TYPE   register a counting interest            -> "OK interest"
//   sockets                 the engine's socket map                 -> "SOCKETS if:family ..."
//   stats                   -> "STATS added=N changed=N refreshed=N removed=N records=N rss_kb=N fds=N"
//                              (records: cache records of every interface together)
//   quit
// "READY pid=N receive=0|1" is printed once the receive thread runs.
#include <dirent.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "engine/api/tmdns.h"
#include "engine/cache/recordcache.h"
#include "engine/core/mdnscore.h"
#include "engine/dns/dnsname.h"
#include "engine/net/interfacemgr.h"

namespace {

std::atomic<unsigned long long> g_events[4];

void Reply(const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

std::string Sockets(std::set<uint32_t>& interfaces) {
    std::string line = "SOCKETS";
    for (const auto& [ifindex, list] : tmdns::InterfaceMgr::Instance()->Sockets()) {
        interfaces.insert(ifindex);
        for (const auto& socket : list) line += " " + std::to_string(ifindex) + ":" + std::to_string(socket->family);
    }
    return line;
}

long RssKb() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return -1;
}

int OpenFds() {
    int fds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++fds;
        closedir(dir);
    }
    return fds - 3;  // ".", ".." and the directory itself
}

}  // namespace

int main() {
    const TMDNS_Status init = TmdnsInitialize();
    tmdns::mdnscore::EnsureBackgroundThreadsAreRunning();
    Reply("READY pid=" + std::to_string(getpid()) + " init=" + std::to_string(init) +
          " receive=" + std::to_string(tmdns::mdnscore::IsReceiveThreadRunning()));

    auto counter = std::make_shared<tmdns::InterestFunction>(
        [](uint32_t, tmdns::CacheEvent e, std::shared_ptr<tmdns::dnsresrecord>) {
            if (e >= tmdns::CacheEvent_Added && e <= tmdns::CacheEvent_Refreshed) {
                g_events[e].fetch_add(1, std::memory_order_relaxed);
            }
            return true;
        });
    std::set<uint32_t> interfaces;

    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string command;
        in >> command;
        try {
            if (command == "interest") {
                uint32_t ifIndex = 0;
                std::string name;
                uint16_t type = 0;
                in >> ifIndex >> name >> type;
                tmdns::recordcache::Instance().RegisterInterest(ifIndex, tmdns::dnsname(name), type, counter);
                Reply("OK interest");
            } else if (command == "sockets") {
                Reply(Sockets(interfaces));
            } else if (command == "stats") {
                Sockets(interfaces);
                size_t records = 0;
                for (uint32_t i : interfaces) records += tmdns::recordcache::Instance().RecordCount(i);
                Reply("STATS added=" + std::to_string(g_events[tmdns::CacheEvent_Added].load()) +
                      " changed=" + std::to_string(g_events[tmdns::CacheEvent_Changed].load()) +
                      " refreshed=" + std::to_string(g_events[tmdns::CacheEvent_Refreshed].load()) +
                      " removed=" + std::to_string(g_events[tmdns::CacheEvent_Removed].load()) +
                      " records=" + std::to_string(records) + " rss_kb=" + std::to_string(RssKb()) +
                      " fds=" + std::to_string(OpenFds()));
            } else if (command == "quit") {
                break;
            } else if (!command.empty()) {
                Reply("ERROR unknown command " + command);
            }
        } catch (const std::exception& e) {
            Reply(std::string("ERROR ") + e.what());
        }
    }
    TmdnsUninitialize();
    return 0;
}
