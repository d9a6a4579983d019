#pragma once
// dovex browse --all: the service types on the link, by the enumeration of RFC 6763 section 9
// (a PTR query for "_services._dns-sd._udp.local"). A line per type found or gone on an
// interface, and a browse of each new type for the subcommand.
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>

#include "watch.h"

namespace dovex {

class ServiceTypes {
  public:
    // Called once per type worth browsing ("_name._tcp", as the browse takes it).
    using NewType = std::function<void(const std::string& type)>;

    ServiceTypes(Watch& watch, uint32_t interfaceIndex, NewType onNewType);

    // Starts the enumeration query; the engine's status.
    TMDNS_Status Start();

    // Service types handled (browsed, or refused with a warning) at most, so that a network
    // that announces ever new types cannot make the process grow; the others are listed only.
    static constexpr size_t kMaxHandledTypes = 256;

  private:
    void OnRecord(const QueryEvent& e);

    Watch& _watch;
    const uint32_t _interfaceIndex;
    const NewType _onNewType;
    std::map<std::string, std::set<uint32_t>> _known;  // type text -> interfaces it is known on
    std::set<std::string> _handled;  // browsed, or found not browsable

    bool _warnedFull = false;
};

}  // namespace dovex
