/*
 * Turns the discovery layer's records into a list with one entry per peer machine. An update pass
 * copies the records and looks up their network addresses while the list is unlocked, then locks
 * the list and merges the records in order. The merge marks every device absent, finds each
 * record's device through an index built for that pass, and lets the conversion overwrite the
 * device and mark it present again. Because the conversion changes the values the index is keyed
 * by, the index is updated around it. Readers receive copies made under the same lock.
 */
#include "api/aggregatedlist.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>
#include <unordered_map>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/bonjourdiscovery.h"
#include "discovery/processtexts.h"

namespace api {

namespace {

// The lambda takes an unsigned char because toupper and tolower are undefined for negative values
// other than EOF, and a plain char from 128 up can be negative.
std::string Cased(const std::string& text, int (*convert)(int)) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [convert](unsigned char c) { return static_cast<char>(convert(c)); });
    return out;
}

}  // namespace

// Replaces the device's values instead of adding to them: when one machine has several records in
// a pass, the last one processed decides its name, port and addresses. Only the service ids can
// survive from an earlier record.
void ConvertBonjourRecord(const discovery::BonjourServiceRecord& record, DovexDevice& device,
                          const AddressLookup& lookup) {
    diag::CLogger& log = diag::CLogger::Instance();
    device.machineGuid = record.machineGuid;
    device.hardwareAddresses.clear();
    for (const auto& [mac, ip] : record.addresses) device.hardwareAddresses.insert(mac);
    // A record without flags leaves the earlier ids in place. One with flags replaces them, even
    // when none of its characters is in range.
    if (!record.serviceFlags.empty()) {
        device.registeredServices.clear();
        for (char flag : record.serviceFlags) {
            // Each character gives an id 35 higher: '@' is 64 and becomes "99", 'F' is 70 and
            // becomes "105". Read as signed char, bytes from 128 up are negative and fail the
            // range test, whether or not plain char is signed.
            const int c = static_cast<signed char>(flag);
            if (c >= 60 && c <= 90) device.registeredServices.insert(std::to_string(c + 35));
        }
    }
    // An empty lookup is allowed and yields a default-constructed address.
    const discovery::NetworkAddress address = lookup ? lookup(record) : discovery::NetworkAddress{};
    log.Log("AggregatedList::ConvertBonjourRecord - host - %s, machine guid - %s, port - %u",
            address.hostAddress.c_str(), record.machineGuid.c_str(), address.port);
    device.name = record.instanceName;
    device.port = address.port;
    device.advertisedName = record.advertisedName;
    device.version = record.version;
    device.addresses = record.addresses;
    device.machineGuid2 = record.machineGuid;
    for (const auto& [mac, ip] : device.addresses)
        log.Log("AggregatedList::ConvertBonjourRecord - Mac - %s, IP - %s", mac.c_str(), ip.c_str());
    device.present = true;
}

namespace {

// Where the devices' GUIDs and hardware addresses are, so that a record finds the first
// device it matches without walking the list. Positions in the device list never change:
// devices are only appended.
class DeviceIndex {
public:
    explicit DeviceIndex(const std::vector<DovexDevice>& devices) {
        for (size_t i = 0; i < devices.size(); ++i) Add(devices[i], i);
    }

    // Several devices can share a GUID or a hardware address, so each key holds a set of
    // positions. The set is ordered, so its first element is the earliest such device.
    void Add(const DovexDevice& device, size_t position) {
        if (!device.machineGuid.empty()) _byGuid[device.machineGuid].insert(position);
        for (const std::string& mac : device.hardwareAddresses) _byMac[mac].insert(position);
    }

    // Reads the keys to erase from the device itself, so it must run while the device still holds
    // the values it was added with.
    void Remove(const DovexDevice& device, size_t position) {
        if (!device.machineGuid.empty()) Erase(_byGuid, device.machineGuid, position);
        for (const std::string& mac : device.hardwareAddresses) Erase(_byMac, mac, position);
    }

    struct Match {
        size_t position = 0;
        bool byGuid = false;
        // Unless matched by the GUID: the first of the record's hardware addresses
        // (ascending) that the device has, in upper or else lower case.
        std::string hardwareAddress;
    };

    // The first device with the record's GUID or one of its hardware addresses (in upper or
    // lower case), or none.
    std::optional<Match> FirstMatch(const discovery::BonjourServiceRecord& record) const {
        // The lowest position wins, whichever key found it. With the GUID at position 3 and an
        // address at position 1, the result is position 1 with byGuid false. At equal positions
        // the strict comparison keeps the match found first, so the GUID goes before an address.
        std::optional<Match> first;
        if (const std::optional<size_t> at = First(_byGuid, record.machineGuid)) first = Match{*at, true, {}};
        for (const auto& [mac, ip] : record.addresses)
            for (const std::string& form : {Cased(mac, ::toupper), Cased(mac, ::tolower)}) {
                const std::optional<size_t> at = First(_byMac, form);
                if (at && (!first || *at < first->position)) first = Match{*at, false, form};
            }
        return first;
    }

private:
    using Positions = std::unordered_map<std::string, std::set<size_t>>;

    static std::optional<size_t> First(const Positions& index, const std::string& key) {
        const auto it = index.find(key);
        if (it == index.end() || it->second.empty()) return std::nullopt;
        return *it->second.begin();
    }

    static void Erase(Positions& index, const std::string& key, size_t position) {
        const auto it = index.find(key);
        if (it == index.end()) return;
        it->second.erase(position);
        // Dropping emptied sets keeps GUIDs and addresses that no device has any more from piling
        // up during the pass.
        if (it->second.empty()) index.erase(it);
    }

    Positions _byGuid;
    Positions _byMac;
};

}  // namespace

void MergeRecords(std::vector<DovexDevice>& devices, const std::list<discovery::BonjourServiceRecord>& records,
                  const std::string& ownGuid, const AddressLookup& lookup) {
    diag::CLogger& log = diag::CLogger::Instance();
    // Only a conversion sets this back to true, so a device that no record matches ends the pass
    // absent with its old values.
    for (DovexDevice& d : devices) d.present = false;
    DeviceIndex index(devices);
    for (const discovery::BonjourServiceRecord& record : records) {
        if (record.addresses.empty()) continue;
        if (record.machineGuid.empty() || record.machineGuid == ownGuid) continue;
        log.Log("AggregatedList::UpdateFromBonjour - machine GUID - %s, Interface - %s", record.machineGuid.c_str(),
                record.interfaceName.c_str());
        // The first device in list order with the record's GUID, or else with one of its
        // hardware addresses. Found through the index: only the matching device is written
        // to the log, so that a pass costs one look-up per record, not a walk of the list.
        const std::optional<DeviceIndex::Match> match = index.FirstMatch(record);
        if (match) {
            DovexDevice& d = devices[match->position];
            log.Log("AggregatedList::UpdateFromBonjour - existing machine GUID - %s, host - %s", d.machineGuid.c_str(),
                    d.name.c_str());
            if (match->byGuid) {
                log.Log("AggregatedList::UpdateFromBonjour - Found matching machine GUID - duplicate entry");
                log.Log("AggregatedList::UpdateFromBonjour - replacing with latest entry");
            } else {
                log.Log("AggregatedList::UpdateFromBonjour - Found matching mac address - %s",
                        match->hardwareAddress.c_str());
            }
            // The conversion overwrites the GUID and the hardware addresses. Removing the device
            // afterwards would look for the new keys and leave the old ones pointing at this
            // position.
            index.Remove(d, match->position);
            ConvertBonjourRecord(record, d, lookup);
            index.Add(d, match->position);
        } else {
            log.Log("AggregatedList::UpdateFromBonjour - Adding to new device list");
            DovexDevice device;
            // Converted before it is appended, so an exception from the lookup leaves no
            // half-filled device in the list.
            ConvertBonjourRecord(record, device, lookup);
            devices.push_back(std::move(device));
            // Indexed at once, so that a later record of the same machine, for example from a
            // second interface, updates this device instead of adding another.
            index.Add(devices.back(), devices.size() - 1);
        }
    }
}

// The pointer is kept but not owned. It may be null, in which case updates do nothing.
AggregatedList::AggregatedList(discovery::BonjourDiscovery* discovery) : _discovery(discovery) {}

std::list<discovery::BonjourServiceRecord> AggregatedList::ReadRecords() {
    std::list<discovery::BonjourServiceRecord> records;
    _discovery->GetServices(records);  // takes and releases the tables' lock
    return records;
}

// The map's keys are the addresses of the list's own elements, so the list must outlive the map,
// and a later look-up must use the same elements, not copies.
AggregatedList::Addresses AggregatedList::ReadAddresses(const std::list<discovery::BonjourServiceRecord>& records) {
    // Each look-up takes and releases the tables' lock. Made right after the snapshot: an
    // instance removed meanwhile gets port 0, as it would in the merge.
    Addresses addresses;
    for (const discovery::BonjourServiceRecord& r : records)
        addresses.emplace(&r, _discovery->GetNetworkAddress(r.interfaceIndex, r.instanceName, r.serviceType, r.domain));
    return addresses;
}

void AggregatedList::UpdateFromBonjour() {
    DIAG_TRACE_FUNCTION("AggregatedList", "AggregatedList::UpdateFromBonjour");
    if (_discovery == nullptr) return;
    const std::list<discovery::BonjourServiceRecord> records = ReadRecords();
    const Addresses addresses = ReadAddresses(records);
    const std::string ownGuid = discovery::MachineGuid();
    diag::CLogger::Instance().Log("Entering AggregatedList::UpdateFromBonjour");
    {
        platform::MutexLock hold(_lock);
        // Every device was marked absent at the start of the merge, so after an exception those
        // not yet matched stay absent until a later pass. Exceptions from the reads above are not
        // caught here.
        try {
            MergeRecords(_devices, records, ownGuid, [&](const discovery::BonjourServiceRecord& r) {
                return addresses.at(&r);
            });
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("AggregatedList::UpdateFromBonjour - EXCEPTION - %s", e.what());
        }
    }
    diag::CLogger::Instance().Log("Exiting AggregatedList::UpdateFromBonjour");
}

// Does not clear the vector first: passing the same one twice leaves every device in it twice. The
// lock is held for the whole loop, so the copies all show the same state.
void AggregatedList::GetList(std::vector<DovexDevice>& out) {
    DIAG_TRACE_FUNCTION("AggregatedList", "AggregatedList::GetList");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering AggregatedList::GetList");
    platform::MutexLock hold(_lock);
    int index = 0;
    for (const DovexDevice& d : _devices) {
        out.push_back(d);
        log.Log("AggregatedList::GetList - device %d, host name - %s, port - %u", index, d.name.c_str(), d.port);
        for (const auto& [mac, ip] : d.addresses)
            log.Log("AggregatedList::GetList - device %d, Mac - %s, IP - %s", index, mac.c_str(), ip.c_str());
        ++index;
    }
    log.Log("Exiting AggregatedList::GetList");
}

}  // namespace api
