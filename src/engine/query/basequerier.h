#pragma once
// basequerier: what record queries and service browses share. A querier asks the network
// for one name and record type, on one interface or on all of them, and reports each
// matching record when it arrives (Added) and when it goes away (Removed). It never parses
// responses: it registers an interest with the record cache, which the receive loop feeds,
// and turns the cache's events into notifications. Its own work is sending the questions,
// once per interface at start and then with doubling intervals (RFC 6762 section 5.2) for
// as long as the concrete querier's rule says so.
//
// Threads. Every piece of per-interface work (the repetition tasks, cache events, the
// bodies of Start and Stop, interface changes) runs on the engine's receive thread; Start
// and Stop make their caller wait for it. `_mutex` guards the captured indices and the
// per-interface table, so that diagnostics may read them from other threads; it is never
// held while the querier calls out (cache, scheduler, sending, callback queue).
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/addresschange.h"
#include "engine/base/tmdnstypes.h"
#include "engine/cache/recordcache.h"
#include "engine/dns/dnsname.h"
#include "engine/query/knownrecords.h"
#include "engine/query/querierenv.h"
#include "engine/sched/taskscheduler.h"

namespace tmdns {

class basequerier : public std::enable_shared_from_this<basequerier> {
public:
    // The first question of an interface goes out this long after the start.
    static constexpr int32_t kFirstQuestionDelayMs = 5;
    // After a link came (back) the next question follows the immediate one after this.
    static constexpr int32_t kAddressAddedDelayMs = 1000;
    // The cache of a link that came back starts empty; what was known there and is not
    // heard again this long after (two questions and their answers) is gone.
    static constexpr int32_t kRecheckAfterAddressMs = 3000;
    // RFC 6762 section 5.2: the interval between questions doubles from one second; after
    // 2048 s it stays at an hour (the cap of that section).
    static constexpr uint8_t kMaxDoublings = 12;
    static constexpr int32_t kMaxIntervalMs = 3'600'000;

    // Per captured interface.
    struct InterfaceVars {
        bool stopped = false;   // the repetition task does nothing while set
        bool answered = false;  // an Added was reported on this interface
        uint8_t exponent = 0;   // k of the next repetition interval, 2^k seconds
        TaskPtr task;           // this interface's repetition task, created on first use
        knownrecords known;     // reported Added and not yet Removed, in order
    };

    virtual ~basequerier();
    basequerier(const basequerier&) = delete;
    basequerier& operator=(const basequerier&) = delete;

    // Captures the interfaces (the given one, or every interface with sockets), registers the
    // cache interests and schedules the first question of each, on the receive thread; returns
    // when that is done.
    void Start();
    // StopWork, then waits (at most 2 s) until the notifications queued so far, its own
    // Removed ones included, have been delivered.
    void Stop();
    // On the receive thread, waiting for it: drops the interests, cancels the tasks, forgets
    // the interfaces and queues a Removed for every record still known. No wait for delivery
    // (the query manager's suspension waits once for all queriers).
    void StopWork();
    // Waits (at most 2 s) until the notifications queued so far have been delivered.
    void WaitForDelivery();
    // An address was added to or removed from an interface; handled as a task. A link that
    // came (back) is captured and asked on at once, its cache emptied by the core; a further
    // address of a link already asked on changes nothing, a new family of it is asked on once;
    // an interface that lost its last address is dropped.
    void OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope);

    uint64_t GetHandle() const noexcept { return _handle; }
    const dnsname& Name() const noexcept { return _name; }
    uint16_t RecordType() const noexcept { return _rrtype; }
    bool IsRunning() const noexcept { return _running.load(); }
    // Set by the engine's teardown: the querier is not started again.
    void Retire() noexcept { _retired.store(true); }
    bool IsRetired() const noexcept { return _retired.load(); }

    // The interval after a question with back-off exponent k, which then grows: 2^k seconds
    // while k < 12, then an hour for ever.
    static int32_t NextBackoffMs(uint8_t& exponent) noexcept;

    // Diagnostics and tests.
    std::vector<uint32_t> CapturedIndices() const;
    CacheRecordList KnownRecords(uint32_t ifindex) const;

protected:
    // `name` is the name asked for; the parts and the context make the handle.
    basequerier(QuerierEnvironmentPtr env, uint32_t ifindex, uint16_t rrtype, uint16_t rrclass, const dnsname& name,
                const std::string& middle, const std::string& domain, void* context);
    // Binds the cache notification and computes the handle; called by the factories.
    void Bind();

    // One run of an interface's repetition task.
    virtual void RunTask(uint32_t ifindex) = 0;
    // The signature texts of the entry and exit traces of Start, Stop and the task.
    virtual const char* StartSignature() const = 0;
    virtual const char* StopSignature() const = 0;
    // Trace lines of the start on the receive thread: before the capture (index 0, outer
    // true) and at the start of each interface.
    virtual void TraceStartStep(bool /*outer*/, uint32_t /*ifindex*/) const {}
    // The check after an added address reported records of the interface removed.
    virtual void KnownRecordsLost(uint32_t /*ifindex*/) {}
    // Queues the user notification of one record.
    virtual void Notify(uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) = 0;
    // What both Notify overrides queue: `notifier` with status success and this querier's
    // handle and context, run later on the callback thread.
    template <typename Callback>
    void EnqueueNotifier(void (*notifier)(TMDNS_Status, uint64_t, uint32_t, const CacheRecordPtr&, NotificationState,
                                          Callback, void*),
                         Callback callback, uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) {
        const uint64_t handle = _handle;
        void* const context = _context;
        _env->Enqueue(std::make_shared<CallbackFunction>([notifier, handle, ifindex, record, state, callback, context] {
            notifier(TMDNS_Success, handle, ifindex, record, state, callback, context);
        }));
    }
    // A record event for this querier; `notify` false only updates the known records.
    virtual void OnCacheEvent(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify);

    // Removes or replaces a known record that is the same entry as `record`: 0 none is
    // known, 1 it was removed (and reported Removed when `notify`), 2 it is known with the
    // same TTL and data (nothing changed).
    int UpdateKnownRecords(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify);

    // Multicasts the question on the interface, the known answers in its answer section.
    void SendQuestion(uint32_t ifindex, const CacheRecordList& knownAnswers, uint16_t family);
    // Schedules the interface's own task (cancelling a pending run first); logs when the
    // interface is not captured.
    void ScheduleTask(uint32_t ifindex, int32_t delayMs);
    void RemoveTask(uint32_t ifindex);
    // The back-off interval of the interface (its exponent grows), or -1 when it has no state.
    int32_t TakeBackoff(uint32_t ifindex);
    // The next back-off interval of the interface is one second again.
    void ResetBackoff(uint32_t ifindex);
    // State of an interface: false when it is not captured or stopped, or the querier is not
    // running; else copies of the known records.
    bool ActiveInterface(uint32_t ifindex, CacheRecordList* known = nullptr) const;

    const QuerierEnvironmentPtr _env;
    const uint32_t _ifindex;  // 0: every interface
    const uint16_t _rrtype;
    const uint16_t _rrclass;
    const dnsname _name;
    const std::string _middle;
    const std::string _domain;
    void* const _context;
    uint64_t _handle = 0;
    InterestCallback _cacheNotification;

private:
    void StartInterface(uint32_t ifindex);
    void HandleInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope);
    // Reports Removed for each known record of the interface that the cache does not hold.
    void RecheckKnownRecords(uint32_t ifindex);
    TaskPtr TaskOf(uint32_t ifindex);
    std::weak_ptr<basequerier> Weak() { return weak_from_this(); }

    std::atomic<bool> _running{false};
    std::atomic<bool> _retired{false};
    mutable std::mutex _mutex;  // guards the two members below
    std::vector<uint32_t> _capturedIfIndices;
    std::map<uint32_t, InterfaceVars> _ifvars;
};

using QuerierPtr = std::shared_ptr<basequerier>;

// A copy of a cached record fit for a known-answer list (RFC 6762 section 7.1): its TTL is
// the remaining lifetime in seconds. Null when less than half of the lifetime remains, or
// for a type the engine does not copy (only PTR records are sent as known answers).
CacheRecordPtr KnownAnswerCopy(const dnsresrecord& cached);

}  // namespace tmdns
