#include "session.h"

#include <chrono>

#include "platform/thread_name.h"

namespace dovex {

EngineSession::~EngineSession() { Close(); }

TMDNS_Status EngineSession::Open() {
    TMDNS_Status status = TmdnsInitialize();
    if (status != TMDNS_Success) return status;
    _initialized = true;
    _events = platform::StartNamedThread("dovex-cli-event", [this] { EventThread(); });
    return TMDNS_Success;
}

void EngineSession::EventThread() {
    // Callbacks that throw are contained by the engine's callback loop.
    TmdnsProcessEvents();
    std::lock_guard<std::mutex> hold(_lock);
    _finished = true;
    _changed.notify_all();
}

void EngineSession::Close() {
    if (_events.joinable()) {
        // TmdnsProcessEvents returns once its queue is empty and a cancel request is pending.
        // It clears the request when it begins, so a request made before the thread got there
        // is lost: repeat it until the thread has returned.
        std::unique_lock<std::mutex> hold(_lock);
        while (!_finished) {
            TmdnsCancelEvents();
            _changed.wait_for(hold, std::chrono::milliseconds(50));
        }
        hold.unlock();
        _events.join();
    }
    if (_initialized) {
        _initialized = false;
        TmdnsUninitialize();
    }
}

}  // namespace dovex
