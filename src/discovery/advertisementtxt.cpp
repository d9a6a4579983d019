#include "discovery/advertisementtxt.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "diag/logger.h"
#include "engine/api/tmdns.h"

namespace discovery {

namespace {
constexpr const char* kNoAddress = "0.0.0.0";
// An item is one length byte: key, "=" and value together hold at most 255 bytes.
constexpr size_t kMaxItemLength = 255;

bool HasRealAddress(const MacIpRecord& r) { return !r.ip.empty() && r.ip != kNoAddress; }

void SetItem(_TmdnsTXTRecordRef_t& record, const char* key, const std::string& value) {
    // A longer value cannot be described by the 8-bit length; it is cut where the item ends.
    const size_t room = kMaxItemLength - std::strlen(key) - 1;
    const size_t length = std::min(value.size(), room);
    TmdnsTXTRecordSetValue(&record, key, static_cast<uint8_t>(length), value.data());
}
}  // namespace

std::list<MacIpRecord> CollectAddressRecords(const std::vector<platform::AdapterInfo>& adapters) {
    std::list<MacIpRecord> records;
    for (const platform::AdapterInfo& adapter : adapters) {
        MacIpRecord fresh{adapter.mac, adapter.ipv4};
        auto earlier = std::find_if(records.begin(), records.end(),
                                    [&](const MacIpRecord& r) { return r.mac == fresh.mac; });
        if (earlier != records.end()) {
            if (!HasRealAddress(fresh)) continue;
            if (!HasRealAddress(*earlier)) records.erase(earlier);
        }
        records.push_back(std::move(fresh));
    }
    return records;
}

std::list<MacIpRecord> CollectLocalAddressRecords() {
    try {
        return CollectAddressRecords(platform::EnumerateAdapterInfo());
    } catch (const std::exception& e) {
        diag::CLogger::Instance().Log("BonjourServiceAdvertiser: reading the adapters failed: %s", e.what());
        return {};
    }
}

std::string FormatAddressRecord(const MacIpRecord& record) {
    char mac[18];
    std::snprintf(mac, sizeof mac, "%02X:%02X:%02X:%02X:%02X:%02X", record.mac[0], record.mac[1], record.mac[2],
                  record.mac[3], record.mac[4], record.mac[5]);
    return std::string(mac) + "&" + record.ip;
}

bool AddressRecordsChanged(const std::list<MacIpRecord>& stored, const std::list<MacIpRecord>& fresh) {
    if (stored.size() != fresh.size()) return true;
    for (const MacIpRecord& f : fresh)
        if (std::find(stored.begin(), stored.end(), f) == stored.end()) return true;
    return false;
}

std::vector<uint8_t> BuildAdvertisementTxt(const AdvertisementTexts& texts, const char* logPrefix) {
    diag::CLogger& log = diag::CLogger::Instance();
    uint8_t buffer[kTxtBufferSize] = {};
    _TmdnsTXTRecordRef_t record{};
    if (TmdnsTXTRecordCreate(&record, kTxtBufferSize, buffer) != TMDNS_Success) return {};

    SetItem(record, "AN", texts.advertisedName);
    SetItem(record, "V", texts.versionName.empty() ? std::string(kDefaultVersionName) : texts.versionName);
    SetItem(record, "G", texts.machineGuid);
    SetItem(record, "P", std::to_string(static_cast<int32_t>(texts.hostPort)));
    int number = 1;
    for (const MacIpRecord& r : texts.addresses) {
        const std::string key = "MI" + std::to_string(number);  // keys hold at most 9 characters
        const std::string value = FormatAddressRecord(r);
        log.Log("%s - Mac IP Record %d - %s", logPrefix, number, value.c_str());
        SetItem(record, key.c_str(), value);
        ++number;
    }
    log.Log("%s -- Service advertised", logPrefix);
    SetItem(record, "S", std::string(texts.serviceFlags.begin(), texts.serviceFlags.end()));

    const auto* bytes = static_cast<const uint8_t*>(TmdnsTXTRecordGetBytesPtr(&record));
    std::vector<uint8_t> out(bytes, bytes + TmdnsTXTRecordGetLength(&record));
    TmdnsTmdnsTXTRecordDeallocate(&record);
    return out;
}

}  // namespace discovery
