#pragma once
// Function tracer of the upper layer: a scope object records "Entering Function" when a
// function starts and "Exiting Function" when it is left by any way; the event recorder
// (diag/event_recorder.h) writes both to the log file.
#include <cstdint>

#include "diag/event_recorder.h"

namespace diag {

// A new id for a scope: the process-wide counter incremented under the system-wide named
// mutex "GetUniqueMessageIDMutex" (waited for at most 1000 ms; the id is made either
// way), low 31 bits.
uint32_t GetUniqueMessageID();

class FunctionTraceScope {
public:
    // sourceFile and function are cut to 255 bytes. Never throws.
    FunctionTraceScope(const char* sourceFile, const char* function, uint32_t line) noexcept;
    ~FunctionTraceScope();
    FunctionTraceScope(const FunctionTraceScope&) = delete;
    FunctionTraceScope& operator=(const FunctionTraceScope&) = delete;

private:
    TraceRecord _record;
};

}  // namespace diag

// Traces the enclosing function under a source name and a function name, with the line of
// the macro, for example DIAG_TRACE_FUNCTION("MDNSDovex_Api", "Dovex_Initialize").
#define DIAG_TRACE_FUNCTION(source, function) \
    ::diag::FunctionTraceScope diag_trace_scope_((source), (function), static_cast<uint32_t>(__LINE__))
