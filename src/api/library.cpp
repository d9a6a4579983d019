#include "api/library.h"

#include <cxxabi.h>

#include <atomic>

#include "MDNSDovex_Api.h"
#include "api/hostnotifier.h"
#include "diag/event_recorder.h"

// The shared object's own handle for exit handlers (the C++ ABI's, from crtbegin).
extern "C" void* __dso_handle __attribute__((visibility("hidden")));

namespace api {

namespace {
std::atomic<bool> g_exitHandlerRegistered{false};

void ShutdownAtExit(void*) { LibraryShutdown(); }
}  // namespace

void LibraryInitialized() {
    // Exit handlers run in reverse order of registration, and the engine's objects were all
    // made by now: registered after them, the shutdown runs before they are destroyed.
    // The process-wide objects that the shutdown uses are made before it is registered, so
    // they are destroyed after it runs.
    if (g_exitHandlerRegistered.exchange(true)) return;
    PrepareHostNotifier();
    // Registered for this shared object, so that it runs when the object is unloaded (or at
    // exit, whichever comes first) and never after the object is gone. (std::atexit means
    // the same with glibc, but an interposed atexit, ThreadSanitizer's, keeps it for exit.)
    abi::__cxa_atexit(&ShutdownAtExit, nullptr, &__dso_handle);
}

void LibraryShutdown() {
    Dovex_Uninitialize();
    StopHostNotifier();
    diag::StopEventRecorder();
    // Without a log file (no TEMP) the records would stay queued in memory the library leaves.
    diag::DiscardQueuedTraceRecords();
}

}  // namespace api
