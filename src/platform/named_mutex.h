#pragma once
// System-wide named mutex over a POSIX named semaphore of initial count 1, shared by every
// process of the same user that opens the same name.
//
// Unlike a Windows mutex, a semaphore is not released when its holder dies: a process
// killed while holding one leaves it taken, and every later wait runs into its timeout.
// Callers therefore always wait with a timeout and carry on without the lock.
#include <semaphore.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

class NamedMutex {
public:
    // Opens the semaphore of this name, creating it (mode 0600) when it does not exist.
    // On failure the object is not open: Wait returns false at once.
    explicit NamedMutex(std::string_view name);
    ~NamedMutex();
    NamedMutex(const NamedMutex&) = delete;
    NamedMutex& operator=(const NamedMutex&) = delete;

    bool IsOpen() const { return _sem != SEM_FAILED; }

    // Waits at most timeoutMs for the mutex; true when it was obtained.
    bool Wait(uint32_t timeoutMs);

    // Releases a mutex obtained by Wait. Must not be called otherwise.
    void Release();

    // The POSIX semaphore name for a mutex name: "/" followed by the name, with '/' (not
    // allowed inside a POSIX name) replaced by '_', cut to the 251 characters the system
    // accepts. "GetUniqueMessageIDMutex" becomes "/GetUniqueMessageIDMutex".
    static std::string PosixName(std::string_view name);

private:
    sem_t* _sem;
};

// Waits for a named mutex on construction and releases it on destruction only when the
// wait obtained it.
class NamedMutexLock {
public:
    NamedMutexLock(NamedMutex& mutex, uint32_t timeoutMs) : _mutex(mutex), _owned(mutex.Wait(timeoutMs)) {}
    ~NamedMutexLock() {
        if (_owned) _mutex.Release();
    }
    NamedMutexLock(const NamedMutexLock&) = delete;
    NamedMutexLock& operator=(const NamedMutexLock&) = delete;

    bool Owned() const { return _owned; }

private:
    NamedMutex& _mutex;
    bool _owned;
};

}  // namespace platform
