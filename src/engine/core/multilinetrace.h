#pragma once
// Writes a text of several lines to the engine trace: each line (cut at every line feed) as
// one trace line, then one empty line, all at the given level.
#include <cstdint>
#include <string_view>

namespace tmdns {

void TraceMultiLine(uint8_t level, std::string_view text);

}  // namespace tmdns
