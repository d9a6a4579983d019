#include "engine/responder/announcer.h"

#include <arpa/inet.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <regex>
#include <stdexcept>

#include "diag/clog.h"
#include "diag/utf8.h"
#include "engine/dns/dnsrecords.h"
#include "engine/dns/servicetype.h"
#include "engine/dns/servicetypepattern.h"
#include "engine/responder/hostnameclaims.h"
#include "engine/sched/handlehash.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

constexpr uint16_t kTypeAny = dnstype::ANY;

const char* StateText(NotificationState state) { return state == Added ? "Added" : "Removed"; }

std::string TimeText(const boost::posix_time::ptime& t) { return boost::posix_time::to_simple_string(t); }

// The first authority record that `q` asks about (the record a probe proposes, RFC 6762
// section 8.2), or null when `q` is not part of a probe.
std::shared_ptr<dnsresrecord> FindProbeRecord(const DnsMessage& query, const dnsrecord& q) {
    for (size_t i = 0; i < query.SectionSize(Authorities); ++i) {
        auto p = std::dynamic_pointer_cast<dnsresrecord>(query.GetRecord(Authorities, i));
        if (p && AnswersQuestion(q, *p)) return p;
    }
    return nullptr;
}

}  // namespace

// --- rules ---

std::string announcer::TruncateUtf8(std::string label, size_t limit) {
    label.resize(diag::Utf8PrefixLength(label.data(), label.size(), limit));
    return label;
}

std::string announcer::EffectiveLabel(const std::string& given, const std::function<std::string()>& defaultLabel) {
    const std::string label = (given.empty() || given == ".") ? defaultLabel() : given;
    return TruncateUtf8(label, dnsname::kMaxLabelLength);
}

std::pair<std::string, std::vector<std::string>> announcer::SplitServiceType(const std::string& given) {
    static const std::regex typePattern(kServiceTypePattern);
    static const std::regex subtypePattern(kSubtypePattern);
    const std::string text = CanonicalServiceType(given);
    std::smatch match;
    if (!std::regex_search(text, match, typePattern)) return {};
    std::pair<std::string, std::vector<std::string>> result;
    result.first = match[1].str();
    auto position = match[0].second;
    while (result.second.size() < kMaxSubtypes &&
           std::regex_search(position, text.cend(), match, subtypePattern)) {
        result.second.push_back(match[1].str());
        position = match[0].second;
    }
    return result;
}

uint64_t announcer::ComputeHandle(uint32_t ifindex, const std::string& baseLabel, const std::string& serviceType,
                                  const std::string& domain, uint16_t port, TmdnsAdvertiseCallback callback,
                                  void* context) {
    using namespace handlehash;
    uint64_t seed = 0;
    seed = Combine(seed, ifindex);
    seed = Combine(seed, String(baseLabel));
    seed = Combine(seed, String(serviceType));
    seed = Combine(seed, String(domain));
    seed = Combine(seed, port);
    seed = Combine(seed, Pointer(reinterpret_cast<const void*>(callback)));
    seed = Combine(seed, Pointer(context));
    return seed;
}

int announcer::CompareRdata(const dnsresrecord& ours, const dnsresrecord& theirs) {
    // Room for any rdata (rdlength is 16 bits); names are written without compression.
    constexpr size_t kRdataLimit = 65536;
    std::vector<uint8_t> a(kRdataLimit), b(kRdataLimit);
    const size_t lengthA = ours.SerializeRdata(NoCompression, a.data(), 0, kRdataLimit).value_or(0);
    const size_t lengthB = theirs.SerializeRdata(NoCompression, b.data(), 0, kRdataLimit).value_or(0);
    const size_t common = std::min(lengthA, lengthB);
    for (size_t i = 0; i < common; ++i) {
        if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
    }
    if (lengthA == lengthB) return 0;
    return lengthA < lengthB ? -1 : 1;
}

// --- construction ---

std::shared_ptr<announcer> announcer::Create(uint32_t ifindex, const std::string& instanceLabel,
                                             const std::string& serviceType, const std::string& domain,
                                             uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback,
                                             void* context, ResponderEnvironmentPtr env) {
    std::shared_ptr<announcer> self(
        new announcer(ifindex, instanceLabel, serviceType, domain, port, std::move(txt), callback, context, std::move(env)));
    std::weak_ptr<announcer> weak = self;
    self->_cacheNotification = std::make_shared<InterestFunction>(
        [weak](uint32_t i, CacheEvent event, std::shared_ptr<dnsresrecord> record) {
            auto strong = weak.lock();
            return strong ? strong->OnCacheNotification(i, event, record) : true;
        });
    self->_hostNameNotification = std::make_shared<InterestFunction>(
        [weak](uint32_t, CacheEvent event, std::shared_ptr<dnsresrecord> record) {
            auto strong = weak.lock();
            return strong && event != CacheEvent_Removed ? strong->OnHostNameNotification(record) : true;
        });
    self->_handle = ComputeHandle(ifindex, self->_baseLabel, self->_serviceType, self->_domain, port, callback, context);
    return self;
}

announcer::announcer(uint32_t ifindex, const std::string& instanceLabel, const std::string& serviceType,
                     const std::string& domain, uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback,
                     void* context, ResponderEnvironmentPtr env)
    : _env(env ? std::move(env) : CurrentResponderEnvironment()),
      _ifindex(ifindex),
      _domain(domain),
      _txt(std::move(txt)),
      _port(port),
      _callback(callback),
      _context(context) {
    _baseLabel = EffectiveLabel(instanceLabel, [this] { return _env->DefaultInstanceLabel(); });
    _instanceLabel = _baseLabel;
    auto [type, subtypes] = SplitServiceType(serviceType);
    if (type.empty()) throw std::invalid_argument("bad service type: " + serviceType);
    _serviceType = std::move(type);
    _subtypes = std::move(subtypes);
    _domainName = dnsname::FromLabel(_domain.empty() ? std::string("local") : _domain);
    _hostName = dnsname::FromLabel(_env->HostLabel()) + _domainName;
    _serviceTypeName = dnsname(_serviceType) + _domainName;
    _instanceName = dnsname::FromLabel(_instanceLabel) + _serviceTypeName;
    const dnsname sub = dnsname::FromLabel("_sub");
    for (const auto& subtype : _subtypes) _subtypeNames.push_back(dnsname::FromLabel(subtype) + sub + _serviceTypeName);
    _rrset = BuildRecordSet(_txt);
    Reset();
}

announcer::~announcer() {
    if (_holdsSuspensionShare.exchange(false)) ReleaseSuspensionShare();
}

std::shared_ptr<const dnsrrset> announcer::BuildRecordSet(const TxtData& txt) const {
    ResponderEnvironmentPtr env = _env;
    return std::make_shared<const dnsrrset>(_ifindex, _instanceName, _serviceTypeName, _subtypeNames, _hostName, _domainName, _port, txt,
                    [env](uint32_t i) { return env->GetHostRecords(i); });
}

// --- read access ---

std::string announcer::InstanceLabel() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _instanceLabel;
}

dnsname announcer::InstanceName() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _instanceName;
}

std::shared_ptr<const dnsrrset> announcer::RecordSet() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _rrset;
}

std::vector<uint32_t> announcer::CapturedIfIndices() const {
    std::lock_guard<std::mutex> lock(_mutex);
    return _capturedIfIndices;
}

bool announcer::HoldsNameOn(uint32_t ifindex) const {
    std::lock_guard<std::mutex> lock(_mutex);
    return std::binary_search(_heldIfIndices.begin(), _heldIfIndices.end(), ifindex);
}

bool announcer::AnswersOn(uint32_t ifindex) const {
    if (_ifindex != 0 && _ifindex != ifindex) return false;
    const AnnouncerState state = _state.load();
    if (state == Announcing || state == Announced) return true;
    // While the name is claimed again (a link came), it stays answered where it is held.
    const bool reclaiming = state == Probing || state == LostTieBreak || state == RestartProbing ||
                            state == AvoidingProbeConflict;
    return reclaiming && HoldsNameOn(ifindex);
}

void announcer::ForgetHeldInterfaces() {
    std::lock_guard<std::mutex> lock(_mutex);
    _heldIfIndices.clear();
}

// --- the step task ---

const TaskPtr& announcer::StepTask() {
    std::call_once(_stepOnce, [this] {
        std::weak_ptr<announcer> weak = weak_from_this();
        _stepTask = std::make_shared<TaskFunction>([weak](bool arg) {
            auto self = weak.lock();
            if (self && self->State() != Stopped) {
                try {
                    self->ann();
                } catch (const std::exception& e) {
                    TMDNS_LOG(2, "ann() failed: %s", e.what());
                }
            }
            return arg;
        });
    });
    return _stepTask;
}

void announcer::ScheduleStep(int64_t delayMs) {
    _env->Scheduler().Schedule(static_cast<int32_t>(std::clamp<int64_t>(delayMs, 0, INT32_MAX)), StepTask());
}

void announcer::CancelStep() { _env->Scheduler().Cancel(StepTask()); }

void announcer::Send(uint32_t ifindex, const std::shared_ptr<DnsMessage>& message) {
    _env->Send(ifindex, 0, message, nullptr);
}

// --- lifecycle ---

void announcer::ResetInterfaceNotificationState() {
    const std::vector<uint32_t> indices = _env->InterfaceIndices();
    size_t count = 0;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (_ifindex != 0) {
            _capturedIfIndices.clear();
            if (std::find(indices.begin(), indices.end(), _ifindex) != indices.end()) _capturedIfIndices.push_back(_ifindex);
        } else {
            _capturedIfIndices = indices;
        }
        // A name is held only where the announcer still serves.
        std::erase_if(_heldIfIndices, [&](uint32_t i) {
            return std::find(_capturedIfIndices.begin(), _capturedIfIndices.end(), i) == _capturedIfIndices.end();
        });
        count = _capturedIfIndices.size();
    }
    TMDNS_LOG(5, "ResetInterfaceNotificationState _capturedIfIndices.size() = %d", static_cast<int>(count));
}

void announcer::Reset() {
    ForgetHeldInterfaces();
    ResetInterfaceNotificationState();
    if (_notifystate.load() != Removed) Notify(Removed);
    _state.store(Probing);
    _renameCounter.store(2);
    _nameconflictdetected.store(0);
    _probeCount.store(0);
}

void announcer::Notify(NotificationState state) {
    TMDNS_LOG(5, "_notifystate = %s", StateText(state));
    _notifystate.store(state);
    auto self = shared_from_this();
    // The label of this moment: a rename before the callback runs must not change which name
    // the owner is told it gained or lost.
    _env->Enqueue(std::make_shared<CallbackFunction>(
        [self, state, label = InstanceLabel()] { self->InvokeCallback(state, label); }));
}

void announcer::InvokeCallback(NotificationState state, const std::string& label) {
    TMDNS_LOG(5, "Invoking callback: state=%d, instance=%s, type=%s, domain=%s", static_cast<int>(state), label.c_str(),
              _serviceType.c_str(), _domain.c_str());
    if (_callback != nullptr) {
        _callback(_handle, TMDNS_Success, state, label.c_str(), _serviceType.c_str(), _domain.c_str(), _context);
    }
}

void announcer::Start() {
    _env->RegisterInterest(_ifindex, _hostName, kTypeAny, _hostNameNotification);
    Reset();
    if (_env->HasSockets()) ScheduleStep(0);
}

void announcer::UpdateTextRecord(TxtData txt) {
    // On the engine thread, where every response is sent: a response scheduled before the
    // update either left before it or leaves after it with the new data.
    auto self = shared_from_this();
    _env->Scheduler().RunOnEngineThread(std::make_shared<TaskFunction>([self, txt](bool arg) {
        self->ApplyTextRecord(txt);
        return arg;
    }));
}

void announcer::ApplyTextRecord(TxtData txt) {
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _txt = std::move(txt);
        _rrset = BuildRecordSet(_txt);  // reads the current instance name under the lock
    }
    _env->Scheduler().Cancel(TxtRepeatTask());
    const AnnouncerState state = _state.load();
    if (state == Probing || state == Suspended || state == Stopped) return;
    SendTxtRecord();
    _env->Scheduler().Schedule(kTxtUpdateRepeatMs, TxtRepeatTask());
}

void announcer::SendTxtRecord() {
    auto response = std::make_shared<DnsResponseMessage>();
    response->AddRecord(Answers, RecordSet()->Txt());
    for (const uint32_t index : CapturedIfIndices()) {
        TMDNS_LOG(5, "Sending Updated txt record on i/f %d", static_cast<int>(index));
        TMDNS_LOG(5, "%s", response->ToString().c_str());
        Send(index, response);
        // A multicast of the record like an announcement: the one-second rule counts from here.
        _env->RememberMulticast(index, *response);
    }
}

const TaskPtr& announcer::TxtRepeatTask() {
    std::call_once(_txtRepeatOnce, [this] {
        std::weak_ptr<announcer> weak = weak_from_this();
        _txtRepeatTask = std::make_shared<TaskFunction>([weak](bool arg) {
            auto self = weak.lock();
            if (!self) return arg;
            // Only while the instance is claimed; the data sent are the current ones.
            const AnnouncerState state = self->State();
            if (state == Announcing || state == Announced) self->SendTxtRecord();
            return arg;
        });
    });
    return _txtRepeatTask;
}

bool announcer::TxtFits(const TxtData& txt) const {
    return dnsrrset::TxtWire(txt).size() <= dnsrrset::MaxTxtWireSize(_serviceTypeName);
}

void announcer::RefreshTxtRecords(DnsMessage& message) const {
    std::shared_ptr<const dnsrrset> set;
    for (const MessageSection section : {Answers, Authorities, Additional}) {
        for (auto& record : message._sections[section]) {
            // The type first, and a plain cast: every announcer walks every response sent.
            if (!record || record->Type() != dnstype::TXT) continue;
            if (!set) set = RecordSet();
            // The set's own records (either variant) are the current data.
            if (record == set->TxtRecord(false) || record == set->TxtRecord(true)) continue;
            const auto* txt = dynamic_cast<const dnstxt*>(record.get());
            if (txt == nullptr) continue;
            const auto& current = set->Txt();
            if (!(txt->Name() == current->Name()) || txt->Rdata() == current->Rdata()) continue;
            auto fresh = std::make_shared<dnstxt>(txt->Name(), txt->Class(), txt->CacheFlush(), txt->Ttl(),
                                                  current->Rdata());
            fresh->SetSavedCacheFlush(txt->SavedCacheFlush());
            TMDNS_LOG(4, "response carries the current TXT data of %s", txt->Name().ToString().c_str());
            record = std::move(fresh);
        }
    }
}

void announcer::OnInterfaceChange(bool added, uint32_t, uint16_t) {
    TraceScope trace(5, "void __cdecl tmdns::announcer::OnInterfaceChange(bool,unsigned int,unsigned short)");
    const std::vector<uint32_t> before = CapturedIfIndices();
    ResetInterfaceNotificationState();
    const std::vector<uint32_t> after = CapturedIfIndices();
    const bool gained = added && std::any_of(after.begin(), after.end(), [&](uint32_t i) {
        return std::find(before.begin(), before.end(), i) == before.end();
    });
    bool claimPending = false;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        claimPending = _reclaimSettle.Pending();
    }
    // Without a gained interface the claim stays as it is: the step goes on where it was and
    // the name stays answered where it is held. Changes while a claim waits belong to its
    // burst (a link that got its first address gets the next ones).
    if (!gained && !claimPending) return;
    const AnnouncerState state = _state.load();
    // Suspended or on its way there: Resume claims again on every interface.
    if (state == Suspending || state == Suspended || state == Stopped) return;
    bool holdsAny = false;
    boost::posix_time::ptime due;
    const auto now = platform::SteadyNow();
    {
        std::lock_guard<std::mutex> lock(_mutex);
        holdsAny = !_heldIfIndices.empty();
        due = _reclaimSettle.Change(now);
    }
    // The owner is told of a loss only when the name is held nowhere any more.
    if (!holdsAny && _notifystate.load() != Removed) Notify(Removed);
    _state.store(Probing);
    _nameconflictdetected.store(0);
    _probeCount.store(0);
    _renameCounter.store(2);
    CancelStep();
    if (_env->HasSockets()) ScheduleStep((due - now).total_milliseconds());
}

void announcer::Suspend() {
    TraceScope trace(5, "void __cdecl tmdns::announcer::Suspend(void)");
    // One share per announcer, however often it is suspended before its step runs.
    if (!_holdsSuspensionShare.exchange(true)) TakeSuspensionShare();
    _state.store(Suspending);
    CancelStep();
    ScheduleStep(0);
}

void announcer::Resume() {
    TraceScope trace(5, "void __cdecl tmdns::announcer::Resume(void)");
    // A resumption before the suspension step ran: that step will not run, so its share goes.
    if (_holdsSuspensionShare.exchange(false)) ReleaseSuspensionShare();
    ForgetHeldInterfaces();
    ResetInterfaceNotificationState();
    if (_notifystate.load() != Removed) Notify(Removed);
    _state.store(Probing);
    _nameconflictdetected.store(0);
    _probeCount.store(0);
    _renameCounter.store(2);
    CancelStep();
    ScheduleStep(0);
}

bool announcer::StopTask(bool arg) {
    CancelStep();
    _env->Scheduler().Cancel(TxtRepeatTask());
    _env->UnregisterInterest(_ifindex, _hostName, kTypeAny, _hostNameNotification);
    _env->UnregisterInterest(_ifindex, InstanceName(), kTypeAny, _cacheNotification);
    TMDNS_LOG(4, "ann unregister interest with cache %p", static_cast<const void*>(this));
    SendGoodbyeIfNeeded();
    ForgetHeldInterfaces();
    if (_holdsSuspensionShare.exchange(false)) ReleaseSuspensionShare();
    return arg;
}

void announcer::StopAndWait() {
    MarkStopped();
    auto self = shared_from_this();
    _env->Scheduler().RunOnEngineThread(std::make_shared<TaskFunction>([self](bool arg) { return self->StopTask(arg); }));
}

void announcer::FinishSuspension() { WorkSuspending(); }

// --- the step ---

void announcer::ann() {
    const AnnouncerState state = _state.load();
    TMDNS_LOG(5, "ann() %d  now: %s tie:%s", static_cast<int>(state), TimeText(platform::SteadyNow()).c_str(),
              TimeText(_tieTime).c_str());
    int64_t delayMs = -1;  // -1: no further step
    switch (state) {
        case Probing:
            delayMs = WorkProbing();
            break;
        case Announcing:
            delayMs = WorkAnnouncing();
            break;
        case Suspending:
            WorkSuspending();
            break;
        case AvoidingProbeConflict:
            TMDNS_LOG(5, "isAvoidingProbeConflict...");
            _env->UnregisterInterest(_ifindex, InstanceName(), kTypeAny, _cacheNotification);
            _probeCount.store(0);
            Cas(AvoidingProbeConflict, Probing);
            delayMs = 0;
            break;
        case LostTieBreak: {
            Cas(LostTieBreak, RestartProbing);
            const int64_t elapsedUs = (platform::SteadyNow() - _tieTime).total_microseconds();
            delayMs = std::max<int64_t>(0, kTieBreakDeferUs - elapsedUs) / 1000;
            break;
        }
        case RestartProbing:
            Cas(RestartProbing, Probing);
            _probeCount.store(0);
            delayMs = 0;
            break;
        default:
            return;
    }
    const AnnouncerState now = _state.load();
    if (delayMs >= 0 && now != Suspended && now != Stopped && now != Announced) ScheduleStep(delayMs);
}

int64_t announcer::WorkProbing() {
    TMDNS_LOG(5, "isProbing...");
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _reclaimSettle.Settled();  // a later gained interface restarts this series
    }
    ResolveNameConflict();
    if (_state.load() == Probing) {
        const dnsname inst = InstanceName();
        auto probe = std::make_shared<DnsQueryMessage>();
        // RFC 6762 section 8.1: only the first probe asks for a unicast reply (QU).
        probe->AddRecord(Questions, std::make_shared<dnsquestion>(inst, kTypeAny, dnsclass::IN, _probeCount.load() == 0));
        probe->AddRecord(Authorities, std::make_shared<dnssrv>(inst, dnsclass::IN, false, kHostRecordTtl, 0, 0,
                                                               htons(_port), _hostName));
        if (_probeCount.load() == 0) {
            TMDNS_LOG(4, "ann register interest with cache %p", static_cast<const void*>(this));
            _env->RegisterInterest(_ifindex, inst, kTypeAny, _cacheNotification);
        }
        if (_state.load() == Probing) {
            TMDNS_LOG(5, "Sending probe on i/f %d", static_cast<int>(_ifindex));
            TMDNS_LOG(5, "%s", probe->ToString().c_str());
            Send(_ifindex, probe);
        }
    }
    if (_probeCount.fetch_add(1) + 1 == kProbeCount) {
        _announcementCount.store(0);
        Cas(Probing, Announcing);
    }
    const AnnouncerState state = _state.load();
    return (state == Probing || state == Announcing) ? kProbeIntervalMs : kProbeConflictBackoffMs;
}

int64_t announcer::WorkAnnouncing() {
    TMDNS_LOG(5, "isAnnouncing...");
    ResolveNameConflict();
    try {
        const dnsquestion question(_serviceTypeName, dnstype::PTR, dnsclass::IN, false);
        const auto set = RecordSet();
        for (const uint32_t index : CapturedIfIndices()) {
            auto response = set->Answer(index, question);
            if (!response) continue;
            TMDNS_LOG(5, "Sending announcement on i/f %d", static_cast<int>(index));
            TMDNS_LOG(5, "%s", response->ToString().c_str());
            Send(index, response);
            // An announcement is a multicast of its records: a query right after it is not
            // answered with the same records within the second (RFC 6762 section 6).
            _env->RememberMulticast(index, *response);
            std::lock_guard<std::mutex> lock(_mutex);
            const auto at = std::lower_bound(_heldIfIndices.begin(), _heldIfIndices.end(), index);
            if (at == _heldIfIndices.end() || *at != index) _heldIfIndices.insert(at, index);
        }
        if (_notifystate.load() == Removed) Notify(Added);
        const uint64_t count = _announcementCount.fetch_add(1) + 1;
        if (count >= kAnnouncementCount) {
            Cas(Announcing, Announced);
            return -1;
        }
        // RFC 6762 section 8.3: the interval doubles, starting at one second.
        return int64_t{1000} << (count - 1);
    } catch (const std::runtime_error& e) {
        // For example an interface without addresses: claim the name again from the start.
        TMDNS_LOG(2, "announcing failed, probing again: %s", e.what());
        Reset();
        return 0;
    }
}

void announcer::WorkSuspending() {
    // Whoever turns Suspending into Suspended does the work, so the goodbye goes out once even
    // when the teardown finishes the suspension while the step is due.
    if (!Cas(Suspending, Suspended)) return;
    TMDNS_LOG(5, "isSuspending...");
    _env->UnregisterInterest(_ifindex, InstanceName(), kTypeAny, _cacheNotification);
    SendGoodbyeIfNeeded();
    ForgetHeldInterfaces();
    if (_holdsSuspensionShare.exchange(false)) ReleaseSuspensionShare();
}

bool announcer::ResolveNameConflict() {
    const uint32_t flag = _nameconflictdetected.load();
    TMDNS_LOG(4, "ResolveNameConflict _nameconflictdetected %d", static_cast<int>(flag));
    if (flag == 0) return false;
    const AnnouncerState state = _state.load();
    if (!((state == Probing && _probeCount.load() > 0) || (state == Announcing && _announcementCount.load() == 0))) {
        return false;
    }
    uint32_t expected = 1;
    if (!_nameconflictdetected.compare_exchange_strong(expected, 0)) return true;
    TMDNS_LOG(4, "Name conflict!");

    const auto now = platform::SteadyNow();
    const auto window = boost::posix_time::microseconds(kConflictWindowUs);
    // RFC 6762 section 8.1: after 15 conflicts within 10 s every further probe series waits 5 s.
    // The limit stays in force while conflicts keep coming (its waits would otherwise empty the
    // window and let a peer force bursts of renames again); 10 s without one lift it.
    if (!_conflictTimes.empty() && now - _conflictTimes.back() > window) _probeRateLimited = false;
    _conflictTimes.push_back(now);
    std::erase_if(_conflictTimes, [&](const auto& t) { return t < now - window; });
    if (_conflictTimes.size() >= kMaxRecentConflicts) _probeRateLimited = true;
    if (_conflictTimes.size() > kMaxRecentConflicts)
        _conflictTimes.erase(_conflictTimes.begin(), _conflictTimes.end() - kMaxRecentConflicts);
    if (_probeRateLimited) Cas(Probing, AvoidingProbeConflict);
    // The name we held is given up. Where it was announced (a conflict while it is claimed
    // again on a new link), the peers hear it go (RFC 6762 section 10.1); its owner hears of
    // it before the new one is claimed.
    std::vector<uint32_t> held;
    {
        std::lock_guard<std::mutex> lock(_mutex);
        held.swap(_heldIfIndices);
    }
    if (!held.empty()) SendGoodbye(held);
    if (_notifystate.load() == Added) Notify(Removed);
    _env->UnregisterInterest(_ifindex, InstanceName(), kTypeAny, _cacheNotification);
    RenameInstance();
    _probeCount.store(0);
    return true;
}

void announcer::RenameInstance() {
    // RFC 6763 section 9 style names: "Base [2]", "Base [3]", never "Base [2] [3]".
    const std::string suffix = " [" + std::to_string(_renameCounter.fetch_add(1)) + "]";
    std::string label = TruncateUtf8(_baseLabel, dnsname::kMaxLabelLength - suffix.size()) + suffix;
    dnsname name = dnsname::FromLabel(label) + _serviceTypeName;
    std::lock_guard<std::mutex> lock(_mutex);
    _instanceLabel = std::move(label);
    _instanceName = name;
    auto renamed = std::make_shared<dnsrrset>(*_rrset);
    renamed->SetInstance(std::move(name));
    _rrset = std::move(renamed);
}

void announcer::SendGoodbyeIfNeeded() {
    TMDNS_LOG(5, "SendGoodbyeIfNeeded: _notifystate = %s", StateText(_notifystate.load()));
    if (_notifystate.load() != Added) return;
    const std::vector<uint32_t> indices = CapturedIfIndices();
    TMDNS_LOG(5, "SendGoodbyeIfNeeded: count of captured i/f's %d", static_cast<int>(indices.size()));
    SendGoodbye(indices);
    Notify(Removed);
}

void announcer::SendGoodbye(const std::vector<uint32_t>& indices) {
    // RFC 6762 section 10.1: the PTR records with TTL 0 — the service type's and each subtype's,
    // so that subtype browsers see the instance go too.
    auto goodbye = std::make_shared<DnsResponseMessage>();
    const dnsname instance = InstanceName();
    goodbye->AddRecord(Answers, std::make_shared<dnsptr>(_serviceTypeName, dnsclass::IN, false, 0, instance));
    for (const dnsname& subtype : _subtypeNames)
        goodbye->AddRecord(Answers, std::make_shared<dnsptr>(subtype, dnsclass::IN, false, 0, instance));
    {
        // The goodbyes have left when this returns, even within a pass whose sends leave at
        // its end: the caller may release the machine to sleep next.
        const auto sends = _env->BeginSendBatch();
        for (const uint32_t index : indices) {
            TMDNS_LOG(5, "Sending goodbye on i/f %d", static_cast<int>(index));
            Send(index, goodbye);
        }
    }
}

// --- received traffic ---

bool announcer::ConflictsWithOurs(const dnsresrecord& record) const {
    // RFC 6762 section 9: only a record with the name, type and class of one of our unique
    // records and other data conflicts with it. Records of other types under our name (an A
    // record, HINFO) claim nothing of ours; one with our data is our own, heard on another
    // interface of the same link, say. A goodbye withdraws a record and claims nothing: the
    // cache hands it on with the TTL 0 turned into 1 (it expires a second later).
    if (record.IsLeaving()) return false;
    const auto set = RecordSet();
    std::shared_ptr<const dnsresrecord> ours;
    switch (record.Type()) {
        case dnstype::SRV: ours = set->Srv(); break;
        case dnstype::TXT: ours = set->Txt(); break;
        case dnstype::NSEC: ours = set->InstanceNsec(); break;
        default: return false;
    }
    return record.Class() == ours->Class() && record.Name() == ours->Name() && !SameRecordData(*ours, record);
}

bool announcer::OnCacheNotification(uint32_t, CacheEvent event, const std::shared_ptr<dnsresrecord>& record) {
    if (event == CacheEvent_Removed) return true;
    TMDNS_LOG(4, "ann cache notification %p %d", static_cast<const void*>(this), static_cast<int>(_state.load()));
    if (!record || !ConflictsWithOurs(*record)) return true;
    switch (_state.load()) {
        case Probing:
        case LostTieBreak:
        case RestartProbing: {
            uint32_t expected = 0;
            _nameconflictdetected.compare_exchange_strong(expected, 1);
            TMDNS_LOG(4, "_nameconflictdetected %d", static_cast<int>(_nameconflictdetected.load()));
            break;
        }
        case Announcing:
        case Announced:
            // RFC 6762 section 9: the contested name goes back to probing, answered nowhere.
            ForgetHeldInterfaces();
            _probeCount.store(0);
            if (!Cas(Announcing, Probing)) Cas(Announced, Probing);
            CancelStep();
            ScheduleStep(0);
            break;
        default:
            break;
    }
    return true;
}

bool announcer::OnHostNameNotification(const std::shared_ptr<dnsresrecord>& record) {
    if (!record || (record->Type() != dnstype::A && record->Type() != dnstype::AAAA)) return true;
    // Ours on any interface: with two interfaces on one link each hears the other's address.
    for (const uint32_t index : _env->InterfaceIndices()) {
        try {
            const HostRecords own = _env->GetHostRecords(index);
            for (const auto& address : {std::shared_ptr<dnsresrecord>(own.a), std::shared_ptr<dnsresrecord>(own.aaaa)}) {
                if (address && SameRecordData(*address, *record)) return true;
            }
        } catch (const std::runtime_error&) {
            // An interface without addresses has none that could match.
        }
    }
    char text[INET6_ADDRSTRLEN] = {};
    if (const auto* a = dynamic_cast<const dnsa*>(record.get())) {
        inet_ntop(AF_INET, a->GetAddress().data(), text, sizeof text);
    } else if (const auto* aaaa = dynamic_cast<const dnsaaaa*>(record.get())) {
        inet_ntop(AF_INET6, aaaa->GetAddress().data(), text, sizeof text);
    }
    hostnameclaims::Report(_hostName, text);
    return true;
}

void announcer::TieBreak(uint32_t ifindex, const DnsMessage& query) {
    const auto set = RecordSet();
    for (size_t i = 0; i < query.SectionSize(Questions); ++i) {
        const auto q = query.GetRecord(Questions, i);
        if (!q) continue;
        const auto p = FindProbeRecord(query, *q);
        if (!p) continue;
        const auto response = set->Answer(ifindex, *q);
        if (!response) continue;
        for (size_t j = 0; j < response->SectionSize(Answers); ++j) {
            const auto r = std::dynamic_pointer_cast<dnsresrecord>(response->GetRecord(Answers, j));
            if (!r || r->Type() != p->Type()) continue;
            // RFC 6762 section 8.2: class first, then the rdata byte by byte.
            int d = static_cast<int>(r->Class()) - static_cast<int>(p->Class());
            if (d == 0) d = CompareRdata(*r, *p);
            TMDNS_LOG(4, "Tie-Breaker %s", d < 0 ? "lost" : (d == 0 ? "tie" : "won"));
            if (d < 0) {
                _tieTime = platform::SteadyNow();
                Cas(Probing, LostTieBreak);
            }
        }
    }
}

void announcer::ProcessQuestions(uint32_t ifindex, const std::shared_ptr<DnsMessage>& query, ResponseList& responses) {
    const AnnouncerState state = _state.load();
    TMDNS_LOG(5, "ProcessQuestions... %d", static_cast<int>(state));
    if (!query) return;
    if (!AnswersOn(ifindex)) {
        if (state == Probing) TieBreak(ifindex, *query);
        return;
    }
    const auto set = RecordSet();
    const auto& source = query->_source;
    // RFC 6762 section 6.7: a query from a port other than 5353 comes from a legacy resolver.
    const bool legacy = source && source->Port() != kMdnsPort;
    for (size_t i = 0; i < query->SectionSize(Questions); ++i) {
        const auto q = query->GetRecord(Questions, i);
        if (!q) continue;
        TMDNS_LOG(4, "====finding answer to %s", q->ToString().c_str());
        // The legacy variants carry short TTLs and no cache-flush bits; the records are the
        // set's own, shared and never changed here.
        auto response = set->Answer(ifindex, *q, legacy);
        if (!response) {
            TMDNS_LOG(4, "====no response to %s", q->ToString().c_str());
            continue;
        }
        const bool probe = FindProbeRecord(*query, *q) != nullptr;
        if (!source || !(source->IsV4() || source->IsV6())) throw std::runtime_error("Unsupported IP version");
        response->_replyMode = legacy                  ? ReplyMode::LegacyUnicast
                               : q->UnicastResponse() ? ReplyMode::Unicast
                               : probe                ? ReplyMode::ProbeReply
                                                      : ReplyMode::Multicast;
        response->_answeredQuestion = q;
        if (legacy) {
            // RFC 6762 section 6.7: a legacy unicast reply repeats the query's id and question.
            response->_id = query->_id;
            response->AddRecord(Questions, q);
        }
        responses.push_back(std::move(response));
    }
}

}  // namespace tmdns
