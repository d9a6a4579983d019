#pragma once
// Diagnostic logger of the upper layer: printf-style lines to the debugger output
// (platform/debug_output.h), each prefixed with the process name and the thread id.
#include <cstddef>

namespace diag {

class CLogger {
public:
    // Size of the line buffer; the prefix and the message together are cut to 2047 bytes
    // (never inside a UTF-8 character).
    static constexpr size_t kBufferSize = 2048;
    // Longest process name kept.
    static constexpr size_t kMaxProcessName = 260;

    // The process-wide logger. It holds no state of its own and may be used until the very
    // end of the process: its state ends with the module's static objects (dlclose of the
    // shared library, or exit), and lines logged after that are dropped.
    static CLogger& Instance();

    // Sends "[<process>(TID=0x<8 hex digits>)]<message>" and then "\n" to the debugger
    // output. The message is dropped when the executable's path cannot be read. Never throws.
    void Log(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // Makes the logger's state now, so that an object that logs while it ends is destroyed
    // before that state (static objects end in the reverse order of their construction).
    static void Prepare();

private:
    constexpr CLogger() = default;
};

}  // namespace diag
