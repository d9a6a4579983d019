#include "api/library.h"

#include <atomic>
#include <cstdlib>

#include "MDNSDovex_Api.h"
#include "api/hostnotifier.h"
#include "diag/event_recorder.h"
#include "discovery/querynotifications.h"

namespace api {

namespace {
std::atomic<bool> g_exitHandlerRegistered{false};

void ShutdownAtExit() { LibraryShutdown(); }
}  // namespace

void LibraryInitialized() {
    // Exit handlers run in reverse order of registration, and the engine's objects were all
    // made by now: registered after them, the shutdown runs before they are destroyed.
    // The process-wide objects that the shutdown uses are made before it is registered, so
    // they are destroyed after it runs.
    if (g_exitHandlerRegistered.exchange(true)) return;
    PrepareHostNotifier();
    discovery::PrepareQueryNotifications();
    std::atexit(&ShutdownAtExit);
}

void LibraryShutdown() {
    Dovex_Uninitialize();
    StopHostNotifier();
    discovery::StopQueryNotifications();
    diag::StopEventRecorder();
    // Without a log file (no TEMP) the records would stay queued in memory the library leaves.
    diag::DiscardQueuedTraceRecords();
}

}  // namespace api
