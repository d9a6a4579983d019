#pragma once
// A small event for "the thread is ready" (and "the thread has ended") hand-overs: a mutex,
// a condition variable, a signalled flag and an auto-reset flag. Set wakes one waiter when
// the event resets itself, else all; Wait blocks until signalled and, with auto reset,
// consumes the signal.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace tmdns {

class startevent {
public:
    explicit startevent(bool autoReset = false) : _autoReset(autoReset) {}
    startevent(const startevent&) = delete;
    startevent& operator=(const startevent&) = delete;

    void Set();
    void Reset();
    // Waits without time limit.
    void Wait();
    // Waits at most `limit`; true when the event was signalled.
    bool WaitFor(std::chrono::milliseconds limit);
    bool IsSet() const;

private:
    mutable std::mutex _mutex;  // guards _signalled
    std::condition_variable _condition;
    bool _signalled = false;
    const bool _autoReset;
};

}  // namespace tmdns
