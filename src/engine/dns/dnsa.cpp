/*
 * Prints the address as dotted decimal after one leading space, at most 17 bytes with the
 * terminator.
 */
#include "engine/dns/dnsa.h"

#include <cstdio>

namespace tmdns {

std::string dnsa::RdataToString() const {
    char text[24];
    std::snprintf(text, sizeof text, " %u.%u.%u.%u", _address[0], _address[1], _address[2], _address[3]);
    return text;
}

}  // namespace tmdns
