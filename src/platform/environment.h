#pragma once
// Reading the process environment.
#include <optional>
#include <string>

namespace platform {

// The value of an environment variable, or nothing when it is not set. In a set-user-id or
// otherwise privileged process nothing is returned (secure_getenv), so that an inherited
// variable cannot steer where the library creates files.
std::optional<std::string> GetEnvironmentVariable(const char* name);

}  // namespace platform
