#include "engine/cache/recordcache.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <tuple>

#include "diag/clog.h"
#include "engine/base/asciicase.h"
#include "engine/dns/dnsnsec.h"
#include "engine/dns/dnsptr.h"
#include "engine/dns/dnssrv.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {

// The name a PTR or SRV record points at, or null for other records.
const dnsname* TargetOf(const dnsresrecord& record) {
    if (record.Type() == dnstype::PTR) {
        if (const auto* ptr = dynamic_cast<const dnsptr*>(&record)) return &ptr->Target();
    } else if (record.Type() == dnstype::SRV) {
        if (const auto* srv = dynamic_cast<const dnssrv*>(&record)) return &srv->Target();
    }
    return nullptr;
}

std::string RecordTextWithoutOwner(const dnsresrecord& record) {
    std::string text = record.ToString();
    const std::string prefix = record.Name().ToString() + " ";
    if (text.compare(0, prefix.size(), prefix) == 0) text.erase(0, prefix.size());
    return text;
}

}  // namespace

bool dnsnameNoCaseLess::operator()(const dnsname& a, const dnsname& b) const noexcept {
    // Shorter names first: names of different lengths never equal each other, so most
    // comparisons end there; of equal lengths, the same bytes are the same name without
    // folding. Length bytes are below 64 and so never folded.
    const std::string& l = a.LabelForm();
    const std::string& r = b.LabelForm();
    if (l.size() != r.size()) return l.size() < r.size();
    if (std::memcmp(l.data(), r.data(), l.size()) == 0) return false;
    return LessIgnoringAsciiCase(l, r);
}

// ---------------------------------------------------------------------------------------
// NicCache

const CacheRecordList* NicCache::Find(const dnsname& name, uint16_t type) const {
    const auto byName = _names.find(name);
    if (byName == _names.end()) return nullptr;
    const auto byType = byName->second.find(type);
    if (byType == byName->second.end()) return nullptr;
    return &byType->second;
}

bool NicCache::IsReferenced(const dnsresrecord& record) const {
    const auto pointedAtBy = [&](const TargetIndex& index) { return index.find(record.Name()) != index.end(); };
    switch (record.Type()) {
        case dnstype::A:
        case dnstype::AAAA:
            return pointedAtBy(_srvTargets);
        case dnstype::TXT:
        case dnstype::SRV:
            return pointedAtBy(_ptrTargets);
        case dnstype::NSEC: {
            const auto* nsec = dynamic_cast<const dnsnsec*>(&record);
            if (nsec == nullptr) return false;
            if (nsec->HasType(dnstype::SRV) || nsec->HasType(dnstype::TXT)) return pointedAtBy(_ptrTargets);
            if (nsec->HasType(dnstype::A) || nsec->HasType(dnstype::AAAA)) return pointedAtBy(_srvTargets);
            return false;
        }
        default:
            return false;
    }
}

CacheRecordList& NicCache::ListFor(const dnsname& name, uint16_t type) { return _names[name][type]; }

void NicCache::Append(CacheRecordList& list, CacheRecordPtr record) {
    Index(*record, true);
    list.push_back(std::move(record));
    ++_count;
}

void NicCache::Erase(CacheRecordList& list, CacheRecordList::iterator position) {
    Index(**position, false);
    list.erase(position);
    --_count;
}

void NicCache::Index(const dnsresrecord& record, bool add) {
    const dnsname* target = TargetOf(record);
    if (target == nullptr) return;
    TargetIndex& index = record.Type() == dnstype::PTR ? _ptrTargets : _srvTargets;
    if (add) {
        ++index[*target];
        return;
    }
    const auto it = index.find(*target);
    if (it != index.end() && --it->second == 0) index.erase(it);
}

// ---------------------------------------------------------------------------------------
// recordcache

recordcache::recordcache(size_t maxRecordsPerInterface) : _maxRecordsPerInterface(maxRecordsPerInterface) {}

recordcache& recordcache::Instance() {
    // Not a static object: a receive thread may still use it at exit. Freed by
    // mdnscore::ReleaseProcessState once the engine has stopped.
    return platform::ReleasableObject<recordcache>::Get();
}

void recordcache::ReleaseInstance() { platform::ReleasableObject<recordcache>::Release(); }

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

CacheEvent recordcache::Store(uint32_t ifIndex, const CacheRecordPtr& record) {
    // Gathered before the cache mutex is taken: the interest mutex is never held while the
    // cache mutex is taken.
    const bool interested = !GatherInterests(ifIndex, record->Name(), record->Type()).empty();

    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    auto nic = _records.find(ifIndex);
    const bool referenced = nic != _records.end() && nic->second.IsReferenced(*record);
    if (!interested && !referenced) return CacheEvent_None;

    // Levels are created only when a record is appended, so records that are not stored
    // leave nothing behind.
    if (nic != _records.end()) {
        auto byName = nic->second._names.find(record->Name());
        if (byName != nic->second._names.end()) {
            auto byType = byName->second.find(record->Type());
            if (byType != byName->second.end()) {
                CacheRecordList& list = byType->second;
                // One entry per class, and for PTR records per target as well.
                const auto same = std::find_if(list.begin(), list.end(), [&](const CacheRecordPtr& stored) {
                    return SameRecordEntry(*stored, *record);
                });
                if (same != list.end()) {
                    if (SameRecordData(**same, *record)) {
                        (*same)->SetTtl(record->Ttl());
                        return CacheEvent_Refreshed;
                    }
                    // RFC 6762 section 10.1: a goodbye withdraws the record with its own
                    // data; for other data it is a goodbye for a record we do not hold.
                    if (record->IsLeaving()) return CacheEvent_Refreshed;
                    nic->second.Erase(list, same);
                    nic->second.Append(list, record);
                    return CacheEvent_Changed;
                }
            }
        }
    }

    // RFC 6762 section 10.1: a goodbye for a record we do not hold is passed on but not kept.
    if (record->IsLeaving()) return CacheEvent_Refreshed;

    if (nic != _records.end() && nic->second.RecordCount() >= _maxRecordsPerInterface) {
        if (!_boundReported) {
            _boundReported = true;
            TMDNS_LOG(3, "Qcache: cache of ifidx:%d holds %zu records, new records are not stored",
                      static_cast<int>(ifIndex), nic->second.RecordCount());
        }
        return CacheEvent_None;
    }
    if (nic == _records.end()) nic = _records.try_emplace(ifIndex).first;
    nic->second.Append(nic->second.ListFor(record->Name(), record->Type()), record);
    return CacheEvent_Added;
}

void recordcache::UpdateFromResponse(uint32_t ifIndex, const DnsMessage& message) {
    std::vector<std::pair<CacheEvent, CacheRecordPtr>> results;
    for (const MessageSection section : {Answers, Authorities, Additional}) {
        for (const auto& entry : message._sections.at(section)) {
            auto record = std::dynamic_pointer_cast<dnsresrecord>(entry);
            if (!record) continue;
            // A goodbye (TTL 0) expires one second later (RFC 6762 section 10.1).
            if (record->IsExpired()) record->SetTtl(1);
            const CacheEvent event = Store(ifIndex, record);
            if (event != CacheEvent_None) results.emplace_back(event, std::move(record));
        }
    }
    // Outside the cache mutex: the owners may call back into the cache.
    for (const auto& [event, record] : results) {
        Notify(GatherInterests(ifIndex, record->Name(), record->Type()), ifIndex, event, record);
    }
}

bool recordcache::GetRecords(uint32_t ifIndex, const dnsname& name, uint16_t type, CacheRecordList& out) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    const auto nic = _records.find(ifIndex);
    if (type != kTypeAny) {
        if (nic == _records.end()) return false;
        const CacheRecordList* list = nic->second.Find(name, type);
        if (list == nullptr) return false;
        out = *list;
        return true;
    }
    if (nic != _records.end()) {
        const auto byName = nic->second.Names().find(name);
        if (byName != nic->second.Names().end()) {
            for (const auto& [recordType, list] : byName->second) out.insert(out.end(), list.begin(), list.end());
        }
    }
    return !out.empty();
}

void recordcache::CollectKeepAlive(CacheRecordList& out) {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    for (const auto& [ifIndex, nic] : _records) {
        for (const auto& [name, types] : nic.Names()) {
            for (const auto& [type, list] : types) {
                for (const auto& record : list) {
                    const uint64_t stage = record->RefreshStage();
                    if (stage >= std::size(kKeepAliveThresholds)) continue;
                    const int percent = record->RemainingPercent();
                    if (std::abs(percent - kKeepAliveThresholds[stage]) < kKeepAliveWindow) {
                        record->SetRefreshStage(stage + 1);
                        out.push_back(record);
                    }
                }
            }
        }
    }
}

void recordcache::Sweep() {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    _boundReported = false;
    std::vector<std::tuple<uint32_t, CallbackList, CacheRecordPtr>> removed;

    for (auto nic = _records.begin(); nic != _records.end();) {
        auto& names = nic->second._names;
        for (auto byName = names.begin(); byName != names.end();) {
            for (auto byType = byName->second.begin(); byType != byName->second.end();) {
                // Every record of the list has the same interface, name and type.
                CallbackList callbacks = GatherInterests(nic->first, byName->first, byType->first);
                CacheRecordList& list = byType->second;
                for (auto it = list.begin(); it != list.end();) {
                    if ((*it)->IsExpired()) {
                        if (!callbacks.empty()) removed.emplace_back(nic->first, callbacks, *it);
                    } else if (!callbacks.empty() || nic->second.IsReferenced(**it)) {
                        ++it;
                        continue;
                    }
                    const auto next = it - list.begin();
                    nic->second.Erase(list, it);
                    it = list.begin() + next;
                }
                byType = list.empty() ? byName->second.erase(byType) : std::next(byType);
            }
            byName = byName->second.empty() ? names.erase(byName) : std::next(byName);
        }
        nic = nic->second.empty() ? _records.erase(nic) : std::next(nic);
    }

    // Still under the cache mutex, but with the walk over: a callback that reads the
    // cache sees it consistent and invalidates no iterator of ours.
    for (const auto& [ifIndex, callbacks, record] : removed) Notify(callbacks, ifIndex, CacheEvent_Removed, record);
}

std::string recordcache::Dump() const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    std::string text;
    for (const auto& [ifIndex, nic] : _records) {
        text += "cache for index: " + std::to_string(ifIndex) + "\n";
        for (const auto& [name, types] : nic.Names()) {
            text += "  " + name.ToString() + "\n";
            for (const auto& [type, list] : types) {
                for (const auto& record : list) text += "     " + RecordTextWithoutOwner(*record) + "\n";
            }
        }
    }
    return text;
}

void recordcache::Flush(uint32_t ifIndex) {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    if (ifIndex == 0) {
        _records.clear();
    } else {
        _records.erase(ifIndex);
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

size_t recordcache::RecordCount(uint32_t ifIndex) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    const auto nic = _records.find(ifIndex);
    return nic == _records.end() ? 0 : nic->second.RecordCount();
}

CacheRecordList recordcache::Records(uint32_t ifIndex) const {
    std::lock_guard<std::recursive_mutex> lock(_cacheMutex);
    CacheRecordList out;
    const auto nic = _records.find(ifIndex);
    if (nic == _records.end()) return out;
    out.reserve(nic->second.RecordCount());
    for (const auto& [name, types] : nic->second.Names()) {
        for (const auto& [type, list] : types) out.insert(out.end(), list.begin(), list.end());
    }
    return out;
}

}  // namespace tmdns
