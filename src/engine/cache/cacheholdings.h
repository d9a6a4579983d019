#pragma once
// cacheholdings: what each sender holds in one interface's cache, for the fair share and for
// the choice of a victim when the cache is full. Per sender its entries, least recently heard
// first; per network (cachesender::Prefix) the count of its senders' entries; and both in
// order of size, so that the biggest holder is found without a walk. Guarded by the cache
// mutex, as the NicCache that owns it.
#include <cstddef>
#include <list>
#include <map>
#include <set>
#include <utility>

#include "engine/cache/cachesender.h"

namespace tmdns {

struct cacheentry;

// The entries of one sender.
struct cacheholding {
    std::list<cacheentry*> byHeard;  // least recently heard first
    bool shareReported = false;      // the trace line of its fair share was written
};
using CacheHoldings = std::map<cachesender, cacheholding>;

class cacheholdings {
public:
    // The entry now held by `sender`, heard last; Release gives it up.
    void Hold(cacheentry& entry, const cachesender& sender);
    void Release(cacheentry& entry);
    // The entry was heard again: it is the sender's most recently heard.
    void Heard(cacheentry& entry);

    size_t HeldBy(const cachesender& sender) const;
    // The holding of `sender`, or null when it holds nothing.
    cacheholding* HoldingOf(const cachesender& sender);
    size_t SenderCount() const noexcept { return _holdings.size(); }
    // The sender holding most and its count ({unknown, 0} when nothing is held).
    std::pair<cachesender, size_t> BiggestHolder() const;

    // The entry a full cache gives up for a new one of `newcomer`, or null when it gives up
    // none: the least recently heard entry of the biggest sender of the biggest network, when
    // that is another network than the newcomer's and holds at least two more than it; else
    // the least recently heard entry of the biggest sender of the newcomer's own network, when
    // that holds at least two more than the newcomer. After the exchange the newcomer (or its
    // network) holds no more than the one that gave up an entry, so a balanced cache does not
    // churn, and senders of a small network never pay for a crowd in another.
    cacheentry* VictimFor(const cachesender& newcomer) const;

private:
    using Order = std::set<std::pair<size_t, cachesender>>;  // (count, sender or network), biggest last
    struct network {
        size_t count = 0;
        Order senders;
    };

    static void Move(Order& order, const cachesender& key, size_t before, size_t after);
    cacheentry* LeastRecentlyHeardOf(const cachesender& sender) const;

    CacheHoldings _holdings;
    Order _senders;
    std::map<cachesender, network> _networks;
    Order _networkOrder;
};

}  // namespace tmdns
