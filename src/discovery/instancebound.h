#pragma once
// How many discovered instances the service tables track per interface, and which one gives
// way when a new one comes to a full interface.
//
// Every tracked instance costs a resolver and its engine queries; an instance without TXT
// data ("unresolved": no TXT record read yet, or its TXT or SRV record withdrawn) also asks
// the network for it again and again (RFC 6762 section 5.2) and shows the host nothing. So:
//
//  - At most kMaxUnresolvedPerInterface unresolved instances per interface. A new instance
//    beyond it displaces the oldest of them (the one unresolved for longest). A flood of
//    names that never resolve thus keeps a fixed number of resolvers busy, and a real peer
//    that joins later is still taken: a peer of this library announces its TXT record
//    together with its PTR record, so it resolves at once from the cache and is never the
//    oldest.
//  - At most kMaxTrackedPerInterface instances in all per interface. A new instance beyond
//    it displaces the oldest unresolved one; when every tracked instance is resolved it is
//    not tracked. A resolved instance is never displaced here: which resolved instances the
//    library keeps is decided by the record cache, which knows the records' senders and
//    shares its room among them; a displaced record ends its instance (PTR) or unresolves
//    it (TXT, SRV). An instance needs its PTR in the cache and a resolved one (as it became
//    resolved) its TXT or SRV as well, so with the cache's bound of 4096 records per
//    interface about 2048 instances at most are resolved: kMaxTrackedPerInterface is more
//    than those and the unresolved together, and is reached only if the cache's bound
//    were raised.
//
// Displaced instances are forgotten: their records stay in the cache, and they are tracked
// again once the browse reports them again. Not thread-safe: the tables' lock guards it.
#include <cstddef>
#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

namespace discovery {

class InstanceBound {
public:
    static constexpr size_t kMaxUnresolvedPerInterface = 1024;
    static constexpr size_t kMaxTrackedPerInterface = 4096;

    explicit InstanceBound(size_t maxTrackedPerInterface = kMaxTrackedPerInterface,
                           size_t maxUnresolvedPerInterface = kMaxUnresolvedPerInterface);

    struct Admission {
        bool admitted = true;
        std::vector<uint64_t> displace;   // ids to forget before the new one is added, oldest first
        bool unresolvedBoundHit = false;  // the unresolved bound made room
        bool trackedBoundHit = false;     // the tracked bound made room or refused
    };

    // What taking one more instance on the interface needs. Changes nothing: the caller
    // forgets the displaced ids and then adds the new one.
    Admission Admit(uint32_t interfaceIndex) const;

    // A new instance, unresolved. An id that is tracked already is left as it is.
    void Add(uint32_t interfaceIndex, uint64_t id);
    // The instance got its data or lost it; an unresolved one becomes the newest unresolved.
    void SetResolved(uint64_t id, bool resolved);
    // The instance is no longer tracked; unknown ids are ignored.
    void Forget(uint64_t id);
    void Clear();

    size_t Tracked(uint32_t interfaceIndex) const;
    size_t Unresolved(uint32_t interfaceIndex) const;
    size_t TrackedInAll() const { return _instances.size(); }

    size_t maxTracked() const { return _maxTracked; }
    size_t maxUnresolved() const { return _maxUnresolved; }

private:
    struct Interface {
        size_t tracked = 0;
        std::map<uint64_t, uint64_t> unresolved;  // since (ascending: oldest first) -> id
    };
    struct Instance {
        uint32_t interfaceIndex = 0;
        uint64_t unresolvedSince = 0;  // its key in `unresolved`; 0 while resolved
    };

    const size_t _maxTracked;
    const size_t _maxUnresolved;
    std::unordered_map<uint32_t, Interface> _interfaces;
    std::unordered_map<uint64_t, Instance> _instances;
    uint64_t _clock = 0;  // orders the unresolved ones
};

}  // namespace discovery
