#include "engine/cache/recordcache.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <set>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "diag/boundnotice.h"
#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

std::string RecordTextWithoutOwner(const dnsresrecord& record) {
    std::string text = record.ToString();
    const std::string prefix = record.Name().ToString() + " ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

// The question a keep-alive query asks for a record: its name, type and class.
struct QuestionLess {
    bool operator()(const dnsresrecord* a, const dnsresrecord* b) const noexcept {
        if (a->Type() != b->Type()) return a->Type() < b->Type();
        if (a->Class() != b->Class()) return a->Class() < b->Class();
        return dnsnameNoCaseLess()(a->Name(), b->Name());
    }
};

}  // namespace

recordcache::recordcache(size_t maxRecordsPerInterface)
    : _maxRecordsPerInterface(maxRecordsPerInterface),
      _maxRecordsPerSender(std::max<size_t>(1, maxRecordsPerInterface / kSenderShareDivisor)) {}

recordcache& recordcache::Instance() {
    // Not a static object: a receive thread may still use it at exit. Freed by
    // mdnscore::ReleaseProcessState once the engine has stopped.
    return platform::ReleasableObject<recordcache>::Get();
}

void recordcache::ReleaseInstance() { platform::ReleasableObject<recordcache>::Release(); }

// ---------------------------------------------------------------------------------------
// Interests

void recordcache::RegisterInterest(uint32_t ifIndex, const dnsname& name, uint16_t type,
                                   const InterestCallback& callback) {
    if (!callback) throw std::invalid_argument("RegisterInterest: null interest callback");
    TMDNS_LOG(4, "Qcache: register interest in ifidx:%d %s %s", static_cast<int>(ifIndex),
              dnsrecord::TypeName(type).c_str(), name.ToString().c_str());
    std::lock_guard<std::mutex> lock(_interestMutex);
    CallbackList& slot = _interests[ifIndex][name][type];
    slot.erase(std::remove(slot.begin(), slot.end(), callback), slot.end());
    slot.push_back(callback);
    TMDNS_LOG(4, "RI: %s", InterestTableTextLocked().c_str());
}

void recordcache::UnregisterInterest(uint32_t ifIndex, const dnsname& name, uint16_t type,
                                     const InterestCallback& callback) {
    TMDNS_LOG(4, "Qcache: unregister interest in ifidx:%d %s %s", static_cast<int>(ifIndex),
              dnsrecord::TypeName(type).c_str(), name.ToString().c_str());
    {
        std::lock_guard<std::mutex> lock(_interestMutex);
        const auto byIf = _interests.find(ifIndex);
        if (byIf != _interests.end()) {
            const auto byName = byIf->second.find(name);
            if (byName != byIf->second.end()) {
                const auto byType = byName->second.find(type);
                if (byType != byName->second.end()) {
                    CallbackList& slot = byType->second;
                    slot.erase(std::remove(slot.begin(), slot.end(), callback), slot.end());
                    if (slot.empty()) byName->second.erase(byType);
                }
                if (byName->second.empty()) byIf->second.erase(byName);
            }
            if (byIf->second.empty()) _interests.erase(byIf);
        }
        TMDNS_LOG(4, "RI: %s", InterestTableTextLocked().c_str());
    }
    // After the interest mutex is released: it is never held while the cache mutex is taken.
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    AddValueCheck(ifIndex, name, type);
}

recordcache::CallbackList recordcache::GatherInterests(uint32_t ifIndex, const dnsname& name, uint16_t type) const {
    CallbackList result;
    std::lock_guard<std::mutex> lock(_interestMutex);
    for (const auto& [index, names] : _interests) {
        if (index != ifIndex && index != 0) continue;
        const auto byName = names.find(name);
        if (byName == names.end()) continue;
        const auto exact = byName->second.find(type);
        if (exact != byName->second.end()) result.insert(result.end(), exact->second.begin(), exact->second.end());
        if (type != kTypeAny) {
            const auto any = byName->second.find(kTypeAny);
            if (any != byName->second.end()) result.insert(result.end(), any->second.begin(), any->second.end());
        }
    }
    return result;
}

bool recordcache::HasInterest(uint32_t ifIndex, const dnsname& name, uint16_t type) const {
    std::lock_guard<std::mutex> lock(_interestMutex);
    for (const auto& [index, names] : _interests) {
        if (index != ifIndex && index != 0) continue;
        const auto byName = names.find(name);
        if (byName == names.end()) continue;
        if (byName->second.count(type) != 0 || byName->second.count(kTypeAny) != 0) return true;
    }
    return false;
}

void recordcache::Notify(const CallbackList& callbacks, uint32_t ifIndex, CacheEvent event,
                         const CacheRecordPtr& record) {
    for (const auto& callback : callbacks) {
        // A failing owner must not take the receive thread down, nor keep the other
        // interested owners from hearing about the record.
        try {
            (*callback)(ifIndex, event, record);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "Qcache: interest callback failed (%s)", e.what());
        } catch (...) {
            TMDNS_LOG(2, "Qcache: interest callback failed (unknown exception)");
        }
    }
}

// ---------------------------------------------------------------------------------------
// Storing

CacheEvent recordcache::Store(uint32_t ifIndex, const CacheRecordPtr& record, const cachesender& sender,
                              const ptime& now, CacheRecordList& displaced) {
    // Asked before the cache mutex is taken: the interest mutex is never held while the
    // cache mutex is taken.
    const bool interested = HasInterest(ifIndex, record->Name(), record->Type());

    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    auto nic = _records.find(ifIndex);
    const bool referenced = nic != _records.end() && nic->second.IsReferenced(*record);
    if (!interested && !referenced) return CacheEvent_None;

    if (nic != _records.end()) {
        // One entry per name, type and class; for PTR, A and AAAA records per data as well.
        if (cacheentry* same = nic->second.FindSame(*record)) {
            if (SameRecordData(*same->record, *record)) {
                nic->second.Refresh(*same, record, now);
                if (record->CacheFlush() && !record->IsLeaving()) FlushOthers(nic->second, *same, now);
                return CacheEvent_Refreshed;
            }
            // RFC 6762 section 10.1: a goodbye withdraws the record with its own data; for
            // other data it is a goodbye for a record we do not hold.
            if (record->IsLeaving()) return CacheEvent_Refreshed;
            // Another sender at its share takes nothing over; the one that sent the stored
            // record may always change it.
            if (!(same->Sender() == sender) && AtShare(ifIndex, nic->second, sender)) return CacheEvent_None;
            EraseEntry(ifIndex, nic->second, *same);
            cacheentry& fresh = nic->second.Add(record, sender, now);
            if (record->CacheFlush()) FlushOthers(nic->second, fresh, now);
            return CacheEvent_Changed;
        }
    }

    // RFC 6762 section 10.1: a goodbye for a record we do not hold is passed on but not kept.
    if (record->IsLeaving()) return CacheEvent_Refreshed;

    if (nic != _records.end()) {
        if (AtShare(ifIndex, nic->second, sender)) return CacheEvent_None;
        if (nic->second.RecordCount() >= _maxRecordsPerInterface) {
            if (!MakeRoom(ifIndex, nic->second, sender, displaced)) return CacheEvent_None;
            // Making room may have dropped the record that pointed at this one.
            if (!interested && !nic->second.IsReferenced(*record)) return CacheEvent_None;
        }
    } else {
        nic = _records.try_emplace(ifIndex).first;
    }
    cacheentry& fresh = nic->second.Add(record, sender, now);
    if (record->CacheFlush()) FlushOthers(nic->second, fresh, now);
    return CacheEvent_Added;
}

bool recordcache::MakeRoom(uint32_t ifIndex, NicCache& nic, const cachesender& sender, CacheRecordList& displaced) {
    ReportFull(ifIndex, nic);
    // What nobody wants any more goes first.
    RunValueChecks();
    if (nic.RecordCount() < _maxRecordsPerInterface) return true;
    // Then a record of the biggest holder, unless the new record's sender would then hold
    // more than that one does: a balanced cache does not churn.
    cacheentry* victim = nic.Holdings().VictimFor(sender);
    if (victim == nullptr) return false;
    displaced.push_back(EraseEntry(ifIndex, nic, *victim));
    ++_bounds[ifIndex].displaced;
    return true;
}

void recordcache::FlushOthers(NicCache& nic, const cacheentry& fresh, const ptime& now) {
    NicCache::EntryList* list = nic.Find(fresh.record->Name(), fresh.record->Type());
    if (list == nullptr) return;
    const ptime heardBefore = now - milliseconds(kCacheFlushDelayMs);
    const ptime until = now + milliseconds(kCacheFlushDelayMs);
    for (cacheentry& other : *list) {
        if (&other == &fresh || other.record->Class() != fresh.record->Class()) continue;
        if (other.heard < heardBefore && other.expiry > until) nic.ExpireAt(other, until);
    }
}

CacheRecordPtr recordcache::EraseEntry(uint32_t ifIndex, NicCache& nic, cacheentry& entry) {
    std::vector<dnsname> unreferenced;
    CacheRecordPtr record = nic.Erase(entry, unreferenced);
    for (const auto& name : unreferenced) AddValueCheck(ifIndex, name, kTypeAny);
    return record;
}

void recordcache::UpdateFromResponse(uint32_t ifIndex, const DnsMessage& message, const SockAddress& source) {
    const cachesender sender = cachesender::From(source);
    const ptime now = platform::SteadyNow();
    Results results;
    CacheRecordList displaced;
    for (const MessageSection section : {Answers, Authorities, Additional}) {
        for (const auto& entry : message._sections.at(section)) {
            auto record = std::dynamic_pointer_cast<dnsresrecord>(entry);
            if (!record) continue;
            // A goodbye (TTL 0) expires one second later (RFC 6762 section 10.1). The record
            // is the message's own: nobody else holds it yet.
            if (record->IsExpired()) record->SetTtl(1);
            displaced.clear();
            const CacheEvent event = Store(ifIndex, record, sender, now, displaced);
            // A displaced record leaves as an expired one does.
            for (auto& gone : displaced) results.emplace_back(CacheEvent_Removed, std::move(gone));
            if (event != CacheEvent_None) results.emplace_back(event, std::move(record));
        }
    }
    // Outside the cache mutex: the owners may call back into the cache.
    for (const auto& [event, record] : results) {
        Notify(GatherInterests(ifIndex, record->Name(), record->Type()), ifIndex, event, record);
    }
}

// ---------------------------------------------------------------------------------------
// Reading

bool recordcache::GetRecords(uint32_t ifIndex, const dnsname& name, uint16_t type, CacheRecordList& out) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    const auto nic = _records.find(ifIndex);
    if (type != kTypeAny) {
        if (nic == _records.end()) return false;
        const NicCache::EntryList* list = nic->second.Find(name, type);
        if (list == nullptr) return false;
        out.clear();
        for (const auto& entry : *list) out.push_back(entry.record);
        return true;
    }
    if (nic != _records.end()) {
        const auto byName = nic->second.Names().find(name);
        if (byName != nic->second.Names().end()) {
            for (const auto& [recordType, list] : byName->second) {
                for (const auto& entry : list) out.push_back(entry.record);
            }
        }
    }
    return !out.empty();
}

size_t recordcache::RecordCount(uint32_t ifIndex) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    const auto nic = _records.find(ifIndex);
    return nic == _records.end() ? 0 : nic->second.RecordCount();
}

size_t recordcache::RecordCountFrom(uint32_t ifIndex, const SockAddress& sender) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    const auto nic = _records.find(ifIndex);
    return nic == _records.end() ? 0 : nic->second.Holdings().HeldBy(cachesender::From(sender));
}

CacheRecordList recordcache::Records(uint32_t ifIndex) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    CacheRecordList out;
    const auto nic = _records.find(ifIndex);
    if (nic == _records.end()) return out;
    out.reserve(nic->second.RecordCount());
    for (const auto& [name, types] : nic->second.Names()) {
        for (const auto& [type, list] : types) {
            for (const auto& entry : list) out.push_back(entry.record);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// Time: keep-alive points, expiry, the value of what is stored

void recordcache::CollectKeepAlive(CacheRecordList& out) {
    const ptime now = platform::SteadyNow();
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    // One question serves every record it asks for (the PTR records of one service type, the
    // same record on two interfaces): it is sent to every interface anyway.
    std::set<const dnsresrecord*, QuestionLess> asked;
    for (const auto& record : out) asked.insert(record.get());
    for (auto& [ifIndex, nic] : _records) {
        while (cacheentry* entry = nic.FirstKeepAlive()) {
            if (entry->byKeepAlive->first > now) break;  // the index holds the entry's next point
            // An entry whose life is over is not asked for; the sweep removes it.
            if (!entry->ExpiredAt(now) && asked.insert(entry->record.get()).second) out.push_back(entry->record);
            nic.KeepAliveSent(*entry, now);
        }
    }
}

int32_t recordcache::MillisecondsToNextEvent() const {
    const ptime now = platform::SteadyNow();
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    ptime next(boost::posix_time::not_a_date_time);
    for (const auto& [ifIndex, nic] : _records) {
        const ptime event = nic.NextEvent();
        if (!event.is_special() && (next.is_special() || event < next)) next = event;
    }
    return next.is_special() ? -1 : platform::MillisecondsUntil(next, now);
}

void recordcache::AddValueCheck(uint32_t ifIndex, const dnsname& name, uint16_t type) {
    if (_checkEverything) return;
    if (_valueChecks.size() >= kMaxValueChecks) {
        _valueChecks.clear();
        _checkEverything = true;
        return;
    }
    _valueChecks.push_back({ifIndex, name, type});
}

void recordcache::CheckValue(uint32_t ifIndex, NicCache& nic, const dnsname& name, uint16_t type) {
    NicCache::RRTypeMap* types = nic.TypesOf(name);
    if (types == nullptr) return;
    const ptime now = platform::SteadyNow();
    std::vector<cacheentry*> worthless;
    for (auto& [listType, list] : *types) {
        if (type != kTypeAny && listType != type) continue;
        if (HasInterest(ifIndex, name, listType)) continue;
        for (auto& entry : list) {
            // An expired record leaves through the sweep, with its events.
            if (!entry.ExpiredAt(now) && !nic.IsReferenced(*entry.record)) worthless.push_back(&entry);
        }
    }
    // Dropping one of them changes what points at other names, not at these.
    for (cacheentry* entry : worthless) EraseEntry(ifIndex, nic, *entry);
}

void recordcache::RunValueChecks() {
    if (_checkEverything) {
        _checkEverything = false;
        for (auto& [ifIndex, nic] : _records) {
            std::vector<dnsname> names;
            for (const auto& [name, types] : nic.Names()) names.push_back(name);
            for (const auto& name : names) CheckValue(ifIndex, nic, name, kTypeAny);
        }
    }
    // Each dropped PTR or SRV may add the names it pointed at.
    while (!_valueChecks.empty() && !_checkEverything) {
        const ValueCheck check = std::move(_valueChecks.back());
        _valueChecks.pop_back();
        if (check.ifIndex != 0) {
            const auto nic = _records.find(check.ifIndex);
            if (nic != _records.end()) CheckValue(check.ifIndex, nic->second, check.name, check.type);
            continue;
        }
        for (auto& [ifIndex, nic] : _records) CheckValue(ifIndex, nic, check.name, check.type);
    }
    if (_checkEverything) RunValueChecks();
}

void recordcache::Sweep() {
    const ptime now = platform::SteadyNow();
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    std::vector<std::tuple<uint32_t, CallbackList, CacheRecordPtr>> removed;

    for (auto& [ifIndex, nic] : _records) {
        while (cacheentry* entry = nic.FirstToExpire()) {
            if (!entry->ExpiredAt(now)) break;
            CallbackList callbacks = GatherInterests(ifIndex, entry->record->Name(), entry->record->Type());
            CacheRecordPtr record = EraseEntry(ifIndex, nic, *entry);
            if (!callbacks.empty()) removed.emplace_back(ifIndex, std::move(callbacks), std::move(record));
        }
    }
    RunValueChecks();

    for (auto nic = _records.begin(); nic != _records.end();) {
        nic = nic->second.empty() ? _records.erase(nic) : std::next(nic);
    }
    for (auto bound = _bounds.begin(); bound != _bounds.end();) {
        const auto nic = _records.find(bound->first);
        const size_t count = nic == _records.end() ? 0 : nic->second.RecordCount();
        if (bound->second.displaced > 0) {
            const auto [biggest, held] = nic == _records.end() ? std::pair<cachesender, size_t>{} : nic->second.Holdings().BiggestHolder();
            TMDNS_LOG(4, "Qcache: cache of ifidx:%d full: %zu records displaced since the last pass, %s holds most (%zu)",
                      static_cast<int>(bound->first), bound->second.displaced, biggest.ToString().c_str(), held);
            bound->second.displaced = 0;
        }
        // Room again: the next time it fills up is written again.
        if (count <= _maxRecordsPerInterface / 2) bound->second.fullReported = false;
        bound = bound->second.fullReported ? std::next(bound) : _bounds.erase(bound);
    }

    // Still under the cache mutex, but with the changes done: a callback that reads the
    // cache sees it consistent.
    for (const auto& [ifIndex, callbacks, record] : removed) Notify(callbacks, ifIndex, CacheEvent_Removed, record);
}

// ---------------------------------------------------------------------------------------
// Bounds

void recordcache::ReportFull(uint32_t ifIndex, const NicCache& nic) {
    BoundState& bound = _bounds[ifIndex];
    if (bound.fullReported) return;
    bound.fullReported = true;
    char text[200];
    std::snprintf(text, sizeof text,
                  "Qcache: cache of ifidx:%d is full (%zu records from %zu senders): new records displace those of "
                  "the senders holding most",
                  static_cast<int>(ifIndex), nic.RecordCount(), nic.Holdings().SenderCount());
    diag::ReportBoundReached(text);
}

bool recordcache::AtShare(uint32_t ifIndex, NicCache& nic, const cachesender& sender) {
    cacheholding* holding = nic.Holdings().HoldingOf(sender);
    if (holding == nullptr || holding->byHeard.size() < _maxRecordsPerSender) return false;
    if (holding->shareReported) return true;
    holding->shareReported = true;
    char text[200];
    std::snprintf(text, sizeof text, "Qcache: %s holds %zu records of ifidx:%d, its fair share: its new records are not stored",
                  sender.ToString().c_str(), holding->byHeard.size(), static_cast<int>(ifIndex));
    diag::ReportBoundReached(text);
    return true;
}

// ---------------------------------------------------------------------------------------
// Dump, flush, interest text

std::string recordcache::Dump() const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    std::string text;
    for (const auto& [ifIndex, nic] : _records) {
        text += "cache for index: " + std::to_string(ifIndex) + "\n";
        for (const auto& [name, types] : nic.Names()) {
            text += "  " + name.ToString() + "\n";
            for (const auto& [type, list] : types) {
                for (const auto& entry : list) text += "     " + RecordTextWithoutOwner(*entry.record) + "\n";
            }
        }
    }
    return text;
}

void recordcache::Flush(uint32_t ifIndex) {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    if (ifIndex == 0) {
        _records.clear();
        _bounds.clear();
    } else {
        _records.erase(ifIndex);
        _bounds.erase(ifIndex);
    }
}

std::string recordcache::InterestTableText() const {
    std::lock_guard<std::mutex> lock(_interestMutex);
    return InterestTableTextLocked();
}

std::string recordcache::InterestTableTextLocked() const {
    std::ostringstream text;
    for (const auto& [ifIndex, names] : _interests) {
        text << "ifidx " << ifIndex;
        for (const auto& [name, types] : names) {
            text << "   " << name.ToString();
            for (const auto& [type, callbacks] : types) {
                text << ' ' << dnsrecord::TypeName(type);
                for (const auto& callback : callbacks) text << ' ' << static_cast<const void*>(callback.get());
            }
        }
    }
    return text.str();
}

}  // namespace tmdns
