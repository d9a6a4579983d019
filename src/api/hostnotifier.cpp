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
    static discovery::SerialWorker worker;
    return worker;
}
}  // namespace

void HostCallbacks::Register(const DovexCallbackRegistration& registration) {
    std::lock_guard<std::mutex> hold(_lock);
    auto same = std::find_if(_callbacks.begin(), _callbacks.end(),
                             [&](const DovexCallbackRegistration& r) { return r.callback == registration.callback; });
    if (same == _callbacks.end()) _callbacks.push_back(registration);
}

void HostCallbacks::Deregister(DovexCallback callback) {
    std::lock_guard<std::mutex> hold(_lock);
    auto same = std::find_if(_callbacks.begin(), _callbacks.end(),
                             [&](const DovexCallbackRegistration& r) { return r.callback == callback; });
    if (same != _callbacks.end()) _callbacks.erase(same);
}

void HostCallbacks::Close() {
    std::lock_guard<std::mutex> hold(_lock);
    _open = false;
    _callbacks.clear();
}

void HostCallbacks::CallAll() {
    DIAG_TRACE_FUNCTION("ServiceApi", "ServiceApi::EventReceived");
    diag::CLogger& log = diag::CLogger::Instance();
    std::vector<DovexCallbackRegistration> copy;
    {
        std::lock_guard<std::mutex> hold(_lock);
        if (!_open) return;  // the facade and its device list are gone
        log.Log("Entering ServiceApi::EventReceived");
        copy.assign(_callbacks.begin(), _callbacks.end());
    }
    log.Log("Exiting ServiceApi::EventReceived");
    for (const DovexCallbackRegistration& r : copy)
        if (r.callback != nullptr) r.callback(DOVEX_EVENT_DEVICES_CHANGED, r.context);
}

void DeliverOne(const std::shared_ptr<HostCallbacks>& callbacks) {
    DIAG_TRACE_FUNCTION("ServiceApi", "OutsideTheBoxCallbackThread");
    {
        std::lock_guard<std::mutex> hold(callbacks->_lock);
        callbacks->_deliveryPending = false;  // events from now on need a delivery of their own
    }
    callbacks->CallAll();
}

void Notify(const std::shared_ptr<HostCallbacks>& callbacks) {
    {
        std::lock_guard<std::mutex> hold(callbacks->_lock);
        if (!callbacks->_open || callbacks->_deliveryPending) return;
        callbacks->_deliveryPending = true;
    }
    if (!Worker().Post([callbacks] { DeliverOne(callbacks); })) {
        std::lock_guard<std::mutex> hold(callbacks->_lock);
        callbacks->_deliveryPending = false;
    }
}

void PrepareHostNotifier() { Worker(); }

void StopHostNotifier() {
    Worker().Stop();
    Worker().Resume();
}

}  // namespace api
