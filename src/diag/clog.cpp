#include "diag/clog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

// Provisional sink: lines go to stderr when TMDNS_TRACE names a level. Replaced by the
// event-trace provider.
namespace tmdns {

namespace {
int ThresholdFromEnvironment() {
    const char* v = std::getenv("TMDNS_TRACE");
    return v ? std::atoi(v) : 0;
}
}  // namespace

EngineLog* EngineLog::Instance() {
    static EngineLog instance;
    return &instance;
}

bool EngineLog::IsEnabled(uint8_t level) const {
    static const int threshold = ThresholdFromEnvironment();
    return level <= 5 && level <= threshold;
}

void EngineLog::Log(uint8_t level, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::fprintf(stderr, "[%u] %s\n", level, text);
}

}  // namespace tmdns
