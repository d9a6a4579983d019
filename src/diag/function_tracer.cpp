#include "diag/function_tracer.h"

#include <atomic>

#include "diag/utf8.h"
#include "platform/clock.h"
#include "platform/named_mutex.h"
#include "platform/process_object.h"
#include "platform/thread_id.h"

namespace diag {

namespace {
constexpr uint32_t kMutexWaitMs = 1000;
constexpr uint32_t kExitBit = 0x80000000u;

std::atomic<uint32_t> g_messageIdCounter{0};

struct MessageIdMutex : platform::NamedMutex {
    MessageIdMutex() : NamedMutex("GetUniqueMessageIDMutex") {}
};

uint32_t NextMessageId() { return (g_messageIdCounter.fetch_add(1, std::memory_order_relaxed) + 1) & ~kExitBit; }
}  // namespace

uint32_t GetUniqueMessageID() {
    // Opened once and closed with the module's static objects; ids taken after that are
    // still unique within the process (the counter is atomic).
    platform::NamedMutex* mutex = platform::ProcessObject<MessageIdMutex>::Get();
    if (mutex == nullptr) return NextMessageId();
    platform::NamedMutexLock lock(*mutex, kMutexWaitMs);
    return NextMessageId();
}

FunctionTraceScope::FunctionTraceScope(const char* sourceFile, const char* function, uint32_t line) noexcept {
    _record.messageId = GetUniqueMessageID();
    try {
        _record.time = platform::UtcNow();
    } catch (...) {
        // No clock reading: the record keeps an empty time and is written with 0:0:0.
    }
    CopyUtf8Cut(_record.sourceFile, sizeof _record.sourceFile, sourceFile != nullptr ? sourceFile : "");
    CopyUtf8Cut(_record.function, sizeof _record.function, function != nullptr ? function : "");
    _record.line = line;
    _record.thread = platform::CurrentThreadId();
    CopyUtf8Cut(_record.text, sizeof _record.text, "Entering Function");
    QueueTraceRecord(_record);
}

FunctionTraceScope::~FunctionTraceScope() {
    try {
        _record.time = platform::UtcNow();
    } catch (...) {
        _record.time = boost::posix_time::ptime();
    }
    CopyUtf8Cut(_record.text, sizeof _record.text, "Exiting Function");
    _record.messageId |= kExitBit;
    QueueTraceRecord(_record);
}

}  // namespace diag
