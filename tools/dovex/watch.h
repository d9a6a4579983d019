#pragma once
// The run of a subcommand that watches the network (browse, query): the engine session, the
// browses and queries it starts, and the end of the run ("stop", SIGINT, SIGTERM, SIGHUP or
// the end of --seconds).
//
// The engine calls back on its event thread; a Watch hands each callback to the main thread,
// which prints every line and makes every start and stop, so the subcommand's state needs no
// lock and its lines come out in the order of the callbacks. A stop is not a departure: what
// the engine reports as removed because this process stops is not printed.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "commands.h"
#include "engine/api/tmdns.h"
#include "output.h"
#include "session.h"
#include "signals.h"

namespace dovex {

// What every engine notification carries.
struct Notification {
    uint64_t handle = 0;
    TMDNS_Status status = TMDNS_Success;
    NotificationState state = Added;
    uint32_t interfaceIndex = 0;
};

struct BrowseEvent : Notification {
    std::string instance;
    std::string type;
    std::string domain;
};

struct QueryEvent : Notification {
    std::string name;
    uint16_t rrtype = 0;
    uint16_t rrclass = 0;
    uint32_t ttl = 0;
    std::vector<uint8_t> rdata;
};

class Watch {
  public:
    using OperationId = uint64_t;
    using BrowseHandler = std::function<void(const BrowseEvent&)>;
    using QueryHandler = std::function<void(const QueryEvent&)>;

    // Blocks the stop signals (before the engine starts its threads, so they inherit the mask).
    // One Watch per process at a time.
    Watch(const char* subcommand, Output& output);
    ~Watch();
    Watch(const Watch&) = delete;
    Watch& operator=(const Watch&) = delete;

    const char* subcommand() const { return _subcommand; }
    Output& output() { return _output; }

    // TmdnsInitialize and the event thread; false, after printing the refusal, on failure.
    bool Open();

    // Main thread. Starts a browse or a query; its events go to `onEvent` on the main thread
    // until Stop. Returns the engine's status; *id is set on success.
    TMDNS_Status StartBrowse(uint32_t interfaceIndex, const std::string& type, BrowseHandler onEvent, OperationId* id);
    TMDNS_Status StartQuery(uint32_t interfaceIndex, const std::string& name, uint16_t rrtype, QueryHandler onEvent,
                            OperationId* id);
    // Main thread. Stops the operation; what it reports from now on (its "removed" for every
    // record still known) is not handed on. Unknown ids are ignored.
    void Stop(OperationId id);

    // Main thread. Runs until "stop", a stop signal or the end of `seconds`; then stops every
    // operation quietly and closes the session. kExitOk, or kExitFailure when a stop failed.
    int Run(std::optional<unsigned int> seconds);

    // The engine's callbacks (event thread); the context is the operation's id.
    static void OnBrowse(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                         const char* instance, const char* type, const char* domain, void* context);
    static void OnQuery(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                        const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl, uint16_t dataLength,
                        const void* data, void* context);

  private:
    struct Operation {
        uint64_t handle = 0;
        bool browse = false;
        BrowseHandler onBrowse;
        QueryHandler onQuery;
    };
    using Event = std::variant<BrowseEvent, QueryEvent>;

    // Event thread: queues the event for the main thread; waits while the queue is full,
    // except during a stop, which waits for this thread itself.
    void Post(OperationId id, Event event);
    // Main thread: hands every queued event to its operation's handler.
    void Deliver();
    // Main thread: TmdnsStopBrowse or TmdnsStopQuery; false after printing a refusal.
    bool StopOperation(const Operation& operation);
    // Main thread: drops every callback from now on, stops every operation and closes the
    // session; false when a stop failed. Idempotent.
    bool StopEverything();

    // Callbacks queued and not yet handled; beyond this the event thread waits, so a reader
    // that stops reading the output cannot make the process grow.
    static constexpr size_t kMaxQueuedEvents = 4096;

    const char* const _subcommand;
    Output& _output;
    StopSignals _signals;
    CommandLoop _loop;
    EngineSession _session;
    std::map<OperationId, Operation> _operations;  // main thread only
    OperationId _nextId = 1;                       // ids are never reused

    std::mutex _queueLock;  // guards the four members below
    std::condition_variable _queueSpace;
    std::deque<std::pair<OperationId, Event>> _queue;
    bool _stopping = false;  // the run ends: callbacks are dropped
    bool _inStop = false;    // the main thread waits in a stop for the event thread
};

}  // namespace dovex
