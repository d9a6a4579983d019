#include "engine/core/multilinetrace.h"

#include <string>

#include "diag/clog.h"

namespace tmdns {

void TraceMultiLine(uint8_t level, std::string_view text) {
    auto* log = EngineLog::Instance();
    if (log == nullptr || !log->IsEnabled(level)) return;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string line(text.substr(start, end - start));
        log->Log(level, "%s", line.c_str());
        start = end + 1;
    }
    log->Log(level, "%s", "");
}

}  // namespace tmdns
