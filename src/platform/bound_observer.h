#pragma once
// Tells the program that loaded the library that one of the library's bounds was reached
// (a table full, entries displaced), so that a tool can warn its user. A program opts in by
// defining, with C linkage and in its dynamic symbol table (for example with the linker
// option --export-dynamic-symbol=TmdnsBoundReached),
//
//     extern "C" void TmdnsBoundReached(const char* text);
//
// which is looked up by name in the process (dlsym with RTLD_DEFAULT), so it is found also by
// a library that was loaded with dlopen and exports nothing but its own functions. A program
// without it is told nothing. The function is called on a thread of the library that may
// hold the library's locks: it must only take note of the text and return, and never throw.
namespace platform {

inline constexpr const char* kBoundObserverSymbol = "TmdnsBoundReached";

// Calls the program's observer, if it has one, with the text. Never throws.
void NotifyBoundReached(const char* text) noexcept;

}  // namespace platform
