/*
 * Carries engine callbacks from the session's event thread to the thread that runs the command
 * loop. The static callbacks copy their arguments into an event, Post queues it and wakes the
 * loop, and Deliver hands it to the handler of its operation. Handlers therefore run outside the
 * engine's callbacks and may start or stop operations. _queueLock guards the queue and the two
 * flags that release a waiting Post; _operations has no lock and belongs to the loop's thread.
 */
#include "watch.h"

#include <atomic>

#include "engine/dns/dnsrecord.h"

namespace dovex {

namespace {

// The Watch the engine's callbacks report to; their context is only the operation's id, which
// is never reused, so a late callback of a stopped operation finds nothing.
std::atomic<Watch*> g_watch{nullptr};

// The pointer is only a number in disguise and must not be dereferenced.
void* ContextOf(Watch::OperationId id) { return reinterpret_cast<void*>(static_cast<uintptr_t>(id)); }
Watch::OperationId IdOf(void* context) { return static_cast<Watch::OperationId>(reinterpret_cast<uintptr_t>(context)); }

}  // namespace

Watch::Watch(const char* subcommand, Output& output) : _subcommand(subcommand), _output(output), _loop(_signals, true) {
    g_watch = this;
}

Watch::~Watch() {
    // This joins the event thread, so no callback can still be using the Watch when g_watch is
    // cleared.
    StopEverything();
    g_watch = nullptr;
}

bool Watch::Open() {
    const TMDNS_Status status = _session.Open();
    if (status == TMDNS_Success) return true;
    _output.Refused(_subcommand, "TmdnsInitialize", status, StatusMeaning(status));
    return false;
}

TMDNS_Status Watch::StartBrowse(uint32_t interfaceIndex, const std::string& type, BrowseHandler onEvent,
                                OperationId* id) {
    // The id is taken before the engine call because the callback context needs it. A refused
    // start uses it up, which leaves a gap but no reuse.
    const OperationId next = _nextId++;
    Operation operation;
    operation.browse = true;
    operation.onBrowse = std::move(onEvent);
    const TMDNS_Status status =
        TmdnsStartBrowse(&operation.handle, interfaceIndex, type.c_str(), nullptr, &Watch::OnBrowse, ContextOf(next));
    if (status != TMDNS_Success) return status;
    // A callback may come before this line. Its event only waits in the queue, and Deliver looks
    // the id up later on this same thread, when the entry is there.
    _operations.emplace(next, std::move(operation));
    *id = next;
    return TMDNS_Success;
}

TMDNS_Status Watch::StartQuery(uint32_t interfaceIndex, const std::string& name, uint16_t rrtype, QueryHandler onEvent,
                               OperationId* id) {
    const OperationId next = _nextId++;
    Operation operation;
    operation.onQuery = std::move(onEvent);
    const TMDNS_Status status = TmdnsStartQuery(&operation.handle, interfaceIndex, name.c_str(), rrtype,
                                                tmdns::dnsclass::IN, &Watch::OnQuery, ContextOf(next));
    if (status != TMDNS_Success) return status;
    _operations.emplace(next, std::move(operation));
    *id = next;
    return TMDNS_Success;
}

bool Watch::StopOperation(const Operation& operation) {
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        // Lets Post exceed the queue limit during the stop. The thread that stops is also the one
        // that empties the queue, so an event thread waiting for space would get none until the
        // stop returns.
        _inStop = true;
    }
    _queueSpace.notify_all();
    const TMDNS_Status status = operation.browse ? TmdnsStopBrowse(operation.handle) : TmdnsStopQuery(operation.handle);
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        _inStop = false;
    }
    if (status == TMDNS_Success) return true;
    _output.Refused(_subcommand, operation.browse ? "TmdnsStopBrowse" : "TmdnsStopQuery", status,
                    StatusMeaning(status));
    return false;
}

void Watch::Stop(OperationId id) {
    auto it = _operations.find(id);
    if (it == _operations.end()) return;
    const Operation operation = std::move(it->second);
    _operations.erase(it);  // before the stop: its "removed" lines find no handler
    StopOperation(operation);
}

void Watch::Post(OperationId id, Event event) {
    {
        std::unique_lock<std::mutex> hold(_queueLock);
        // A full queue holds up the event thread until Deliver makes room, which bounds memory.
        // The wait ends early for a stop, and when everything is stopping the event is dropped.
        _queueSpace.wait(hold, [&] { return _queue.size() < kMaxQueuedEvents || _stopping || _inStop; });
        if (_stopping) return;
        _queue.emplace_back(id, std::move(event));
    }
    _loop.Wake();
}

void Watch::Deliver() {
    std::deque<std::pair<OperationId, Event>> events;
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        // Swapping the queue out lets the handlers run without the lock, so they can call Stop,
        // which takes it. Events posted meanwhile wait for the next Deliver.
        events.swap(_queue);
    }
    _queueSpace.notify_all();
    for (auto& [id, event] : events) {
        // A handler may stop operations, its own among them: look each one up afresh.
        auto it = _operations.find(id);
        // Events already queued for an operation that has since been stopped are dropped here.
        if (it == _operations.end()) continue;
        if (const auto* browse = std::get_if<BrowseEvent>(&event)) {
            if (it->second.onBrowse) {
                // The handler is copied because it may stop its own operation, which would destroy
                // the stored function while it runs.
                const BrowseHandler handler = it->second.onBrowse;
                handler(*browse);
            }
        } else if (it->second.onQuery) {
            const QueryHandler handler = it->second.onQuery;
            handler(std::get<QueryEvent>(event));
        }
    }
}

int Watch::Run(std::optional<unsigned int> seconds) {
    if (seconds) _loop.SetDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(*seconds));
    _loop.Run(
        [&](const std::vector<std::string>& words) {
            if (words[0] == "stop") return false;
            _output.Error(_subcommand, "unknown command '" + words[0] + "' (commands: stop)");
            return true;
        },
        [&] {
            Deliver();
            return true;
        },
        nullptr, [&](const std::string& reason) { _output.Error(_subcommand, "command not read: " + reason); });
    // Must precede StopEverything, which clears the queue.
    Deliver();  // what arrived before the end
    return StopEverything() ? kExitOk : kExitFailure;
}

bool Watch::StopEverything() {
    // From here on every callback is this process's own stop, not a departure.
    {
        std::lock_guard<std::mutex> hold(_queueLock);
        // Set before the first stop, so that the removals caused by stopping are neither queued
        // nor printed.
        _stopping = true;
        _queue.clear();
    }
    _queueSpace.notify_all();
    bool stopped = true;
    // StopOperation stands left of the &&, so the remaining operations are stopped even after one
    // has failed. The result is true only if all stops succeeded.
    for (const auto& [id, operation] : _operations) stopped = StopOperation(operation) && stopped;
    _operations.clear();
    // The event thread ends here, while the queue it reports to still exists.
    _session.Close();
    // A second call, as from the destructor after Run, finds no operations and a closed session,
    // and returns true.
    return stopped;
}

void Watch::OnBrowse(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                     const char* instance, const char* type, const char* domain, void* context) {
    Watch* watch = g_watch.load();
    if (watch == nullptr) return;
    // The strings are copied, since the event is read after the callback has returned; a null
    // instance or type becomes empty text.
    BrowseEvent event{{handle, status, state, interfaceIndex}, instance ? instance : "", type ? type : "",
                      DomainText(domain)};
    watch->Post(IdOf(context), std::move(event));
}

void Watch::OnQuery(uint64_t handle, TMDNS_Status status, NotificationState state, uint32_t interfaceIndex,
                    const char* fullName, uint16_t rrtype, uint16_t rrclass, uint32_t ttl, uint16_t dataLength,
                    const void* data, void* context) {
    Watch* watch = g_watch.load();
    if (watch == nullptr) return;
    const auto* bytes = static_cast<const uint8_t*>(data);
    // The record data are copied for the same reason, and null data give an empty vector whatever
    // dataLength says.
    QueryEvent event{{handle, status, state, interfaceIndex},
                     fullName ? fullName : "",
                     rrtype,
                     rrclass,
                     ttl,
                     bytes != nullptr ? std::vector<uint8_t>(bytes, bytes + dataLength) : std::vector<uint8_t>()};
    watch->Post(IdOf(context), std::move(event));
}

}  // namespace dovex
