#pragma once
// Where the running program was loaded from.
#include <optional>
#include <string>

namespace platform {

// Full path of the executable of this process (/proc/self/exe), or nothing when it cannot
// be read.
std::optional<std::string> ModuleFileName();

}  // namespace platform
