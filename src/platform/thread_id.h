#pragma once
// Identity of the calling thread.
#include <cstdint>

namespace platform {

// The kernel's id of the calling thread (gettid), as shown by /proc and debuggers.
uint32_t CurrentThreadId();

}  // namespace platform
