#pragma once
// The engine's shared vocabulary: status codes, notification states and callback types. At the
// bottom of the engine so that every layer (responder, queriers, core, entry points) can use
// them without reaching up to the entry points.
#include <cstdint>

// Outcome of an engine call. The numbering has gaps: 2, 13 and 14 are never produced.
enum TMDNS_Status : int {
    TMDNS_Success = 0,
    TMDNS_NoMemory = 1,
    TMDNS_UnknownHandle = 3,
    TMDNS_Failure = 4,
    TMDNS_NoCallback = 5,
    TMDNS_BadDomain = 6,
    TMDNS_BadInstanceName = 7,
    TMDNS_BadServiceType = 8,
    TMDNS_UnknownInterface = 9,
    TMDNS_NullArgument = 10,
    TMDNS_BadParameter = 11,
    TMDNS_AlreadyAdvertised = 12,
    TMDNS_UnknownRecordType = 15,
    TMDNS_UnsupportedRecordType = 16,
};

// Passed to every callback: the advertisement, instance or record appeared or went away.
enum NotificationState : int {
    Added = 1,
    Removed = 2,
};

// Callbacks get the operation's handle first and the caller's context last. Strings and record
// data belong to the engine and are valid only during the call.
typedef void (*TmdnsAdvertiseCallback)(uint64_t handle, TMDNS_Status status, NotificationState state,
                                       const char* instanceName, const char* serviceType, const char* domain,
                                       void* context);
typedef void (*TmdnsBrowseCallback)(uint64_t handle, TMDNS_Status status, NotificationState state,
                                    uint32_t interfaceIndex, const char* instanceName, const char* serviceType,
                                    const char* domain, void* context);
typedef void (*TmdnsQueryCallback)(uint64_t handle, TMDNS_Status status, NotificationState state,
                                   uint32_t interfaceIndex, const char* fullName, uint16_t rrtype, uint16_t rrclass,
                                   uint32_t ttl, uint16_t dataLength, const void* data, void* context);
