/*
 * Keeps per-sender lists of cache entries together with two levels of size-ordered sets, one over
 * senders and one over networks. Hold and Release change the lists, counts and sets in step,
 * because a set element can only be found again under the exact count it was filed with. VictimFor
 * reads the far end of those sets to find the largest holder, then takes the front of that
 * sender's list.
 */
#include "engine/cache/cacheholdings.h"

#include "engine/cache/niccache.h"

namespace tmdns {

void cacheholdings::Hold(cacheentry& entry, const cachesender& sender) {
    entry.holder = _holdings.try_emplace(sender).first;
    auto& byHeard = entry.holder->second.byHeard;
    entry.heardPosition = byHeard.insert(byHeard.end(), &entry);
    const size_t held = byHeard.size();
    // The list has already grown, so held - 1 is the count the sender is filed under; for a first
    // entry that is 0 and nothing is erased.
    Move(_senders, sender, held - 1, held);
    network& net = _networks[sender.Prefix()];
    Move(net.senders, sender, held - 1, held);
    Move(_networkOrder, sender.Prefix(), net.count, net.count + 1);
    ++net.count;
}

void cacheholdings::Release(cacheentry& entry) {
    const cachesender sender = entry.Sender();
    auto& byHeard = entry.holder->second.byHeard;
    byHeard.erase(entry.heardPosition);
    const size_t held = byHeard.size();
    Move(_senders, sender, held + 1, held);
    const auto net = _networks.find(sender.Prefix());
    Move(net->second.senders, sender, held + 1, held);
    // Must run before the count is decremented below: the network is still filed under its old
    // count.
    Move(_networkOrder, net->first, net->second.count, net->second.count - 1);
    // A sender or network that holds nothing is forgotten, so that senders cannot grow the tables.
    if (--net->second.count == 0) _networks.erase(net);
    if (byHeard.empty()) _holdings.erase(entry.holder);
}

void cacheholdings::Heard(cacheentry& entry) {
    auto& byHeard = entry.holder->second.byHeard;
    // Splicing relinks the node within its list, so heardPosition stays valid and nothing is
    // allocated.
    byHeard.splice(byHeard.end(), byHeard, entry.heardPosition);
}

size_t cacheholdings::HeldBy(const cachesender& sender) const {
    const auto it = _holdings.find(sender);
    return it == _holdings.end() ? 0 : it->second.byHeard.size();
}

cacheholding* cacheholdings::HoldingOf(const cachesender& sender) {
    const auto it = _holdings.find(sender);
    return it == _holdings.end() ? nullptr : &it->second;
}

std::pair<cachesender, size_t> cacheholdings::BiggestHolder() const {
    if (_senders.empty()) return {cachesender{}, 0};
    const auto& [count, sender] = *_senders.rbegin();
    return {sender, count};
}

cacheentry* cacheholdings::VictimFor(const cachesender& newcomer) const {
    const cachesender own = newcomer.Prefix();
    const auto mine = _networks.find(own);
    const size_t ownCount = mine == _networks.end() ? 0 : mine->second.count;
    if (!_networkOrder.empty()) {
        const auto& [count, biggest] = *_networkOrder.rbegin();
        // The margin of two stops entries going back and forth. With 4 held by the newcomer's
        // network, a network of 5 gives up nothing; one of 6 does, leaving 5 and 5.
        if (!(biggest == own) && count >= ownCount + 2) {
            return LeastRecentlyHeardOf(_networks.at(biggest).senders.rbegin()->second);
        }
    }
    // The crowd is the newcomer's own network: its senders are told apart by address.
    if (mine != _networks.end()) {
        // A network is erased when its count reaches 0, so one that is found has at least one
        // sender and rbegin is valid.
        const auto& [count, biggest] = *mine->second.senders.rbegin();
        // When the newcomer is itself the biggest sender, this compares its count with that count
        // plus two and fails.
        if (count >= HeldBy(newcomer) + 2) return LeastRecentlyHeardOf(biggest);
    }
    return nullptr;
}

cacheentry* cacheholdings::LeastRecentlyHeardOf(const cachesender& sender) const {
    const auto it = _holdings.find(sender);
    return it == _holdings.end() || it->second.byHeard.empty() ? nullptr : it->second.byHeard.front();
}

void cacheholdings::Move(Order& order, const cachesender& key, size_t before, size_t after) {
    // A count of 0 is never stored, so the last element of a non-empty order names a real holder.
    if (before > 0) order.erase({before, key});
    if (after > 0) order.insert({after, key});
}

}  // namespace tmdns
