#pragma once
// One report that a bound of the library was reached: a level-3 (warning) line of the engine
// trace, and the same text to the program that loaded the library, if it listens
// (platform/bound_observer.h; `dovex devices` shows it as a warning). Callers report each
// bound once, not at every entry it turns away.
namespace diag {

void ReportBoundReached(const char* text) noexcept;

}  // namespace diag
