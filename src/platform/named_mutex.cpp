#include "platform/named_mutex.h"

#include <fcntl.h>
#include <time.h>

#include <cerrno>

namespace platform {

namespace {
// NAME_MAX (255) minus the "sem." prefix glibc puts before the name in /dev/shm.
constexpr size_t kMaxPosixNameLength = 251;
}  // namespace

std::string NamedMutex::PosixName(std::string_view name) {
    std::string result = "/";
    for (char c : name) {
        if (result.size() >= kMaxPosixNameLength) break;
        result.push_back(c == '/' ? '_' : c);
    }
    return result;
}

NamedMutex::NamedMutex(std::string_view name) {
    _sem = ::sem_open(PosixName(name).c_str(), O_CREAT, 0600, 1);
}

NamedMutex::~NamedMutex() {
    if (_sem != SEM_FAILED) ::sem_close(_sem);
}

bool NamedMutex::Wait(uint32_t timeoutMs) {
    if (_sem == SEM_FAILED) return false;
    // The deadline is taken on the monotonic clock so that a change of the wall clock
    // neither shortens nor stretches the wait.
    timespec deadline{};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(timeoutMs / 1000);
    deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    for (;;) {
        if (::sem_clockwait(_sem, CLOCK_MONOTONIC, &deadline) == 0) return true;
        if (errno != EINTR) return false;  // ETIMEDOUT, or the semaphore is unusable
    }
}

void NamedMutex::Release() {
    if (_sem != SEM_FAILED) ::sem_post(_sem);
}

}  // namespace platform
