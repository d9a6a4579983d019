// Load and unload of libMDNSDovex_Api.so (built into the shared object only). Unloading with
// dlclose runs the destructor before the library's static objects are destroyed; at process
// exit the handler registered by the first Dovex_Initialize does the same work earlier.
#include "api/library.h"
#include "diag/function_tracer.h"

namespace {

__attribute__((constructor)) void LibraryLoaded() { DIAG_TRACE_FUNCTION("MDNSDovex_Api", "DllMain"); }

__attribute__((destructor)) void LibraryUnloading() {
    DIAG_TRACE_FUNCTION("MDNSDovex_Api", "DllMain");
    api::LibraryShutdown();
}

}  // namespace
