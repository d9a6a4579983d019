/*
 * Collects interfaces whose addresses changed and multicasts their current host records in two
 * rounds. AddressChanged adds to the pending list and moves the one announce task; Announce takes
 * the list over, sends, and leaves a copy for Repeat. The lists are swapped out under the mutex
 * and sent after its release, so changes can arrive during a send.
 */
#include "engine/responder/addressannouncer.h"

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <stdexcept>

#include "diag/clog.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

int32_t MillisecondsUntil(const boost::posix_time::ptime& due, const boost::posix_time::ptime& now) {
    // A due time already past gives 0: 2 s late is -2000 ms, clamped to 0.
    return static_cast<int32_t>(std::clamp<int64_t>((due - now).total_milliseconds(), 0, INT32_MAX));
}

}  // namespace

std::shared_ptr<addressannouncer> addressannouncer::Create(ResponderEnvironmentPtr env, HoldsName holdsName) {
    std::shared_ptr<addressannouncer> self(new addressannouncer(std::move(env), std::move(holdsName)));
    // The tasks are made here because weak_from_this is empty in the constructor, and tasks built
    // there would do nothing.
    self->_announceTask = self->MakeTask(&addressannouncer::Announce);
    self->_repeatTask = self->MakeTask(&addressannouncer::Repeat);
    return self;
}

addressannouncer::addressannouncer(ResponderEnvironmentPtr env, HoldsName holdsName)
    : _env(std::move(env)), _holdsName(std::move(holdsName)) {}

TaskPtr addressannouncer::MakeTask(void (addressannouncer::*work)()) {
    std::weak_ptr<addressannouncer> weak = weak_from_this();
    // The announcer owns its tasks, so a strong capture would be a cycle that keeps it alive
    // forever.
    return std::make_shared<TaskFunction>([weak, work](bool arg) {
        if (auto self = weak.lock()) ((*self).*work)();
        return arg;
    });
}

void addressannouncer::AddressChanged(uint32_t ifindex) {
    const auto now = platform::SteadyNow();
    boost::posix_time::ptime due;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (std::find(_pending.begin(), _pending.end(), ifindex) == _pending.end()) _pending.push_back(ifindex);
        due = _settle.Change(now);
        // With the last start at 10 s and a settle time of 12 s, the announcement is due at 16 s.
        // Before the first one there is no such floor.
        if (!_lastStart.is_not_a_date_time())
            due = std::max(due, _lastStart + boost::posix_time::milliseconds(kMinIntervalMs));
    }
    _env->Scheduler().Cancel(_announceTask);
    _env->Scheduler().Schedule(MillisecondsUntil(due, now), _announceTask);
}

void addressannouncer::Cancel() {
    _env->Scheduler().Cancel(_announceTask);
    _env->Scheduler().Cancel(_repeatTask);
    std::lock_guard<std::mutex> lock(_mutex);
    // An Announce that takes the lock after this finds nothing pending and returns; a late Repeat
    // finds an empty list. _lastStart stays, so the minimum spacing outlasts a Cancel.
    _settle.Settled();
    _pending.clear();
    _repeat.clear();
}

void addressannouncer::Announce() {
    std::vector<uint32_t> indices;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (!_settle.Pending()) return;
        _settle.Settled();
        indices.swap(_pending);
        _repeat = indices;
        // Spacing counts from the actual start, not from the time the task was due.
        _lastStart = platform::SteadyNow();
    }
    SendOn(indices);
    _env->Scheduler().Cancel(_repeatTask);
    _env->Scheduler().Schedule(kRepeatMs, _repeatTask);
}

void addressannouncer::Repeat() {
    std::vector<uint32_t> indices;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        indices.swap(_repeat);
    }
    SendOn(indices);
}

void addressannouncer::SendOn(const std::vector<uint32_t>& indices) {
    for (const uint32_t index : indices) {
        // Asked at each send, so the repeat skips an interface where the name was given up in
        // between. An empty function means no sends.
        if (!_holdsName || !_holdsName(index)) continue;
        HostRecords records;
        try {
            records = _env->GetHostRecords(index);
        } catch (const std::runtime_error&) {
            continue;  // no address left there: nothing to announce
        }
        auto response = std::make_shared<DnsResponseMessage>();
        for (const auto& record : {std::shared_ptr<dnsresrecord>(records.a), std::shared_ptr<dnsresrecord>(records.aaaa),
                                   std::shared_ptr<dnsresrecord>(records.nsec)}) {
            // A null record, such as that of an absent address family, is left out.
            if (record) response->AddRecord(Answers, record);
        }
        TMDNS_LOG(4, "Sending the changed address records on i/f %u", index);
        TMDNS_LOG(5, "%s", response->ToString().c_str());
        _env->Send(index, 0, response, nullptr);
        _env->RememberMulticast(index, *response);
    }
}

}  // namespace tmdns
