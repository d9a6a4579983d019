#include "discovery/querynotifications.h"

#include <cstring>

#include "diag/logger.h"
#include "engine/base/statusname.h"
#include "platform/mutex.h"

namespace discovery {

namespace {

constexpr size_t kMaxRecordName = 255;

// Held while a notification is handed to the target (which only queues it). Constant
// initialised and trivially destroyed, so it is usable from any thread until the process
// ends.
platform::Mutex g_targetLock;
QueryNotificationTarget* g_target GUARDED_BY(g_targetLock) = nullptr;

}  // namespace

void QueryNotificationCallback(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                               const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl,
                               uint16_t dataLength, const void* data, void* context) {
    try {
        const size_t nameLength = fullName ? std::strlen(fullName) : 0;
        if (status != TMDNS_Success || nameLength > kMaxRecordName) {
            diag::CLogger::Instance().Log("query notification dropped: %s, name of %zu characters, type %u",
                                          tmdns::StatusName(status).c_str(), nameLength, rrtype);
            return;
        }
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

        platform::MutexLock hold(g_targetLock);
        if (g_target != nullptr) g_target->PostQueryNotification(std::move(n));
    } catch (...) {
        // Out of memory: the notification is lost; the engine's thread must not see it.
    }
}

void SetQueryTarget(QueryNotificationTarget* target) {
    platform::MutexLock hold(g_targetLock);
    g_target = target;
}

void ClearQueryTarget(QueryNotificationTarget* target) {
    platform::MutexLock hold(g_targetLock);
    if (g_target == target) g_target = nullptr;
}

}  // namespace discovery
