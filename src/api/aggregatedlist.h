#pragma once
// The device list: the per-service, per-interface records of the discovery layer merged into
// one DovexDevice per peer machine, by machine GUID or hardware address. Devices are never
// removed; each update pass recomputes whether they are present.
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "MDNSDovex_Api.h"
#include "discovery/servicerecord.h"
#include "platform/mutex.h"

namespace discovery {
class BonjourDiscovery;
}

namespace api {

// Looks up a record's network address (its port) in the discovery tables.
using AddressLookup = std::function<discovery::NetworkAddress(const discovery::BonjourServiceRecord&)>;

// One update pass over `devices`: every device is marked not present, then each record, in
// order, updates the first device it matches or becomes a new one. Records without
// addresses, without GUID or with `ownGuid` are skipped. An exception ends the pass; the
// devices handled so far keep their new values.
void MergeRecords(std::vector<DovexDevice>& devices, const std::list<discovery::BonjourServiceRecord>& records,
                  const std::string& ownGuid, const AddressLookup& lookup);

// Fills a device from a record.
void ConvertBonjourRecord(const discovery::BonjourServiceRecord& record, DovexDevice& device,
                          const AddressLookup& lookup);

class AggregatedList {
public:
    explicit AggregatedList(discovery::BonjourDiscovery* discovery);
    AggregatedList(const AggregatedList&) = delete;
    AggregatedList& operator=(const AggregatedList&) = delete;

    // Reads the records and their ports from the tables, then merges them under the list's
    // lock.
    void UpdateFromBonjour() EXCLUDES(_lock);
    // Appends a copy of every device, present or not, in list order.
    void GetList(std::vector<DovexDevice>& out) EXCLUDES(_lock);

private:
    // The only calls into the discovery layer: made without the list's lock, so that the
    // tables' lock is never taken under it.
    std::list<discovery::BonjourServiceRecord> ReadRecords() EXCLUDES(_lock);
    // The network address of each of the records, by the record.
    using Addresses = std::unordered_map<const discovery::BonjourServiceRecord*, discovery::NetworkAddress>;
    Addresses ReadAddresses(const std::list<discovery::BonjourServiceRecord>& records) EXCLUDES(_lock);

    discovery::BonjourDiscovery* const _discovery;
    // Guards _devices. Order: the service tables' lock is taken and released before it;
    // the two are never held together.
    platform::Mutex _lock;
    std::vector<DovexDevice> _devices GUARDED_BY(_lock);
};

}  // namespace api
