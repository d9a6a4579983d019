#include "engine/dns/dnsaaaa.h"

#include <cstdio>

namespace tmdns {

std::string dnsaaaa::RdataToString() const {
    // Eight groups without leading zeros and without zero compression.
    std::string text;
    char group[8];
    for (size_t i = 0; i < 16; i += 2) {
        std::snprintf(group, sizeof group, "%s%x", i == 0 ? " " : ":", unsigned{_address[i]} << 8 | _address[i + 1]);
        text.append(group);
    }
    return text;
}

}  // namespace tmdns
