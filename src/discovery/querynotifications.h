#pragma once
// The process-wide queue of engine query notifications: the query callback (on the engine's
// event thread) copies each notification into the queue; one thread drains it into the
// service tables that are current (SetQueryTarget). The thread starts with the first
// notification and is stopped and joined by StopQueryNotifications (library unload).
#include <cstdint>
#include <string>
#include <vector>

#include "engine/api/tmdns.h"

namespace discovery {

struct QueryNotification {
    uint64_t handle = 0;
    TMDNS_Status status = TMDNS_Success;
    NotificationState state = Added;
    uint32_t interfaceIndex = 0;
    std::string name;  // at most 255 characters
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> data;
    uint64_t resolverId = 0;  // the context
};

// What receives the notifications; its Handle runs on the queue's thread.
class QueryNotificationTarget {
public:
    virtual void HandleQueryNotification(const QueryNotification& notification) = 0;

protected:
    ~QueryNotificationTarget() = default;
};

// Most notifications kept waiting; beyond it new ones are dropped (and logged once).
inline constexpr size_t kMaxQueuedQueryNotifications = 100000;

// The TmdnsQueryCallback of every resolver query; the context is the resolver id.
void QueryNotificationCallback(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl,
                               uint16_t dataLength, const void* data, void* context);

// Sets (or, with null, clears) the target. Returns only when no notification is being
// handled by the previous target, so a target can be destroyed after clearing it.
// Notifications without a target are dropped.
void SetQueryTarget(QueryNotificationTarget* target);

// Makes the process-wide queue now (see api/library.h for why the moment matters).
void PrepareQueryNotifications();

// Stops and joins the thread; what is queued is dropped. A later notification starts it again.
void StopQueryNotifications();

}  // namespace discovery
