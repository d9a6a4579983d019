#include "discovery/instancebound.h"

#include <algorithm>

namespace discovery {

InstanceBound::InstanceBound(size_t maxTrackedPerInterface, size_t maxUnresolvedPerInterface)
    : _maxTracked(std::max<size_t>(maxTrackedPerInterface, 1)),
      _maxUnresolved(std::max<size_t>(maxUnresolvedPerInterface, 1)) {}

InstanceBound::Admission InstanceBound::Admit(uint32_t interfaceIndex) const {
    Admission admission;
    const auto it = _interfaces.find(interfaceIndex);
    if (it == _interfaces.end()) return admission;
    const Interface& load = it->second;
    const size_t unresolved = load.unresolved.size();
    // With the new one counted: how many must go for each bound.
    const size_t overUnresolved = unresolved + 1 > _maxUnresolved ? unresolved + 1 - _maxUnresolved : 0;
    const size_t overTracked = load.tracked + 1 > _maxTracked ? load.tracked + 1 - _maxTracked : 0;
    admission.unresolvedBoundHit = overUnresolved > 0;
    admission.trackedBoundHit = overTracked > overUnresolved;
    const size_t displace = std::max(overUnresolved, overTracked);
    if (displace > unresolved) {
        admission.admitted = false;  // every tracked instance is resolved
        return admission;
    }
    auto oldest = load.unresolved.begin();
    for (size_t k = 0; k < displace; ++k, ++oldest) admission.displace.push_back(oldest->second);
    return admission;
}

void InstanceBound::Add(uint32_t interfaceIndex, uint64_t id) {
    if (_instances.count(id) != 0) return;
    Interface& load = _interfaces[interfaceIndex];
    const uint64_t since = ++_clock;
    load.unresolved.emplace(since, id);
    ++load.tracked;
    _instances.emplace(id, Instance{interfaceIndex, since});
}

void InstanceBound::SetResolved(uint64_t id, bool resolved) {
    const auto it = _instances.find(id);
    if (it == _instances.end()) return;
    Instance& instance = it->second;
    if (resolved == (instance.unresolvedSince == 0)) return;
    Interface& load = _interfaces[instance.interfaceIndex];
    if (resolved) {
        load.unresolved.erase(instance.unresolvedSince);
        instance.unresolvedSince = 0;
    } else {
        instance.unresolvedSince = ++_clock;
        load.unresolved.emplace(instance.unresolvedSince, id);
    }
}

void InstanceBound::Forget(uint64_t id) {
    const auto it = _instances.find(id);
    if (it == _instances.end()) return;
    const auto load = _interfaces.find(it->second.interfaceIndex);
    if (load != _interfaces.end()) {
        if (it->second.unresolvedSince != 0) load->second.unresolved.erase(it->second.unresolvedSince);
        if (--load->second.tracked == 0) _interfaces.erase(load);
    }
    _instances.erase(it);
}

void InstanceBound::Clear() {
    _interfaces.clear();
    _instances.clear();
}

size_t InstanceBound::Tracked(uint32_t interfaceIndex) const {
    const auto it = _interfaces.find(interfaceIndex);
    return it == _interfaces.end() ? 0 : it->second.tracked;
}

size_t InstanceBound::Unresolved(uint32_t interfaceIndex) const {
    const auto it = _interfaces.find(interfaceIndex);
    return it == _interfaces.end() ? 0 : it->second.unresolved.size();
}

}  // namespace discovery
