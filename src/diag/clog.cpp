#include "diag/clog.h"

#include <atomic>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_set>
#include <mutex>
#include <new>
#include <thread>

#include "diag/utf8.h"
#include "platform/clock.h"
#include "platform/debug_output.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {

// Attempts of one write; with out-of-memory results the sleeps between them are
// 1, 2, 4, ... 128 ms (255 ms in all).
constexpr unsigned kWriteAttempts = 8;

std::atomic<EngineLog*> g_instance{nullptr};
// Set when the library's lifetime object ends: no new logger is made after that.
std::atomic<bool> g_closed{false};

// The texts of "%s" lines seen so far; they live as long as the logger that points at them.
struct KindTexts {
    std::mutex mutex;
    std::unordered_set<std::string> texts;
};

// A lasting pointer per distinct text of a "%s" line, the kind its lines are summarised by.
// Bounded: beyond kMaxKinds texts they share one kind.
const char* KindOfText(const char* text) {
    static constexpr const char* kOverflow = "%s";
    KindTexts* kinds = platform::ProcessObject<KindTexts>::Get();
    if (kinds == nullptr) return kOverflow;
    std::lock_guard<std::mutex> lock(kinds->mutex);
    if (const auto it = kinds->texts.find(text); it != kinds->texts.end()) return it->c_str();
    if (kinds->texts.size() >= TraceThrottle::kMaxKinds) return kOverflow;
    return kinds->texts.emplace(text).first->c_str();
}

// The summaries' clock: the engine's protocol time, which tests can drive.
int64_t NowUs() {
    static const boost::posix_time::ptime origin(boost::gregorian::date(1970, 1, 1));
    return (platform::SteadyNow() - origin).total_microseconds();
}

std::mutex g_sleepMutex;
std::function<void(uint32_t)> g_sleepForTesting;

void RetrySleep(uint32_t ms) {
    std::function<void(uint32_t)> sleep;
    {
        std::lock_guard<std::mutex> lock(g_sleepMutex);
        sleep = g_sleepForTesting;
    }
    if (sleep) {
        sleep(ms);
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

}  // namespace

EngineLog::CLog() : _threshold(kThreshold), _handle(platform::EventRegister(LogProviderMdns::kProviderGuid)) {
    if (_handle == 0) platform::OutputDebugString("[CRITICAL] CLog failed to initialize\n");
}

EngineLog::~CLog() {
    if (_handle != 0) platform::EventUnregister(_handle);
}

EngineLog* EngineLog::Instance() {
    EngineLog* log = g_instance.load(std::memory_order_acquire);
    if (log != nullptr || g_closed.load(std::memory_order_acquire)) return log;
    EngineLog* created = new (std::nothrow) EngineLog();
    if (created == nullptr) return nullptr;
    if (!g_instance.compare_exchange_strong(log, created, std::memory_order_acq_rel)) {
        delete created;  // another thread was first; `log` now holds its logger
        return log;
    }
    return created;
}

void EngineLog::DestroyInstance() { delete g_instance.exchange(nullptr, std::memory_order_acq_rel); }

bool EngineLog::IsEnabled(uint8_t level) const {
    return level <= _threshold && _handle != 0 && platform::EventProviderEnabled(_handle, level, 0);
}

void EngineLog::Log(uint8_t level, const char* format, ...) {
    if (!IsEnabled(level)) return;
    try {
        // A line written as "%s" has no format text of its own: its text is its kind, so
        // the lines of one such call site with different texts stay apart.
        const bool textIsKind = std::strcmp(format, "%s") == 0;
        if (level < kUnsummarisedLevel && !textIsKind && !Admit(level, format)) return;
        char text[kMaxTextLength + 1];
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
        if (n < 0) {
            text[0] = '\0';
        } else if (static_cast<size_t>(n) > kMaxTextLength) {
            text[diag::Utf8PrefixLength(text, static_cast<size_t>(n), kMaxTextLength)] = '\0';
        }
        if (level < kUnsummarisedLevel && textIsKind && !Admit(level, KindOfText(text))) return;
        WriteMessage(level, text);
    } catch (...) {
        platform::OutputDebugString("[CRITICAL] liblog encountered an exception\n");
    }
}

bool EngineLog::Admit(uint8_t level, const char* format) {
    std::vector<TraceThrottle::Summary> due;
    bool write = true;
    {
        std::lock_guard<std::mutex> lock(_throttleMutex);
        write = _throttle.Admit(format, level, NowUs(), due);
    }
    WriteSummaries(due);
    return write;
}

void EngineLog::FlushSummaries() {
    std::vector<TraceThrottle::Summary> due;
    {
        std::lock_guard<std::mutex> lock(_throttleMutex);
        if (!_throttle.HasPending()) return;
        _throttle.Flush(NowUs(), false, due);
    }
    WriteSummaries(due);
}

void EngineLog::WriteSummaries(const std::vector<TraceThrottle::Summary>& due) {
    for (const auto& s : due) {
        if (!IsEnabled(s.level)) continue;
        char text[kMaxTextLength + 1];
        const int n = std::snprintf(text, sizeof text, "(%u more lines like \"%s\" in %lld ms)", s.suppressed, s.format,
                                    static_cast<long long>(s.windowUs / 1000));
        if (n < 0) continue;
        if (static_cast<size_t>(n) > kMaxTextLength)
            text[diag::Utf8PrefixLength(text, static_cast<size_t>(n), kMaxTextLength)] = '\0';
        WriteMessage(s.level, text);
    }
}

void EngineLog::WriteMessage(uint8_t level, const char* text) {
    if (_handle == 0) return;
    for (unsigned attempt = 0; attempt < kWriteAttempts; ++attempt) {
        const uint32_t result = platform::EventWriteString(_handle, level, 0, text);
        if (result == 0 || !platform::EventProviderEnabled(_handle, level, 0)) return;
        // Formatted into a fixed buffer: this path runs when memory is short.
        char note[128];
        if (result == platform::kEventErrorNoMemory) {
            const uint32_t delay = 1u << attempt;
            std::snprintf(note, sizeof note,
                          "Error calling EventWriteString for enabled message.  result=%u Sleeping %ums.\n", result,
                          delay);
            platform::OutputDebugString(note);
            RetrySleep(delay);
        } else {
            std::snprintf(note, sizeof note, "Error calling EventWriteString for enabled message.  result=%u\n",
                          result);
            platform::OutputDebugString(note);
        }
    }
    platform::OutputDebugString("Error calling EventWriteString. could not succeed with retries.\n");
}

CLogLifetime<EngineLog>::CLogLifetime() {
    // Made before this object, so the texts end after it has freed the logger that points
    // at them.
    platform::ProcessObject<KindTexts>::Get();
    TMDNS_LOG(5, "%s", "Creating CLogLifetime __cdecl CLogLifetime<class CLog<struct LogProviderMdns> >::CLogLifetime(void)");
}

CLogLifetime<EngineLog>::~CLogLifetime() {
    TMDNS_LOG(5, "%s",
              "Destroying CLogLifetime __cdecl CLogLifetime<class CLog<struct LogProviderMdns> >::~CLogLifetime(void)");
    EngineLog::DestroyInstance();
}

TraceScope::TraceScope(uint8_t level, const char* signature) : _level(level), _signature(signature) {
    TMDNS_LOG(_level, ">>> %s", _signature);
}

TraceScope::~TraceScope() { TMDNS_LOG(_level, "<<< %s", _signature); }

void SetTraceRetrySleepForTesting(std::function<void(uint32_t)> sleep) {
    std::lock_guard<std::mutex> lock(g_sleepMutex);
    g_sleepForTesting = std::move(sleep);
}

// The library's lifetime object: creates the logger while the library is loaded, before
// any engine thread exists, and frees it with the module's static objects (dlclose of the
// shared library, or exit); engine lines written after that are dropped, so no logger is
// made again that nothing would free.
struct LibraryLogLifetime {
    ~LibraryLogLifetime() { g_closed.store(true, std::memory_order_release); }  // before the member ends
    CLogLifetime<EngineLog> lifetime;
} g_clogLifetime;

}  // namespace tmdns
