#include "platform/thread_id.h"

#include <unistd.h>

namespace platform {

uint32_t CurrentThreadId() {
    // The id never changes for a thread; one system call per thread is enough.
    thread_local const uint32_t id = static_cast<uint32_t>(::gettid());
    return id;
}

}  // namespace platform
