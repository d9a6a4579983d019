#include "api/aggregatedlist.h"

#include <algorithm>
#include <cctype>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/bonjourdiscovery.h"
#include "discovery/processtexts.h"

namespace api {

namespace {

std::string Cased(const std::string& text, int (*convert)(int)) {
    std::string out = text;
    std::transform(out.begin(), out.end(), out.begin(), [convert](unsigned char c) { return static_cast<char>(convert(c)); });
    return out;
}

// The first of the record's hardware addresses (ascending) that the device has, in upper or
// else lower case, into `matched`; false when none.
bool MatchingHardwareAddress(const discovery::BonjourServiceRecord& record, const DovexDevice& device,
                             std::string& matched) {
    for (const auto& [mac, ip] : record.addresses) {
        for (const std::string& form : {Cased(mac, ::toupper), Cased(mac, ::tolower)}) {
            if (device.hardwareAddresses.count(form) != 0) {
                matched = form;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

void ConvertBonjourRecord(const discovery::BonjourServiceRecord& record, DovexDevice& device,
                          const AddressLookup& lookup) {
    diag::CLogger& log = diag::CLogger::Instance();
    device.machineGuid = record.machineGuid;
    device.hardwareAddresses.clear();
    for (const auto& [mac, ip] : record.addresses) device.hardwareAddresses.insert(mac);
    if (!record.serviceFlags.empty()) {
        device.registeredServices.clear();
        for (char flag : record.serviceFlags) {
            const int c = static_cast<signed char>(flag);
            if (c >= 60 && c <= 90) device.registeredServices.insert(std::to_string(c + 35));
        }
    }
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

void MergeRecords(std::vector<DovexDevice>& devices, const std::list<discovery::BonjourServiceRecord>& records,
                  const std::string& ownGuid, const AddressLookup& lookup) {
    diag::CLogger& log = diag::CLogger::Instance();
    for (DovexDevice& d : devices) d.present = false;
    for (const discovery::BonjourServiceRecord& record : records) {
        if (record.addresses.empty()) continue;
        if (record.machineGuid.empty() || record.machineGuid == ownGuid) continue;
        log.Log("AggregatedList::UpdateFromBonjour - machine GUID - %s, Interface - %s", record.machineGuid.c_str(),
                record.interfaceName.c_str());
        DovexDevice* match = nullptr;
        for (DovexDevice& d : devices) {
            log.Log("AggregatedList::UpdateFromBonjour - existing machine GUID - %s, host - %s", d.machineGuid.c_str(),
                    d.name.c_str());
            if (!d.machineGuid.empty() && d.machineGuid == record.machineGuid) {
                log.Log("AggregatedList::UpdateFromBonjour - Found matching machine GUID - duplicate entry");
                log.Log("AggregatedList::UpdateFromBonjour - replacing with latest entry");
                match = &d;
                break;
            }
            std::string matched;
            if (MatchingHardwareAddress(record, d, matched)) {
                log.Log("AggregatedList::UpdateFromBonjour - Found matching mac address - %s", matched.c_str());
                match = &d;
                break;
            }
        }
        if (match != nullptr) {
            ConvertBonjourRecord(record, *match, lookup);
        } else {
            log.Log("AggregatedList::UpdateFromBonjour - Adding to new device list");
            DovexDevice device;
            ConvertBonjourRecord(record, device, lookup);
            devices.push_back(std::move(device));
        }
    }
}

AggregatedList::AggregatedList(discovery::BonjourDiscovery* discovery) : _discovery(discovery) {}

void AggregatedList::UpdateFromBonjour() {
    DIAG_TRACE_FUNCTION("AggregatedList", "AggregatedList::UpdateFromBonjour");
    if (_discovery == nullptr) return;
    std::list<discovery::BonjourServiceRecord> records;
    _discovery->GetServices(records);  // takes and releases the tables' lock
    const std::string ownGuid = discovery::MachineGuid();
    diag::CLogger::Instance().Log("Entering AggregatedList::UpdateFromBonjour");
    {
        std::lock_guard<std::mutex> hold(_lock);
        try {
            MergeRecords(_devices, records, ownGuid, [this](const discovery::BonjourServiceRecord& r) {
                return _discovery->GetNetworkAddress(r.interfaceIndex, r.instanceName, r.serviceType, r.domain);
            });
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("AggregatedList::UpdateFromBonjour - EXCEPTION - %s", e.what());
        }
    }
    diag::CLogger::Instance().Log("Exiting AggregatedList::UpdateFromBonjour");
}

void AggregatedList::GetList(std::vector<DovexDevice>& out) {
    DIAG_TRACE_FUNCTION("AggregatedList", "AggregatedList::GetList");
    diag::CLogger& log = diag::CLogger::Instance();
    log.Log("Entering AggregatedList::GetList");
    std::lock_guard<std::mutex> hold(_lock);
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
