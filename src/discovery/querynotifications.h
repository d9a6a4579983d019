#pragma once
// Engine query notifications on their way into the service tables. The query callback runs
// on the engine's event thread; it copies the notification and hands it to the current
// target (the tables, SetQueryTarget), which queues it for its worker, behind the browse
// notifications that came before it. The callback never waits for the tables.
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

// What receives the notifications. Post is called on the engine's event thread: it must
// only queue the notification, never wait.
class QueryNotificationTarget {
public:
    virtual void PostQueryNotification(QueryNotification notification) = 0;

protected:
    ~QueryNotificationTarget() = default;
};

// The TmdnsQueryCallback of every resolver query; the context is the resolver id. A
// notification with a failure status, or a name too long to copy, is dropped (and logged).
void QueryNotificationCallback(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl,
                               uint16_t dataLength, const void* data, void* context);

// Makes `target` the target. Notifications without a target are dropped.
void SetQueryTarget(QueryNotificationTarget* target);
// Clears the target if it is still `target` (a newer one stays). Returns only when no
// notification is being handed to it, so it can be destroyed afterwards.
void ClearQueryTarget(QueryNotificationTarget* target);

}  // namespace discovery
