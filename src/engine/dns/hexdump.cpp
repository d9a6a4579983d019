/*
 * Formats bytes as text lines, each holding the offset, the hex column and the characters, with
 * the hex column padded to a fixed width so that the characters line up.
 */
#include "engine/dns/hexdump.h"

#include <cstdio>

namespace tmdns {

std::string HexDump(const uint8_t* buffer, size_t length) {
    constexpr size_t kBytesPerLine = 16;
    // Sixteen bytes at three characters make 48, and the group spaces add 1 + 2 + 1 + 2, which is
    // 54.
    constexpr size_t kHexWidth = 54;
    std::string text;
    if (buffer == nullptr) length = 0;
    text.reserve((length / kBytesPerLine + 1) * (8 + kHexWidth + kBytesPerLine) + 1);
    char part[32];
    for (size_t line = 0; line < length; line += kBytesPerLine) {
        std::snprintf(part, sizeof part, "\n%5zu:  ", line);
        text.append(part);
        const size_t end = line + kBytesPerLine < length ? line + kBytesPerLine : length;
        const size_t hexStart = text.size();
        for (size_t i = line; i < end; ++i) {
            std::snprintf(part, sizeof part, "%02x ", unsigned{buffer[i]});
            text.append(part);
            // One extra space after every 4th byte, two after every 8th.
            if ((i + 1) % 8 == 0) {
                text.append("  ");
            } else if ((i + 1) % 4 == 0) {
                text.append(" ");
            }
        }
        // Fills up a short last line: 5 bytes take 15 characters and one group space, so 38 spaces
        // follow.
        text.append(kHexWidth - (text.size() - hexStart), ' ');
        for (size_t i = line; i < end; ++i) text.push_back(buffer[i] < 32 ? '.' : static_cast<char>(buffer[i]));
    }
    text.push_back('\n');
    return text;
}

}  // namespace tmdns
