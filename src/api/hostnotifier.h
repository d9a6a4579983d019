#pragma once
// Calls the host's callbacks on a thread of the library's own. A facade's callbacks live in
// a shared HostCallbacks block, so a notification still queued when the facade goes away
// finds a closed block instead of a freed facade. One process-wide thread delivers all
// notifications (in place of a thread per event); events that arrive while a delivery for
// the same block is still waiting to start are covered by that delivery, so the queue holds
// at most one delivery per block however many events arrive.
#include <list>
#include <memory>

#include "MDNSDovex_Api.h"
#include "platform/mutex.h"

namespace api {

class HostCallbacks {
public:
    // False for a null function; a function registered already keeps its first context.
    void Register(const DovexCallbackRegistration& registration) EXCLUDES(_lock);
    void Deregister(DovexCallback callback) EXCLUDES(_lock);
    // After Close no callback of this block is called again (one that runs finishes).
    void Close() EXCLUDES(_lock);

    // Copies the list under the lock and calls each function with no lock held.
    void CallAll() EXCLUDES(_lock);

private:
    friend void Notify(const std::shared_ptr<HostCallbacks>& callbacks);
    friend void DeliverOne(const std::shared_ptr<HostCallbacks>& callbacks);

    // Taken after the service tables' lock (events are raised under it), before the
    // notifier's queue lock; never held while a host callback runs.
    platform::Mutex _lock;
    std::list<DovexCallbackRegistration> _callbacks GUARDED_BY(_lock);
    bool _open GUARDED_BY(_lock) = true;
    bool _deliveryPending GUARDED_BY(_lock) = false;  // a delivery is queued and has not started
};

// Queues one delivery of the block's callbacks unless one is already waiting to start.
// Never blocks on a host callback.
void Notify(const std::shared_ptr<HostCallbacks>& callbacks);

// Makes the process-wide delivery worker now (see api/library.h).
void PrepareHostNotifier();

// Stops and joins the delivery thread (library unload); queued deliveries are run first.
void StopHostNotifier();

}  // namespace api
