#pragma once
// Start and stop of the library as a whole: what runs when the shared object is loaded and
// unloaded (or the process ends), beyond one facade's life.
namespace api {

// Called at the end of every successful Dovex_Initialize: the first call makes sure that
// process exit runs LibraryShutdown before the engine's objects are destroyed.
void LibraryInitialized();

// Dovex_Uninitialize, then stops and joins every process-wide thread the library started
// (host notifications, the event recorder) and drops trace records that could not be
// written. Idempotent.
void LibraryShutdown();

}  // namespace api
