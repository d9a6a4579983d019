#pragma once
// In-process event-trace provider: a component registers under a provider GUID, asks
// whether any consumer wants a level before it formats a line, and writes string events.
//
// Consumers:
//  - the environment variable TMDNS_TRACE, read once when the first provider registers:
//    "LEVEL" writes every event of level <= LEVEL of every provider to stderr,
//    "LEVEL:PATH" appends them to the file PATH (created with mode 0600; a symbolic link
//    at PATH is refused). Each event is one line "HH:MM:SS.mmm [LEVEL] text" (UTC).
//  - TraceCapture, an in-process consumer for tests that collects (level, text) pairs of
//    one provider; while it exists it enables that provider up to its level.
//
// Everything here is thread-safe. EventProviderEnabled costs two atomic loads.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct EventGuid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
    bool operator==(const EventGuid&) const = default;
};

// Registration handle; 0 is never a valid handle.
using EventHandle = uint64_t;

// Error numbers returned by EventWriteString.
constexpr uint32_t kEventErrorInvalidHandle = 6;
constexpr uint32_t kEventErrorNoMemory = 8;

// Registers a provider; returns 0 when it cannot be registered.
EventHandle EventRegister(const EventGuid& provider);

// Ends a registration; the handle is invalid afterwards. Unknown handles are ignored.
void EventUnregister(EventHandle handle);

// True when some consumer wants events of this level (and keyword) of the provider.
// Level 0 is wanted by any consumer that wants anything.
bool EventProviderEnabled(EventHandle handle, uint8_t level, uint64_t keyword);

// Hands one string event to every consumer that wants it. Returns 0 on success (also when
// nobody listens), kEventErrorInvalidHandle for an unknown handle, kEventErrorNoMemory
// when the event could not be stored.
uint32_t EventWriteString(EventHandle handle, uint8_t level, uint64_t keyword, const char* text);

struct TraceEvent {
    uint8_t level;
    std::string text;
    bool operator==(const TraceEvent&) const = default;
};

// In-process consumer of one provider's events up to maxLevel, for tests.
class TraceCapture {
public:
    TraceCapture(const EventGuid& provider, uint8_t maxLevel);
    ~TraceCapture();
    TraceCapture(const TraceCapture&) = delete;
    TraceCapture& operator=(const TraceCapture&) = delete;

    std::vector<TraceEvent> Events() const;
    void Clear();

private:
    friend struct TraceRegistry;
    EventGuid _provider;
    uint8_t _maxLevel;
    std::vector<TraceEvent> _events;  // guarded by the registry's mutex
};

// Tests only: the next `count` calls of EventWriteString (every call when count < 0)
// return `error` and deliver nothing. error 0 ends the failure.
void SetEventWriteFailureForTesting(uint32_t error, int count = -1);

// Tests only: while set, EventRegister fails.
void SetEventRegisterFailureForTesting(bool fail);

}  // namespace platform
