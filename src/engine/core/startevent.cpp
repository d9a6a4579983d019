/*
 * The flag is read and written only under the mutex, and both waits test it as a predicate, so a
 * Set that comes before the wait is not lost and a spurious wakeup releases nobody.
 */
#include "engine/core/startevent.h"

namespace tmdns {

void startevent::Set() {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _signalled = true;
    }
    if (_autoReset) {
        _condition.notify_one();
    } else {
        _condition.notify_all();
    }
}

void startevent::Reset() {
    std::lock_guard<std::mutex> lock(_mutex);
    _signalled = false;
}

void startevent::Wait() {
    std::unique_lock<std::mutex> lock(_mutex);
    _condition.wait(lock, [this] { return _signalled; });
    if (_autoReset) _signalled = false;
}

bool startevent::WaitFor(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(_mutex);
    // A timeout returns before the reset below, so it consumes no signal.
    if (!_condition.wait_for(lock, limit, [this] { return _signalled; })) return false;
    if (_autoReset) _signalled = false;
    return true;
}

bool startevent::IsSet() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _signalled;
}

}  // namespace tmdns
