#pragma once
// SIGINT, SIGTERM and SIGHUP as events: blocked in every thread and read from a signalfd by
// the command loop, so a signal ends the run the same way as the command "stop" (goodbyes
// first). SIGHUP is among them because a closed terminal sends it: without a goodbye peers
// would keep the entry for its TTL (75 minutes for the PTR record).
#include <csignal>

namespace dovex {

class StopSignals {
  public:
    // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread and every thread it starts later, so
    // construct it before the engine starts its threads. Ignores SIGPIPE: a closed output
    // makes writes fail instead of killing the process before its goodbyes.
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    int fd() const { return _fd; }
    // The signal that arrived (0 if none was pending); consumes it.
    int Take();

  private:
    sigset_t _set;
    sigset_t _previous;  // restored only if construction fails
    int _fd = -1;
};

}  // namespace dovex
