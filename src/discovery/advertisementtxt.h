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

// The TXT record bytes; an item that does not fit in the buffer is left out and the next
// ones are still tried. Empty when the record cannot be created.
std::vector<uint8_t> BuildAdvertisementTxt(const AdvertisementTexts& texts, const char* logPrefix);

}  // namespace discovery
