#pragma once
// The advertiser's TXT record: the local adapters as address records, and the items AN, V,
// G, P, MI1.., S in that order, built with the engine's TXT functions in a 512-byte buffer.
#include <array>
#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "platform/netif.h"

namespace discovery {

inline constexpr size_t kTxtBufferSize = 512;
// Sent as "V" when the host set no version name.
inline constexpr const char* kDefaultVersionName = "NonTarvoLite";

struct MacIpRecord {
    std::array<uint8_t, 6> mac{};
    std::string ip;  // dotted text, "0.0.0.0" when the adapter has no IPv4 address

    bool operator==(const MacIpRecord&) const = default;
};

// The adapters in the given order, one record per adapter, except that a hardware address
// already listed keeps only one record without a real address: a later record without one
// is dropped, an earlier one without one is replaced.
std::list<MacIpRecord> CollectAddressRecords(const std::vector<platform::AdapterInfo>& adapters);

// The machine's adapters now (empty when they cannot be read).
std::list<MacIpRecord> CollectLocalAddressRecords();

// "00:1A:2B:3C:4D:5E&192.168.1.20": upper-case hex pairs, "&", the IPv4 text.
std::string FormatAddressRecord(const MacIpRecord& record);

// True when the fresh list differs from the stored one: another count, or a fresh record
// that no stored record matches in hardware address and IPv4 text (the order is not looked at).
bool AddressRecordsChanged(const std::list<MacIpRecord>& stored, const std::list<MacIpRecord>& fresh);

struct AdvertisementTexts {
    std::string advertisedName;
    std::string versionName;  // empty: kDefaultVersionName
    std::string machineGuid;
    uint32_t hostPort = 0;
    std::list<MacIpRecord> addresses;
    std::list<char> serviceFlags;
};

// The texts as the TXT record carries them. The identity items G, P, the MI items and S always
// fit the record: AN and V share the room they leave (each keeps what it needs when both fit,
// else at least half of it), so a long name or version is cut instead of pushing G or S out,
// which would make the host unknown to its peers. Only MI items that alone overflow the record
// are left out, the last ones first. Every value also fits its item (255 bytes with key and
// "="), and every cut falls on a UTF-8 character boundary. versionName holds the V value,
// kDefaultVersionName in place of an empty one.
AdvertisementTexts FitToTxtRecord(const AdvertisementTexts& texts);

// True when `sent` (FitToTxtRecord of `given`) carries a shorter advertised name or version.
bool NameOrVersionCut(const AdvertisementTexts& given, const AdvertisementTexts& sent);

// The TXT record bytes of FitToTxtRecord(texts), in the order AN, V, G, P, MI1.., S; what was
// cut is written as a level-3 engine trace line. Empty when the record cannot be created.
std::vector<uint8_t> BuildAdvertisementTxt(const AdvertisementTexts& texts, const char* logPrefix);

}  // namespace discovery
