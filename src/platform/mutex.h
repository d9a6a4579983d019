#pragma once
// The locks of the upper layer (the stand-ins for critical sections): a std::mutex and a
// std::recursive_mutex that the thread-safety analysis knows (thread_annotations.h), and
// their scoped holders. Under libstdc++ std::mutex and std::lock_guard carry no capability
// attributes, so data guarded by them cannot be checked; guarded by these, it is. Mutex is
// not recursive: a function that needs the lock already held is a …Locked function marked
// REQUIRES. RecursiveMutex is for the one lock whose recursion callers are promised; the
// analysis still refuses a function that takes it twice itself.
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "platform/thread_annotations.h"

namespace platform {

class MutexLock;

template <typename Native>
class CAPABILITY("mutex") BasicMutex {
public:
    BasicMutex() = default;
    BasicMutex(const BasicMutex&) = delete;
    BasicMutex& operator=(const BasicMutex&) = delete;

    void lock() ACQUIRE() { _native.lock(); }
    void unlock() RELEASE() { _native.unlock(); }

private:
    friend class MutexLock;
    Native _native;
};

using Mutex = BasicMutex<std::mutex>;
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

class SCOPED_CAPABILITY RecursiveMutexLock {
public:
    explicit RecursiveMutexLock(RecursiveMutex& mutex) ACQUIRE(mutex) : _mutex(mutex) { _mutex.lock(); }
    ~RecursiveMutexLock() RELEASE() { _mutex.unlock(); }
    RecursiveMutexLock(const RecursiveMutexLock&) = delete;
    RecursiveMutexLock& operator=(const RecursiveMutexLock&) = delete;

private:
    RecursiveMutex& _mutex;
};

// Holds a Mutex from construction to destruction. Unlock and Lock release and take it again
// in between (the analysis follows them); the waits release it while they wait, as a
// condition variable does, and hold it again when they return.
class SCOPED_CAPABILITY MutexLock {
public:
    explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : _lock(mutex._native) {}
    ~MutexLock() RELEASE() {}
    MutexLock(const MutexLock&) = delete;
    MutexLock& operator=(const MutexLock&) = delete;

    void Unlock() RELEASE() { _lock.unlock(); }
    void Lock() ACQUIRE() { _lock.lock(); }

    // Waits for a notification (or a spurious wake-up): callers test their condition in a
    // loop, in their own function, where the analysis sees that the lock is held.
    void Wait(std::condition_variable& changed) { changed.wait(_lock); }
    // False when the time ran out.
    template <typename Rep, typename Period>
    bool WaitFor(std::condition_variable& changed, std::chrono::duration<Rep, Period> time) {
        return changed.wait_for(_lock, time) == std::cv_status::no_timeout;
    }
    template <typename Clock, typename Duration>
    bool WaitUntil(std::condition_variable& changed, std::chrono::time_point<Clock, Duration> deadline) {
        return changed.wait_until(_lock, deadline) == std::cv_status::no_timeout;
    }

private:
    std::unique_lock<std::mutex> _lock;
};

}  // namespace platform
