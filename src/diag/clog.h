#pragma once
// Engine trace logger: one process-wide instance that writes leveled lines to the
// engine's trace provider (platform/event_trace.h), registered under the provider GUID
// {DCB20614-DFA9-4565-9D72-A8CA23460EB7}. Levels: 1 critical, 2 error, 3 warning,
// 4 information, 5 verbose. Texts are narrow UTF-8 printf formats.
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "diag/tracethrottle.h"
#include "platform/event_trace.h"

namespace tmdns {

template <typename Provider>
class CLog;

template <typename Log>
class CLogLifetime;

struct LogProviderMdns {
    // {DCB20614-DFA9-4565-9D72-A8CA23460EB7}
    static constexpr platform::EventGuid kProviderGuid{
        0xDCB20614, 0xDFA9, 0x4565, {0x9D, 0x72, 0xA8, 0xCA, 0x23, 0x46, 0x0E, 0xB7}};
};

template <>
class CLog<LogProviderMdns> {
public:
    // Lines above this level are dropped without any other work.
    static constexpr uint8_t kThreshold = 5;
    // Longest text written, in bytes; longer texts are cut (never inside a UTF-8 character).
    static constexpr size_t kMaxTextLength = 1023;

    // The process-wide logger, created on first use; null when it cannot be allocated and
    // once the library's lifetime object (clog.cpp) has ended with the module's static
    // objects (dlclose or exit).
    static CLog* Instance();

    // True when a consumer listens at this level: callers test it before formatting.
    bool IsEnabled(uint8_t level) const;

    // printf-style; the formatted text is cut to 1023 characters. Formats nothing when no
    // consumer listens at this level. Lines of levels 1 to 4 are summarised per format
    // (TraceThrottle): a few per second are written, the rest counted. Never throws.
    void Log(uint8_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    // Writes the counts of summarised lines whose second is over (the receive loop calls it in
    // its housekeeping, so a count is written also when the lines stop coming).
    void FlushSummaries();

    // Lines of this level and above are never summarised.
    static constexpr uint8_t kUnsummarisedLevel = 5;

    CLog(const CLog&) = delete;
    CLog& operator=(const CLog&) = delete;

private:
    friend class CLogLifetime<CLog>;
    CLog();
    ~CLog();  // unregisters the provider
    // Unregisters and frees the process-wide logger; the next Instance() makes a new one
    // unless the library's lifetime object has ended.
    static void DestroyInstance();
    void WriteMessage(uint8_t level, const char* text);
    // Whether a line of this format is written now; writes the counts that are due first.
    bool Admit(uint8_t level, const char* format);
    void WriteSummaries(const std::vector<TraceThrottle::Summary>& due);

    uint8_t _threshold;
    platform::EventHandle _handle;  // 0 when registration failed
    std::mutex _throttleMutex;      // guards _throttle; never held while writing
    TraceThrottle _throttle;
};

using EngineLog = CLog<LogProviderMdns>;

// Created when the library is loaded (one static object in clog.cpp) and destroyed with the
// module's static objects (dlclose of the shared library, or exit); each writes its level-5
// line, the destructor also frees the logger.
template <>
class CLogLifetime<EngineLog> {
public:
    CLogLifetime();
    ~CLogLifetime();
    CLogLifetime(const CLogLifetime&) = delete;
    CLogLifetime& operator=(const CLogLifetime&) = delete;
};

// Writes ">>> signature" at `level` when constructed and "<<< signature" when the scope is
// left by any way. `signature` must outlive the scope (TMDNS_TRACE_SCOPE passes the
// compiler's static function signature text).
class TraceScope {
public:
    TraceScope(uint8_t level, const char* signature);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    uint8_t _level;
    const char* _signature;
};

// Tests only: replaces the sleep between write retries (milliseconds); an empty function
// restores the real sleep.
void SetTraceRetrySleepForTesting(std::function<void(uint32_t)> sleep);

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

// Entry and exit lines of the enclosing function at `level`, named by its signature.
#define TMDNS_TRACE_SCOPE(level) ::tmdns::TraceScope tmdns_trace_scope_((level), __PRETTY_FUNCTION__)
