#include "signals.h"

#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

namespace dovex {

StopSignals::StopSignals() {
    sigemptyset(&_set);
    sigaddset(&_set, SIGINT);
    sigaddset(&_set, SIGTERM);
    sigaddset(&_set, SIGHUP);
    if (pthread_sigmask(SIG_BLOCK, &_set, &_previous) != 0)
        throw std::runtime_error("cannot block SIGINT/SIGTERM/SIGHUP");
    std::signal(SIGPIPE, SIG_IGN);
    _fd = signalfd(-1, &_set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (_fd < 0) {
        int error = errno;
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
        throw std::runtime_error(std::string("signalfd: ") + std::strerror(error));
    }
}

StopSignals::~StopSignals() {
    // The mask stays as it is: the run is over and the process is about to exit, and a
    // second stop signal still pending must not kill it (exit status 128+n) now.
    if (_fd >= 0) close(_fd);
}

int StopSignals::Take() {
    signalfd_siginfo info{};
    ssize_t n = read(_fd, &info, sizeof info);
    return n == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

}  // namespace dovex
