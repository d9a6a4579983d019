#include "discovery/querynotifications.h"

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "diag/logger.h"

namespace discovery {

namespace {

constexpr size_t kMaxRecordName = 255;

// Destroyed with the library's static objects, after the library's shutdown has stopped
// the thread (PrepareQueryNotifications makes it early enough for that order).
struct Queue {
    std::mutex lock;  // guards everything below but `target`
    std::condition_variable changed;
    std::deque<QueryNotification> items;
    std::thread thread;
    bool stopping = false;
    bool overflowLogged = false;

    // Held while a notification is handed to the target; taken before the target's own lock.
    std::mutex dispatch;
    QueryNotificationTarget* target = nullptr;  // guarded by `dispatch`
};

Queue& TheQueue() {
    static Queue queue;
    return queue;
}

void Drain() {
    Queue& q = TheQueue();
    std::unique_lock<std::mutex> hold(q.lock);
    for (;;) {
        q.changed.wait(hold, [&] { return q.stopping || !q.items.empty(); });
        if (q.stopping) return;
        QueryNotification n = std::move(q.items.front());
        q.items.pop_front();
        hold.unlock();
        try {
            std::lock_guard<std::mutex> dispatching(q.dispatch);
            if (n.status == TMDNS_Success && q.target != nullptr) q.target->HandleQueryNotification(n);
        } catch (const std::exception& e) {
            diag::CLogger::Instance().Log("ERROR 01: BonjourServiceResolver queryrecord_reply -- EXCEPTION -- %s",
                                          e.what());
        } catch (...) {
            diag::CLogger::Instance().Log("ERROR 01: BonjourServiceResolver queryrecord_reply -- EXCEPTION -- %s",
                                          "unknown");
        }
        hold.lock();
    }
}

}  // namespace

void QueryNotificationCallback(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl,
                               uint16_t dataLength, const void* data, void* context) {
    try {
        const size_t nameLength = fullName ? std::strlen(fullName) : 0;
        if (nameLength > kMaxRecordName) return;  // cannot be queued
        QueryNotification n;
        n.handle = handle;
        n.status = status;
        n.state = state;
        n.interfaceIndex = interfaceIndex;
        n.name.assign(fullName ? fullName : "", nameLength);
        n.rrtype = rrtype;
        n.rrclass = rrclass;
        n.ttl = ttl;
        if (dataLength != 0 && data != nullptr) {
            const auto* bytes = static_cast<const uint8_t*>(data);
            n.data.assign(bytes, bytes + dataLength);
        }
        n.resolverId = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(context));

        Queue& q = TheQueue();
        std::lock_guard<std::mutex> hold(q.lock);
        if (q.items.size() >= kMaxQueuedQueryNotifications) {
            if (!q.overflowLogged)
                diag::CLogger::Instance().Log("query notifications: queue full, dropping notifications");
            q.overflowLogged = true;
            return;
        }
        q.overflowLogged = false;
        q.items.push_back(std::move(n));
        if (!q.thread.joinable()) {
            q.stopping = false;
            q.thread = std::thread(&Drain);
        }
        q.changed.notify_one();
    } catch (...) {
        // Out of memory: the notification is lost; the engine's thread must not see it.
    }
}

void PrepareQueryNotifications() { TheQueue(); }

void SetQueryTarget(QueryNotificationTarget* target) {
    Queue& q = TheQueue();
    std::lock_guard<std::mutex> dispatching(q.dispatch);
    q.target = target;
}

void StopQueryNotifications() {
    Queue& q = TheQueue();
    std::thread thread;
    {
        std::lock_guard<std::mutex> hold(q.lock);
        q.stopping = true;
        q.items.clear();
        thread = std::move(q.thread);
        q.changed.notify_all();
    }
    if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) thread.join();
    else if (thread.joinable()) thread.detach();
    std::lock_guard<std::mutex> hold(q.lock);
    q.stopping = false;
}

}  // namespace discovery
