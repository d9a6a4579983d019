#pragma once
// TXT data (RFC 6763 section 6) from "KEY=VALUE" words, built with the engine's TXT record
// functions: "KEY=VALUE" gives key, "=" and value; "KEY=" an empty value; "KEY" alone a
// boolean attribute.
#include <cstdint>
#include <string>
#include <vector>

namespace dovex {

// Builds the TXT data of the items, in order. Throws UsageError naming the item and the
// engine's status when an item is refused (a key longer than 9 characters or not printable,
// an item longer than 255 bytes, data that do not fit).
std::string BuildTxtData(const std::vector<std::string>& items);

}  // namespace dovex
