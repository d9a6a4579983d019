#pragma once
// dovex browse --resolve: each instance the browses find, on the interface it was found on,
// resolved to its host name, port, TXT items and addresses through record queries (TXT and
// SRV of the instance, A and AAAA of the SRV's target), as the discovery client resolves its
// peers. An instance is reported once all of these are known (an address too, unless its host
// name cannot be asked for) and again whenever one of them changes; its queries stop when the
// browse reports it removed.
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "rdata.h"
#include "watch.h"

namespace dovex {

class Resolver {
  public:
    explicit Resolver(Watch& watch);

    // A browse reported an instance added or removed.
    void OnBrowse(const BrowseEvent& e);

    // Instances resolved at the same time at most, so that a flood of instances cannot make
    // the process start ever more queries; the others are listed by the browse, not resolved.
    static constexpr size_t kMaxResolutions = 512;

  private:
    // interface, instance, type, domain
    using Key = std::tuple<uint32_t, std::string, std::string, std::string>;

    // What is known of one instance, and the queries that learn it.
    struct Resolution {
        std::vector<Rdata> txtRecords;  // known TXT records, the newest last
        std::vector<SrvData> srvRecords;
        std::string host;               // the target the address queries ask for
        std::multiset<std::string> addresses;
        bool addressesUnasked = false;  // the host's addresses cannot be queried
        std::vector<Watch::OperationId> instanceQueries;
        std::vector<Watch::OperationId> addressQueries;
        bool reported = false;
        std::string lastReport;  // the JSON of the last line, to report changes only
    };

    void Start(const Key& key);
    void Forget(const Key& key);
    void OnInstanceRecord(const Key& key, const QueryEvent& e);
    void OnAddressRecord(const Key& key, const QueryEvent& e);
    // Starts the address queries for the newest SRV target, stopping those of an older one.
    void FollowTarget(const Key& key, Resolution& r);
    void StopAll(std::vector<Watch::OperationId>& ids);
    void Report(const Key& key, Resolution& r);

    Watch& _watch;
    std::map<Key, Resolution> _resolutions;
    bool _warnedFull = false;
};

}  // namespace dovex
