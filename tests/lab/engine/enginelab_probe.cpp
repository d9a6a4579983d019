// The engine core on a lab host, driven from stdin and reporting on stdout, one line each:
//   interest IF NAME TYPE   register a cache interest; every event it gets is printed as
//                           "EVENT t=MS if=I event=Added|Changed|Removed|Refreshed name=N type=T ttl=S data=..."
//   sockets                 "SOCKETS if:family ..." (the engine's socket map)
//   count IF                "COUNT if=I records=N"
//   query NAME TYPE         multicasts a query on every interface (as a keep-alive does)
//   uninit / init           last TmdnsUninitialize ("UNINIT ms=N") / TmdnsInitialize and start
//   suspend / resume        a power event, as the power thread would deliver it
//   rss                     "RSS kb=N fds=N"
//   quit
// Also printed: "READY" once the receive thread runs, "IFCHANGE added|removed if=I family=F scope=S"
// for every address change, and "QUERY t=MS if=I from=A port=P questions=N answers=a,b,..."
// for every query the receive loop hands to FindAnswers. Trace lines go where TMDNS_TRACE says.
#include <dirent.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "engine/api/tmdns.h"
#include "engine/cache/recordcache.h"
#include "engine/core/answering.h"
#include "engine/core/keepalive.h"
#include "engine/core/mdnscore.h"
#include "engine/dns/dnsa.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/netiomgr.h"

namespace {

std::mutex g_out;

void Print(const std::string& line) {
    std::lock_guard<std::mutex> lock(g_out);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* EventName(tmdns::CacheEvent e) {
    switch (e) {
        case tmdns::CacheEvent_Added: return "Added";
        case tmdns::CacheEvent_Changed: return "Changed";
        case tmdns::CacheEvent_Removed: return "Removed";
        case tmdns::CacheEvent_Refreshed: return "Refreshed";
        default: return "None";
    }
}

std::string Trimmed(std::string text) {
    const size_t first = text.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    text.erase(0, first);
    for (char& c : text) {
        if (c == ' ') c = '_';  // one field on the line
    }
    return text;
}

class Watcher : public tmdns::InterfaceChangeEvent {
public:
    void OnInterfaceAddressAdded(uint32_t ifindex, uint16_t family, tmdns::AddressChangeScope scope) override {
        Print("IFCHANGE added if=" + std::to_string(ifindex) + " family=" + std::to_string(family) +
              " scope=" + tmdns::ScopeText(scope));
    }
    void OnInterfaceAddressRemoved(uint32_t ifindex, uint16_t family, tmdns::AddressChangeScope scope) override {
        Print("IFCHANGE removed if=" + std::to_string(ifindex) + " family=" + std::to_string(family) +
              " scope=" + tmdns::ScopeText(scope));
    }
};

uint32_t g_watch = tmdns::InterfaceMgr::kInvalidSubscription;

void Start() {
    const TMDNS_Status init = TmdnsInitialize();
    // Subscribed after the core, so its flush has happened when a line is printed.
    g_watch = tmdns::InterfaceMgr::Instance()->Subscribe(std::make_shared<Watcher>(), nullptr);
    const TMDNS_Status ensure = tmdns::mdnscore::EnsureBackgroundThreadsAreRunning();
    Print("READY init=" + std::to_string(init) + " ensure=" + std::to_string(ensure) +
          " receive=" + std::to_string(tmdns::mdnscore::IsReceiveThreadRunning()) +
          " power=" + std::to_string(tmdns::mdnscore::IsPowerThreadRunning()));
}

void Stop() {
    const auto start = std::chrono::steady_clock::now();
    TmdnsUninitialize();
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    Print("UNINIT ms=" + std::to_string(ms) + " receive=" + std::to_string(tmdns::mdnscore::IsReceiveThreadRunning()));
}

std::string Sockets() {
    std::string line = "SOCKETS";
    for (const auto& [ifindex, list] : tmdns::InterfaceMgr::Instance()->Sockets()) {
        for (const auto& socket : list) {
            line += " " + std::to_string(ifindex) + ":" + std::to_string(socket->family);
        }
    }
    return line;
}

std::string Usage() {
    long kb = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("VmRSS:", 0) == 0) kb = std::stol(line.substr(6));
    }
    int fds = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (readdir(dir) != nullptr) ++fds;
        closedir(dir);
    }
    return "RSS kb=" + std::to_string(kb) + " fds=" + std::to_string(fds);
}

}  // namespace

int main() {
    tmdns::SetQueryObserverForTesting([](uint32_t ifIndex, const tmdns::SockAddress& source,
                                         const std::shared_ptr<tmdns::DnsMessage>& query) {
        std::string names;
        for (size_t i = 0; i < query->SectionSize(tmdns::Answers); ++i) {
            if (!names.empty()) names += ",";
            names += query->GetRecord(tmdns::Answers, i)->Name().ToString();
        }
        Print("QUERY t=" + std::to_string(NowMs()) + " if=" + std::to_string(ifIndex) + " from=" + source.ToString() +
              " port=" + std::to_string(source.Port()) +
              " questions=" + std::to_string(query->SectionSize(tmdns::Questions)) + " answers=" + names);
    });
    Start();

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
                auto callback = std::make_shared<tmdns::InterestFunction>(
                    [](uint32_t i, tmdns::CacheEvent e, std::shared_ptr<tmdns::dnsresrecord> r) {
                        Print("EVENT t=" + std::to_string(NowMs()) + " if=" + std::to_string(i) + " event=" +
                              EventName(e) + " name=" + r->Name().ToString() + " type=" + std::to_string(r->Type()) +
                              " ttl=" + std::to_string(r->Ttl()) + " data=" + Trimmed(r->RdataToString()));
                        return true;
                    });
                tmdns::recordcache::Instance().RegisterInterest(ifIndex, tmdns::dnsname(name), type, callback);
                Print("OK interest");
            } else if (command == "sockets") {
                Print(Sockets());
            } else if (command == "count") {
                uint32_t ifIndex = 0;
                in >> ifIndex;
                Print("COUNT if=" + std::to_string(ifIndex) +
                      " records=" + std::to_string(tmdns::recordcache::Instance().RecordCount(ifIndex)));
            } else if (command == "query") {
                std::string name;
                uint16_t type = 0;
                in >> name >> type;
                auto query = std::make_shared<tmdns::DnsQueryMessage>();
                query->AddRecord(tmdns::Questions,
                                 std::make_shared<tmdns::dnsquestion>(tmdns::dnsname(name), type, tmdns::dnsclass::IN,
                                                                      false));
                tmdns::NetIoMgr::Instance()->Send(0, 0, query, nullptr);
                Print("OK query");
            } else if (command == "uninit") {
                if (g_watch != tmdns::InterfaceMgr::kInvalidSubscription) {
                    tmdns::InterfaceMgr::Instance()->Unsubscribe(g_watch);
                    g_watch = tmdns::InterfaceMgr::kInvalidSubscription;
                }
                Stop();
            } else if (command == "init") {
                Start();
            } else if (command == "suspend") {
                tmdns::mdnscore::InjectPowerEventForTesting(platform::PowerEvent::Suspend);
                Print("OK suspend suspended=" + std::to_string(tmdns::mdnscore::IsSuspended()));
            } else if (command == "resume") {
                tmdns::mdnscore::InjectPowerEventForTesting(platform::PowerEvent::Resume);
                Print("OK resume");
            } else if (command == "rss") {
                Print(Usage());
            } else if (command == "quit") {
                break;
            } else if (!command.empty()) {
                Print("ERROR unknown command " + command);
            }
        } catch (const std::exception& e) {
            Print(std::string("ERROR ") + e.what());
        }
    }
    if (tmdns::mdnscore::RefCount() > 0) Stop();
    return 0;
}
