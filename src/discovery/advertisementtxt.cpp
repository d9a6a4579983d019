#include "discovery/advertisementtxt.h"

#include <algorithm>
#include <cstdio>

#include "diag/clog.h"
#include "diag/logger.h"
#include "diag/utf8.h"
#include "engine/api/tmdns.h"
#include "engine/base/statusname.h"

namespace discovery {

namespace {
constexpr const char* kNoAddress = "0.0.0.0";
// RFC 6763 section 6.1: an item is one length byte, so key, "=" and value hold at most 255
// bytes together.
constexpr size_t kMaxItemLength = 255;
// TmdnsTXTRecordCreate never uses the last byte of its buffer.
constexpr size_t kTxtRoom = kTxtBufferSize - 1;

bool HasRealAddress(const MacIpRecord& r) { return !r.ip.empty() && r.ip != kNoAddress; }

// Bytes of one item: the length byte, the key, "=" and the value.
size_t ItemSize(const std::string& key, size_t valueLength) { return 1 + key.size() + 1 + valueLength; }

// At most `limit` bytes of `text`, never ending inside a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t limit) {
    return text.substr(0, diag::Utf8PrefixLength(text.data(), text.size(), limit));
}

// The part of `value` that one item with this key holds.
std::string ItemValue(const std::string& key, const std::string& value) {
    return CutUtf8(value, kMaxItemLength - key.size() - 1);
}

std::string AddressKey(int number) { return "MI" + std::to_string(number); }  // at most 9 characters

std::string PortText(uint32_t port) { return std::to_string(static_cast<int32_t>(port)); }

// The V value: the version name, or the default for an empty one.
std::string VersionValue(const AdvertisementTexts& texts) {
    return texts.versionName.empty() ? std::string(kDefaultVersionName) : texts.versionName;
}

// The record goes on without an item that cannot be set (FitToTxtRecord makes them fit).
void SetItem(_TmdnsTXTRecordRef_t& record, const std::string& key, const std::string& value, const char* logPrefix) {
    const TMDNS_Status status =
        TmdnsTXTRecordSetValue(&record, key.c_str(), static_cast<uint8_t>(value.size()), value.data());
    if (status != TMDNS_Success)
        diag::CLogger::Instance().Log("%s - TXT item %s of %zu bytes left out: %s", logPrefix, key.c_str(),
                                      value.size(), tmdns::StatusName(status).c_str());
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

AdvertisementTexts FitToTxtRecord(const AdvertisementTexts& texts) {
    AdvertisementTexts sent = texts;
    sent.machineGuid = ItemValue("G", texts.machineGuid);
    const std::string flags = ItemValue("S", std::string(texts.serviceFlags.begin(), texts.serviceFlags.end()));
    sent.serviceFlags.assign(flags.begin(), flags.end());
    // The identity items, and AN and V with empty values, so that both keys are always sent.
    size_t used = ItemSize("G", sent.machineGuid.size()) + ItemSize("P", PortText(texts.hostPort).size()) +
                  ItemSize("S", flags.size()) + ItemSize("AN", 0) + ItemSize("V", 0);
    sent.addresses.clear();
    for (const MacIpRecord& r : texts.addresses) {
        const size_t size = ItemSize(AddressKey(static_cast<int>(sent.addresses.size()) + 1), FormatAddressRecord(r).size());
        if (used + size > kTxtRoom) break;
        used += size;
        sent.addresses.push_back(r);
    }
    const size_t room = kTxtRoom > used ? kTxtRoom - used : 0;
    const std::string name = ItemValue("AN", texts.advertisedName);
    const std::string version = ItemValue("V", VersionValue(texts));
    // The name may take what the version leaves, and at least half of the room.
    const size_t nameRoom = std::max(room / 2, room - std::min(room, version.size()));
    sent.advertisedName = CutUtf8(name, nameRoom);
    sent.versionName = CutUtf8(version, room - std::min(room, sent.advertisedName.size()));
    return sent;
}

bool NameOrVersionCut(const AdvertisementTexts& given, const AdvertisementTexts& sent) {
    return sent.advertisedName.size() < given.advertisedName.size() ||
           sent.versionName.size() < VersionValue(given).size();
}

std::vector<uint8_t> BuildAdvertisementTxt(const AdvertisementTexts& texts, const char* logPrefix) {
    diag::CLogger& log = diag::CLogger::Instance();
    const AdvertisementTexts sent = FitToTxtRecord(texts);
    if (NameOrVersionCut(texts, sent))
        TMDNS_LOG(3,
                  "%s: advertised name and version cut from %zu and %zu to %zu and %zu bytes, so that G, P, the MI "
                  "items and S fit the TXT record",
                  logPrefix, texts.advertisedName.size(), VersionValue(texts).size(), sent.advertisedName.size(),
                  sent.versionName.size());
    if (sent.addresses.size() < texts.addresses.size())
        TMDNS_LOG(3, "%s: only %zu of %zu address items fit the TXT record", logPrefix, sent.addresses.size(),
                  texts.addresses.size());

    uint8_t buffer[kTxtBufferSize] = {};
    _TmdnsTXTRecordRef_t record{};
    if (const TMDNS_Status status = TmdnsTXTRecordCreate(&record, kTxtBufferSize, buffer); status != TMDNS_Success) {
        log.Log("%s - TmdnsTXTRecordCreate failed: %s", logPrefix, tmdns::StatusName(status).c_str());
        return {};
    }

    SetItem(record, "AN", sent.advertisedName, logPrefix);
    SetItem(record, "V", sent.versionName, logPrefix);
    SetItem(record, "G", sent.machineGuid, logPrefix);
    SetItem(record, "P", PortText(sent.hostPort), logPrefix);
    int number = 1;
    for (const MacIpRecord& r : sent.addresses) {
        const std::string value = FormatAddressRecord(r);
        log.Log("%s - Mac IP Record %d - %s", logPrefix, number, value.c_str());
        SetItem(record, AddressKey(number), value, logPrefix);
        ++number;
    }
    log.Log("%s -- Service advertised", logPrefix);
    SetItem(record, "S", std::string(sent.serviceFlags.begin(), sent.serviceFlags.end()), logPrefix);

    const auto* bytes = static_cast<const uint8_t*>(TmdnsTXTRecordGetBytesPtr(&record));
    std::vector<uint8_t> out(bytes, bytes + TmdnsTXTRecordGetLength(&record));
    TmdnsTmdnsTXTRecordDeallocate(&record);
    return out;
}

}  // namespace discovery
