#pragma once
// Engine trace logger: one process-wide instance that writes leveled lines to the
// engine's trace provider. Levels: 1 critical, 2 error, 3 warning, 4 information, 5 verbose.
#include <cstdint>

namespace tmdns {

template <typename Provider>
class CLog;

struct LogProviderMdns;

template <>
class CLog<LogProviderMdns> {
public:
    // The process-wide logger, created on first use; null only when it cannot be allocated.
    static CLog* Instance();

    // True when a consumer listens at this level: callers test it before formatting.
    bool IsEnabled(uint8_t level) const;

    // printf-style; the formatted text is cut to 1023 characters.
    void Log(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));
};

using EngineLog = CLog<LogProviderMdns>;

}  // namespace tmdns

// Writes one engine trace line; the arguments are evaluated and formatted only when
// somebody listens at that level.
#define TMDNS_LOG(level, ...)                                                       \
    do {                                                                            \
        if (auto* tmdns_log_ = ::tmdns::EngineLog::Instance();                      \
            tmdns_log_ != nullptr && tmdns_log_->IsEnabled(level)) {                \
            tmdns_log_->Log((level), __VA_ARGS__);                                  \
        }                                                                           \
    } while (0)
