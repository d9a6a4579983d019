#include "diag/logger.h"

#include <cstdarg>
#include <cstdio>

#include "diag/utf8.h"
#include "platform/debug_output.h"
#include "platform/module_path.h"
#include "platform/thread_id.h"

namespace diag {

CLogger& CLogger::Instance() {
    static CLogger* logger = new CLogger;
    return *logger;
}

void CLogger::Log(const char* format, ...) {
    try {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_processName.empty()) {
            const auto path = platform::ModuleFileName();
            if (!path) return;
            const size_t slash = path->rfind('/');
            const std::string name = slash == std::string::npos ? *path : path->substr(slash + 1);
            _processName = name.substr(0, Utf8PrefixLength(name.data(), name.size(), kMaxProcessName));
        }
        char buffer[kBufferSize];
        const int prefix = std::snprintf(buffer, sizeof buffer, "[%s(TID=0x%08x)]", _processName.c_str(),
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
