#pragma once
// Hex dump of raw bytes for traces: 16 bytes a line, offset, hex groups and characters.
#include <cstddef>
#include <cstdint>
#include <string>

namespace tmdns {

std::string HexDump(const uint8_t* buffer, size_t length);

}  // namespace tmdns
