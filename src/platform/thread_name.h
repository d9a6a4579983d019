#pragma once
// Names of the library's threads, as ps, top, gdb and /proc/PID/task/TID/comm show them.
// Every thread the library starts names itself first; docs/architecture.md lists the names.
// The kernel keeps 15 bytes of a name: longer ones are cut.
#include <string>
#include <thread>
#include <utility>

namespace platform {

inline constexpr size_t kMaxThreadName = 15;

// Names the calling thread (pthread_setname_np); a failure leaves the old name.
void NameCurrentThread(const std::string& name);
// The calling thread's name; empty when it cannot be read.
std::string CurrentThreadName();

// A std::thread that names itself, then runs `body`.
template <typename Body>
std::thread StartNamedThread(std::string name, Body&& body) {
    return std::thread([name = std::move(name), body = std::forward<Body>(body)]() mutable {
        NameCurrentThread(name);
        body();
    });
}

}  // namespace platform
