#pragma once
// TXT data (RFC 6763 section 6) from "KEY=VALUE" words: "KEY=VALUE" gives key, "=" and value;
// "KEY=" an empty value; "KEY" alone a boolean attribute. The tool writes the bytes itself
// under the rules of RFC 6763 section 6.4 (a key of one or more printable ASCII characters
// other than "="), so keys longer than the 9 characters the engine's TXT builder allows (a
// recommendation, not a rule) are accepted.
#include <string>
#include <vector>

namespace dovex {

// The TXT data of the items, in order. Throws UsageError naming the item: an empty key, a
// key with a character that is not printable ASCII or is "=", an item over 255 bytes.
std::string BuildTxtData(const std::vector<std::string>& items);

// Throws UsageError when `data` exceed what the engine accepts for an instance of
// `serviceType` (what fits into one datagram; tmdns::MaxTxtDataLength). A type the engine
// will refuse anyway is not checked here.
void CheckTxtSize(const std::string& data, const std::string& serviceType);

}  // namespace dovex
