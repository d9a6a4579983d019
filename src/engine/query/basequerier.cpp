/*
 * Keeps one DNS question alive on one or several interfaces and reports records as they come and
 * go. Start and interface changes create an entry per interface in _ifvars, register
 * _cacheNotification for cache events and schedule a task that calls RunTask. Cache events then
 * pass through OnCacheEvent and UpdateKnownRecords, which keep the list of known records and call
 * Notify with Added or Removed. Bind has to run before Start, since it builds the handle and the
 * notification that gets registered. _mutex guards the per-interface state and is released before
 * Notify or the environment is called.
 */
#include "engine/query/basequerier.h"

#include <algorithm>
#include <exception>
#include <unordered_map>

#include "diag/clog.h"
#include "engine/dns/dnsrecords.h"
#include "engine/sched/handlehash.h"

namespace tmdns {

// Gives a copy for PTR records alone; other types yield nullptr. With a TTL of 120, a record with
// 90500 ms left passes (181000 is not below 120000) and is copied with TTL 90, while one with
// 59999 ms left is refused (119998 is below 120000).
CacheRecordPtr KnownAnswerCopy(const dnsresrecord& cached) {
    const auto* ptr = dynamic_cast<const dnsptr*>(&cached);
    if (ptr == nullptr) return nullptr;
    const int64_t remainingMs = cached.RemainingMs();
    // RFC 6762 section 7.1: not when less than half of the TTL remains; the TTL sent is
    // what remains, so that a responder answers again in time to refresh the record.
    if (remainingMs <= 0 || remainingMs * 2 < int64_t{cached.Ttl()} * 1000) return nullptr;
    return std::make_shared<dnsptr>(ptr->Name(), ptr->Class(), false, static_cast<uint32_t>(remainingMs / 1000),
                                    ptr->Target());
}

// A null environment is replaced by the current one. An ifindex of 0 makes Start use every
// interface the environment lists.
basequerier::basequerier(QuerierEnvironmentPtr env, uint32_t ifindex, uint16_t rrtype, uint16_t rrclass,
                         const dnsname& name, const std::string& middle, const std::string& domain, void* context)
    : _env(env ? std::move(env) : CurrentQuerierEnvironment()),
      _ifindex(ifindex),
      _rrtype(rrtype),
      _rrclass(rrclass),
      _name(name),
      _middle(middle),
      _domain(domain),
      _context(context) {}

basequerier::~basequerier() = default;

// Start and StopWork call shared_from_this, so the querier must be owned by a shared_ptr.
void basequerier::Bind() {
    using namespace handlehash;
    uint64_t seed = 0;
    // The object's own address goes into the seed, so two live queriers with the same question
    // still hash different input.
    seed = Combine(seed, Pointer(this));
    seed = Combine(seed, _ifindex);
    seed = Combine(seed, String(_middle));
    seed = Combine(seed, String(_domain));
    seed = Combine(seed, _rrtype);
    seed = Combine(seed, _rrclass);
    seed = Combine(seed, Pointer(_context));
    _handle = seed;

    // The querier owns this function, so a strong reference captured in it would form a cycle and
    // the querier would never be destroyed.
    std::weak_ptr<basequerier> weak = Weak();
    _cacheNotification = std::make_shared<InterestFunction>(
        [weak](uint32_t ifindex, CacheEvent event, std::shared_ptr<dnsresrecord> record) {
            auto self = weak.lock();
            if (!self || !record) return true;
            TMDNS_LOG(4, "mdns: Firing notification!");
            self->OnCacheEvent(ifindex, event, record, true);
            return true;
        });
}

// Starting from exponent 0 the results are 1000, 2000, 4000 and so on. Once the exponent reaches
// kMaxDoublings it stops growing, which bounds the shift, and the result stays at kMaxIntervalMs.
int32_t basequerier::NextBackoffMs(uint8_t& exponent) noexcept {
    if (exponent < kMaxDoublings) {
        const int32_t interval = int32_t{1000} << exponent;
        ++exponent;
        return interval;
    }
    return kMaxIntervalMs;
}

std::vector<uint32_t> basequerier::CapturedIndices() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _capturedIfIndices;
}

CacheRecordList basequerier::KnownRecords(uint32_t ifindex) const {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _ifvars.find(ifindex);
    return it == _ifvars.end() ? CacheRecordList{} : it->second.known.List();
}

// True only while the querier runs and the interface has an entry that is not stopped. `known` is
// filled in only on true; otherwise the caller's list is left as it was.
bool basequerier::ActiveInterface(uint32_t ifindex, CacheRecordList* known) const {
    if (!_running.load()) return false;
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _ifvars.find(ifindex);
    if (it == _ifvars.end() || it->second.stopped) return false;
    if (known != nullptr) *known = it->second.known.List();
    return true;
}

// --- tasks ---

TaskPtr basequerier::TaskOf(uint32_t ifindex) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _ifvars.find(ifindex);
    if (it == _ifvars.end()) {
        TMDNS_LOG(2, "mdns: TASK Create request received before ifvarmap!");
        return nullptr;
    }
    // The task is created once per interface and then reused, because Cancel is given this same
    // pointer to find the pending run.
    if (!it->second.task) {
        std::weak_ptr<basequerier> weak = Weak();
        it->second.task = std::make_shared<TaskFunction>([weak, ifindex](bool arg) {
            if (auto self = weak.lock()) self->RunTask(ifindex);
            return arg;
        });
    }
    return it->second.task;
}

void basequerier::ScheduleTask(uint32_t ifindex, int32_t delayMs) {
    {
        // The lock ends with this block because TaskOf takes the same mutex, which is not
        // recursive.
        std::lock_guard<std::mutex> lock(_mutex);
        if (_ifvars.count(ifindex) == 0) {
            TMDNS_LOG(2, "mdns: TASK Schedule request received before indices captured.......!");
            return;
        }
    }
    const TaskPtr task = TaskOf(ifindex);
    if (!task) return;
    // One pending run per interface: a second entry of the same task would ask twice.
    _env->Scheduler().Cancel(task);
    _env->Scheduler().Schedule(delayMs, task);
}

// Cancels the pending run but leaves the task in its entry, so a later ScheduleTask can use it
// again.
void basequerier::RemoveTask(uint32_t ifindex) {
    TaskPtr task;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _ifvars.find(ifindex);
        if (it == _ifvars.end()) {
            TMDNS_LOG(2, "mdns: TASK Remove request received before indices captured.......!");
            return;
        }
        task = it->second.task;
    }
    if (task) _env->Scheduler().Cancel(task);
}

// Each call moves the interface one step along the backoff series. The result -1 means the
// interface has no entry and must not be used as a delay.
int32_t basequerier::TakeBackoff(uint32_t ifindex) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _ifvars.find(ifindex);
    if (it == _ifvars.end()) return -1;
    return NextBackoffMs(it->second.exponent);
}

void basequerier::ResetBackoff(uint32_t ifindex) {
    std::lock_guard<std::mutex> lock(_mutex);
    const auto it = _ifvars.find(ifindex);
    if (it != _ifvars.end()) it->second.exponent = 0;
}

void basequerier::SendQuestion(uint32_t ifindex, const CacheRecordList& knownAnswers, uint16_t family) {
    auto query = std::make_shared<DnsQueryMessage>();
    query->AddRecord(Questions, std::make_shared<dnsquestion>(_name, _rrtype, _rrclass, false));
    for (const auto& answer : knownAnswers) query->AddRecord(Answers, answer);
    TMDNS_LOG(5, "mdns: sending query on i/f %d: %s", static_cast<int>(ifindex), query->ToString().c_str());
    _env->Send(ifindex, family, query);
}

// --- start and stop ---

void basequerier::StartInterface(uint32_t ifindex) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Creates the entry if it is missing. This has to come before the two calls below:
        // ScheduleTask refuses an interface without an entry, and OnCacheEvent drops its events.
        InterfaceVars& vars = _ifvars[ifindex];
        vars.stopped = false;
        vars.answered = false;
        vars.exponent = 0;
    }
    _env->RegisterInterest(ifindex, _name, _rrtype, _cacheNotification);
    ScheduleTask(ifindex, kFirstQuestionDelayMs);
}

void basequerier::Start() {
    TraceScope trace(5, StartSignature());
    // The strong reference keeps the querier alive until the engine thread has run the task.
    auto self = shared_from_this();
    _env->Scheduler().RunOnEngineThread(std::make_shared<TaskFunction>([self](bool arg) {
        self->TraceStartStep(true, 0);
        // Set before interest is registered, since OnCacheEvent ignores events while this is
        // false.
        self->_running.store(true);
        const std::vector<uint32_t> indices =
            self->_ifindex != 0 ? std::vector<uint32_t>{self->_ifindex} : self->_env->InterfaceIndices();
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            self->_capturedIfIndices = indices;
        }
        for (const uint32_t index : indices) {
            self->TraceStartStep(false, index);
            self->StartInterface(index);
        }
        return arg;
    }));
}

void basequerier::StopWork() {
    auto self = shared_from_this();
    _env->Scheduler().RunOnEngineThread(std::make_shared<TaskFunction>([self](bool arg) {
        // Cleared first, so that cache events and interface changes arriving from here on are
        // ignored.
        self->_running.store(false);
        std::vector<uint32_t> indices;
        std::map<uint32_t, InterfaceVars> vars;
        {
            std::lock_guard<std::mutex> lock(self->_mutex);
            // Both tables are swapped into locals, so the steps below run without the lock. A
            // second stop finds them empty and reports nothing twice.
            indices.swap(self->_capturedIfIndices);
            vars.swap(self->_ifvars);
        }
        for (const uint32_t index : indices) self->_env->UnregisterInterest(index, self->_name, self->_rrtype, self->_cacheNotification);
        for (auto& [index, v] : vars) {
            v.stopped = true;
            if (v.task) self->_env->Scheduler().Cancel(v.task);
            for (const auto& record : v.known) self->Notify(index, Removed, record);
        }
        return arg;
    }));
}

// The wait comes after StopWork so that it also covers callbacks queued by the Removed notices.
void basequerier::Stop() {
    TraceScope trace(5, StopSignature());
    StopWork();
    WaitForDelivery();
}

void basequerier::WaitForDelivery() { _env->WaitForQueuedCallbacks(); }

// --- interface changes ---

void basequerier::OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
    // A change still waiting in the scheduler does not keep the querier alive; if it is gone by
    // then, nothing happens.
    std::weak_ptr<basequerier> weak = Weak();
    _env->Scheduler().Schedule(0, std::make_shared<TaskFunction>([weak, added, ifindex, family, scope](bool arg) {
        if (auto self = weak.lock()) self->HandleInterfaceChange(added, ifindex, family, scope);
        return arg;
    }));
}

void basequerier::HandleInterfaceChange(bool added, uint32_t ifindex, uint16_t family, AddressChangeScope scope) {
    // A stopped or suspended querier asks nothing until it is started again.
    if (!_running.load()) return;
    if (_ifindex != 0 && _ifindex != ifindex) return;
    if (added && scope != AddressChangeScope::Interface && ActiveInterface(ifindex, nullptr)) {
        // The link stays, and so do the answers heard on it (the core keeps its cache):
        // restarting the questions for each address of a churning link would only flood it.
        // A new family is asked on once, for the peers reachable over it alone.
        if (scope == AddressChangeScope::Family) SendQuestion(ifindex, {}, family);
        return;
    }
    if (!added) {
        // The interface keeps serving as long as one of its addresses is usable: losing its
        // IPv6 address, say, must not drop the instances found over IPv4.
        if (_env->HasInterface(ifindex)) return;
        // Must precede the erase below, because RemoveTask finds the task through the interface's
        // entry.
        RemoveTask(ifindex);
        _env->UnregisterInterest(ifindex, _name, _rrtype, _cacheNotification);
        InterfaceVars vars;
        bool had = false;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            _capturedIfIndices.erase(std::remove(_capturedIfIndices.begin(), _capturedIfIndices.end(), ifindex),
                                     _capturedIfIndices.end());
            const auto it = _ifvars.find(ifindex);
            if (it != _ifvars.end()) {
                // Moved out so that the Removed notices can be sent after the lock is released.
                vars = std::move(it->second);
                _ifvars.erase(it);
                had = true;
            }
        }
        if (had) {
            for (const auto& record : vars.known) Notify(ifindex, Removed, record);
        }
        return;
    }
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // An index listed twice would make StopWork unregister the same interest twice.
        if (std::find(_capturedIfIndices.begin(), _capturedIfIndices.end(), ifindex) == _capturedIfIndices.end()) {
            _capturedIfIndices.push_back(ifindex);
        }
        // An existing entry keeps its known records; only the flags and the backoff start over.
        InterfaceVars& vars = _ifvars[ifindex];
        vars.stopped = false;
        vars.answered = false;
        vars.exponent = 0;
    }
    RemoveTask(ifindex);
    _env->RegisterInterest(ifindex, _name, _rrtype, _cacheNotification);
    // The first question goes out at once without known answers. It does not advance the backoff,
    // so the scheduled task still starts at the first step.
    SendQuestion(ifindex, {}, family);
    ScheduleTask(ifindex, kAddressAddedDelayMs);
    // The core emptied this interface's cache: a record known here that is never heard again
    // would otherwise stay reported for ever, since no expiry can remove it any more.
    std::weak_ptr<basequerier> weak = Weak();
    _env->Scheduler().Schedule(kRecheckAfterAddressMs, std::make_shared<TaskFunction>([weak, ifindex](bool arg) {
        if (auto self = weak.lock()) self->RecheckKnownRecords(ifindex);
        return arg;
    }));
}

void basequerier::RecheckKnownRecords(uint32_t ifindex) {
    CacheRecordList known;
    if (!ActiveInterface(ifindex, &known) || known.empty()) return;
    CacheRecordList cached;
    _env->GetRecords(ifindex, _name, _rrtype, cached);
    // By identity, so that thousands of known records are checked without a walk each.
    std::unordered_multimap<uint64_t, const dnsresrecord*> heardAgain;
    for (const auto& record : cached)
        if (record) heardAgain.emplace(record->IdentityHash(), record.get());
    bool lost = false;
    for (const auto& record : known) {
        // Different records can share a hash, so each candidate is also compared by entry and
        // data.
        const auto [first, last] = heardAgain.equal_range(record->IdentityHash());
        const bool heard = std::any_of(first, last, [&](const auto& c) {
            return SameRecordEntry(*c.second, *record) && SameRecordData(*c.second, *record);
        });
        // A result of 1 means the record was really taken out here. It can be 0 when the record
        // has left the list since the snapshot was made.
        if (!heard && UpdateKnownRecords(ifindex, CacheEvent_Removed, record, true) == 1) lost = true;
    }
    // Called once per recheck, however many records were lost.
    if (lost) KnownRecordsLost(ifindex);
}

// --- cache events ---

int basequerier::UpdateKnownRecords(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify) {
    // Returns 0 when nothing matching is known, 1 when the old record was taken out, and 2 when
    // the same data with the same TTL is already known. A removal never gives 2.
    CacheRecordPtr old;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        const auto it = _ifvars.find(ifindex);
        if (it == _ifvars.end()) return 0;
        knownrecords& known = it->second.known;
        const CacheRecordPtr same = known.Find(*record);
        if (!same) return 0;
        if (event != CacheEvent_Removed && same->Ttl() == record->Ttl() && SameRecordData(*same, *record)) {
            return 2;
        }
        old = known.Take(*record);
    }
    if (notify) Notify(ifindex, Removed, old);
    return 1;
}

void basequerier::OnCacheEvent(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify) {
    if (event == CacheEvent_Refreshed || !record) return;
    if (!_running.load()) return;
    const int result = UpdateKnownRecords(ifindex, event, record, notify);
    // With 2 the record is already listed and reporting it again would be a duplicate. If a known
    // record arrives with its TTL changed from 120 to 60, the result is 1, so listeners get
    // Removed for the old one and then Added for the new one.
    if (event == CacheEvent_Removed || result == 2) return;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        // Looked up afresh, because the lock was released after UpdateKnownRecords and the entry
        // may be gone.
        const auto it = _ifvars.find(ifindex);
        // Only captured interfaces keep records, so a stray event cannot grow the table.
        if (it == _ifvars.end()) return;
        it->second.known.Append(record);
        if (notify) it->second.answered = true;
    }
    if (notify) Notify(ifindex, Added, record);
}

}  // namespace tmdns
