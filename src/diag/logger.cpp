#include "diag/logger.h"

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

#include "diag/utf8.h"
#include "platform/debug_output.h"
#include "platform/module_path.h"
#include "platform/process_object.h"
#include "platform/thread_id.h"

namespace diag {

namespace {
struct LoggerState {
    std::mutex mutex;         // guards processName and keeps a line and its "\n" together
    std::string processName;  // empty until the first Log
};
}  // namespace

CLogger& CLogger::Instance() {
    // Trivially destructible and without data: usable during and after static destruction.
    static constinit CLogger logger;
    return logger;
}

void CLogger::Prepare() { platform::ProcessObject<LoggerState>::Get(); }

void CLogger::Log(const char* format, ...) {
    LoggerState* state = platform::ProcessObject<LoggerState>::Get();
    if (state == nullptr) return;
    std::string& processName = state->processName;
    try {
        std::lock_guard<std::mutex> lock(state->mutex);
        if (processName.empty()) {
            const auto path = platform::ModuleFileName();
            if (!path) return;
            const size_t slash = path->rfind('/');
            const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
            processName = name.substr(0, Utf8PrefixLength(name.data(), name.size(), kMaxProcessName));
        }
        char buffer[kBufferSize];
        const int prefix = std::snprintf(buffer, sizeof buffer, "[%s(TID=0x%08x)]", processName.c_str(),
                                         platform::CurrentThreadId());
        if (prefix < 0) return;
        const size_t used = static_cast<size_t>(prefix);  // < kBufferSize: the name is at most 260 bytes
        const size_t room = sizeof buffer - used;
        va_list args;
        va_start(args, format);
        const int n = std::vsnprintf(buffer + used, room, format, args);
        va_end(args);
        if (n < 0) {
            buffer[used] = '\0';
        } else if (static_cast<size_t>(n) >= room) {
            buffer[used + Utf8PrefixLength(buffer + used, static_cast<size_t>(n), room - 1)] = '\0';
        }
        platform::OutputDebugString(buffer);
        platform::OutputDebugString("\n");
    } catch (...) {
        platform::OutputDebugString("!!!*** Exception in CLogger::Log ***!!!\n");
    }
}

}  // namespace diag
