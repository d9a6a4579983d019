/*
 * Carries device-list changes from the threads that raise them to the host's callbacks on one
 * worker thread. A notification marks the block as pending and queues a delivery; the delivery
 * clears the mark, copies the callbacks under the lock and calls them unlocked. The queued task
 * shares ownership of the block, so the block outlives whoever closed it.
 */
#include "api/hostnotifier.h"

#include <algorithm>
#include <vector>

#include "diag/function_tracer.h"
#include "diag/logger.h"
#include "discovery/serialworker.h"

namespace api {

namespace {
// Destroyed with the library's static objects, after StopHostNotifier joined its thread.
discovery::SerialWorker& Worker() {
    static discovery::SerialWorker worker("dovex-notify");
    return worker;
}
}  // namespace

// Entries are compared by function alone, so registering a function again with another context
// changes nothing.
void HostCallbacks::Register(const DovexCallbackRegistration& registration) {
    platform::MutexLock hold(_lock);
    auto same = std::find_if(_callbacks.begin(), _callbacks.end(),
                             [&](const DovexCallbackRegistration& r) { return r.callback == registration.callback; });
    if (same == _callbacks.end()) _callbacks.push_back(registration);
}

void HostCallbacks::Deregister(DovexCallback callback) {
    platform::MutexLock hold(_lock);
    auto same = std::find_if(_callbacks.begin(), _callbacks.end(),
                             [&](const DovexCallbackRegistration& r) { return r.callback == callback; });
    if (same != _callbacks.end()) _callbacks.erase(same);
}

void HostCallbacks::Close() {
    platform::MutexLock hold(_lock);
    _open = false;
    _callbacks.clear();
}

void HostCallbacks::CallAll() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::EventReceived");
    diag::CLogger& log = diag::CLogger::Instance();
    std::vector<DovexCallbackRegistration> copy;
    {
        platform::MutexLock hold(_lock);
        if (!_open) return;  // the facade and its device list are gone
        log.Log("Entering ServiceApi::EventReceived");
        // Callbacks may take _lock again by registering or deregistering, which is why they run
        // from a copy. Such changes take effect with the next delivery.
        copy.assign(_callbacks.begin(), _callbacks.end());
    }
    log.Log("Exiting ServiceApi::EventReceived");
    for (const DovexCallbackRegistration& r : copy)
        if (r.callback != nullptr) r.callback(DOVEX_EVENT_DEVICES_CHANGED, r.context);
}

// The mark is cleared before the callbacks run. If it were cleared after them, an event raised
// during a callback would find it set and be lost.
void DeliverOne(const std::shared_ptr<HostCallbacks>& callbacks) {
    DIAG_TRACE_FUNCTION("ServiceApi", "OutsideTheBoxCallbackThread");
    {
        platform::MutexLock hold(callbacks->_lock);
        callbacks->_deliveryPending = false;  // events from now on need a delivery of their own
    }
    callbacks->CallAll();
}

void Notify(const std::shared_ptr<HostCallbacks>& callbacks) {
    {
        platform::MutexLock hold(callbacks->_lock);
        if (!callbacks->_open || callbacks->_deliveryPending) return;
        // Set before posting: otherwise the worker could finish the delivery first, and the mark
        // set afterwards would block all later notifications.
        callbacks->_deliveryPending = true;
    }
    const discovery::SerialWorker::Posted posted = Worker().Post([callbacks] { DeliverOne(callbacks); });
    if (posted != discovery::SerialWorker::Posted::Queued) {
        // Stopped (the library is being unloaded) or full: this change reaches nobody.
        if (posted == discovery::SerialWorker::Posted::Full)
            diag::CLogger::Instance().Log("host notifications: the queue is full, a change is not delivered");
        // With nothing queued, no delivery would clear the mark, so it is taken back here.
        platform::MutexLock hold(callbacks->_lock);
        callbacks->_deliveryPending = false;
    }
}

void PrepareHostNotifier() { Worker(); }

// Must not be called from a host callback, which runs on the very thread being joined.
void StopHostNotifier() {
    Worker().Stop();
    Worker().Resume();
}

}  // namespace api
