#pragma once
// The protocol's fixed numbers, defined once for every layer of the engine.
#include <cstdint>

namespace tmdns {

// RFC 6762 section 3: the port and the groups of multicast DNS.
constexpr uint16_t kMdnsPort = 5353;
constexpr const char* kMdnsGroupV4 = "224.0.0.251";
constexpr const char* kMdnsGroupV6 = "FF02::FB";

// RFC 6762 section 10: records that carry a host name or an address live 120 s, other
// records 75 minutes.
constexpr uint32_t kHostRecordTtl = 120;
constexpr uint32_t kOtherRecordTtl = 4500;

}  // namespace tmdns
