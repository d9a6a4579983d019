#pragma once
// The fields a resolver reads out of a peer's TXT record (keys written by the advertiser).
#include <cstdint>
#include <list>
#include <map>
#include <string>

namespace discovery {

struct TxtFields {
    std::map<std::string, std::string> txt;        // every item; accumulates across records
    std::map<std::string, std::string> addresses;  // "MI.." hardware address -> IPv4 text
    std::list<char> serviceFlags;                  // bytes of "S.."
    std::string machineGuid;                       // "G" or "GUID"
    std::string advertisedName;                    // "AN"
    std::string version;                           // "V"
    uint32_t port = 0;                             // "P" or "PORT", as atoi reads it

    bool operator==(const TxtFields&) const = default;
};

// Parses one received TXT record into fields: the address map, the flags and the GUID are
// emptied first; the TXT map, name, version and port keep earlier values unless the record
// carries them again. Items are read with TmdnsTXTRecordGetItemAtIndex until it fails, so a
// malformed tail only ends the walk.
void ParseTxtRecord(TxtFields& fields, uint16_t length, const void* data);

// The leading decimal digits of text as a number (0 when there are none), as atoi reads a
// text without sign; values beyond 32 bits saturate instead of overflowing.
uint32_t LeadingNumber(const std::string& text);

}  // namespace discovery
