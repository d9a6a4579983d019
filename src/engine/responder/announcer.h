#pragma once
// announcer: one advertised service instance of this host. It claims the instance name by
// probing (RFC 6762 section 8.1), defends it by simultaneous-probe tie-breaking (8.2),
// renames itself to "Name [2]", "Name [3]"... when another host owns the name (9),
// announces its records with doubling intervals (8.3), answers questions (6) and withdraws
// its PTR record with a goodbye (10.1) when stopped or suspended. All timed work is the step
// `ann`, a task of the engine's scheduler, so it always runs on the receive thread.
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/base/mdnsconstants.h"
#include "engine/base/tmdnstypes.h"
#include "engine/cache/recordcache.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsname.h"
#include "engine/responder/changesettle.h"
#include "engine/responder/dnsrrset.h"
#include "engine/responder/responderenv.h"
#include "engine/sched/taskscheduler.h"

namespace tmdns {

enum AnnouncerState : int {
    Probing = 1,
    Announcing = 2,
    Suspending = 3,
    Suspended = 4,
    Stopped = 5,
    AvoidingProbeConflict = 6,
    LostTieBreak = 7,
    RestartProbing = 8,
    Announced = 9,
};

using ResponseList = std::vector<std::shared_ptr<DnsMessage>>;

class announcer : public std::enable_shared_from_this<announcer> {
public:
    // RFC 6762 section 8.1: probes 250 ms apart, three of them.
    static constexpr int32_t kProbeIntervalMs = 250;
    static constexpr uint64_t kProbeCount = 3;
    // RFC 6762 section 8.3: announcements, the interval doubling from one second. Eight of
    // them: the last about 127.75 s after the start.
    static constexpr uint64_t kAnnouncementCount = 8;
    // RFC 6762 section 8.1: after 15 conflicts within 10 s, wait 5 s before each further probe
    // series, until 10 s pass without a conflict.
    static constexpr size_t kMaxRecentConflicts = 15;
    static constexpr int64_t kConflictWindowUs = 10'000'000;
    static constexpr int32_t kProbeConflictBackoffMs = 5000;
    // RFC 6762 section 8.2: the loser of a tie-break waits one second (here 1.1 s, so the
    // winner's announcement is surely out) before it probes again.
    static constexpr int64_t kTieBreakDeferUs = 1'100'000;
    // RFC 6762 section 8.4: new data is announced like a new record, so a TXT update goes out
    // a second time this long after the first.
    static constexpr int32_t kTxtUpdateRepeatMs = 1000;

    // Builds the announcer (instance label defaulted and cut to 63 bytes on a UTF-8
    // boundary; service type split into type and at most 15 subtypes) and binds its cache
    // notification. Throws the name errors of dnsname for labels and names it cannot make.
    static std::shared_ptr<announcer> Create(uint32_t ifindex, const std::string& instanceLabel,
                                             const std::string& serviceType, const std::string& domain,
                                             uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback,
                                             void* context, ResponderEnvironmentPtr env = {});
    announcer(const announcer&) = delete;
    announcer& operator=(const announcer&) = delete;
    ~announcer();

    // Watches the host name (OnHostNameNotification), Reset, then the first step at once if a
    // socket is open.
    void Start();
    // New TXT data, applied on the engine thread while the caller waits: a new record set;
    // unless probing, suspended or stopped the TXT record is sent at once and again
    // kTxtUpdateRepeatMs later (a later update cancels the pending repeat). Responses built
    // before leave with the new data (RefreshTxtRecords), so once this returns no datagram
    // carries the old data.
    void UpdateTextRecord(TxtData txt);
    // The TXT data fit into one datagram beside this instance's name (dnsrrset::MaxTxtWireSize).
    bool TxtFits(const TxtData& txt) const;
    // Replaces in `message` every TXT record of this instance whose data are not the current
    // ones by a record with the current data (name, class, flags and TTL kept). Receive thread,
    // just before a scheduled response is sent. A record of the current record set is current
    // and costs a pointer comparison.
    void RefreshTxtRecords(DnsMessage& message) const;
    // Captures the interfaces anew. An interface gained (a link came or came back) needs the
    // name probed and announced there (RFC 6762 section 8): the claim starts again once the
    // burst of changes has settled (changesettle), while the interfaces where the name is
    // held keep answering. Another address of an interface already served, or a removed one,
    // changes nothing here: the host's address records are announced again for it
    // (addressannouncer). Suspended and stopped announcers only capture.
    void OnInterfaceChange(bool added, uint32_t ifindex, uint16_t family);
    void Suspend();
    void Resume();
    // Tie-breaking while probing; answers while announcing or announced, and while the name
    // is claimed again on the interfaces where it is held. Throws
    // std::runtime_error "Unsupported IP version" for a query without an IPv4/IPv6 source,
    // and the record set's "no addresses for interface".
    void ProcessQuestions(uint32_t ifindex, const std::shared_ptr<DnsMessage>& query, ResponseList& responses);
    // Marks the announcer stopped; no step runs any more.
    void MarkStopped() { _state.store(Stopped); }
    // MarkStopped, then runs StopTask on the engine thread and waits until it has run.
    void StopAndWait();
    // The stop work (on the receive thread): cancel the step, drop the cache interest, send
    // the goodbye if Added was reported. Returns its argument.
    bool StopTask(bool arg);
    // Runs the pending suspension work (goodbye) now, on the calling thread, if the step has
    // not run it yet; used when the engine is torn down, so the goodbye is not lost with the
    // announcer.
    void FinishSuspension();

    // Read access.
    uint64_t Handle() const noexcept { return _handle; }
    std::string InstanceLabel() const;
    const std::string& BaseLabel() const noexcept { return _baseLabel; }
    const std::string& ServiceType() const noexcept { return _serviceType; }
    const std::string& Domain() const noexcept { return _domain; }
    uint16_t Port() const noexcept { return _port; }
    // The current record set, immutable: a TXT update or rename replaces it.
    std::shared_ptr<const dnsrrset> RecordSet() const;
    dnsname InstanceName() const;
    AnnouncerState State() const noexcept { return _state.load(); }
    // It answers questions received on interface `ifindex`: the advertisement covers the
    // interface and the name is claimed (Announcing or Announced), or is being claimed again (a
    // link came) while it stays held there. Not while it first probes, defers, suspends or is
    // stopped. ProcessQuestions answers while this holds, and a response built earlier keeps
    // only what the announcers that answer on its interface still give when it leaves
    // (announcermgr::PrepareResponse).
    bool AnswersOn(uint32_t ifindex) const;
    NotificationState NotifyState() const noexcept { return _notifystate.load(); }
    std::vector<uint32_t> CapturedIfIndices() const;
    // The current name was announced on the interface and is still claimed there: questions
    // arriving there are answered even while the name is probed again elsewhere.
    bool HoldsNameOn(uint32_t ifindex) const;
    const std::vector<std::string>& Subtypes() const noexcept { return _subtypes; }

    // --- rules, public for tests ---
    // Cuts `label` to at most `limit` bytes without splitting a UTF-8 sequence.
    static std::string TruncateUtf8(std::string label, size_t limit);
    // The label an advertisement uses for `given`: the default label for "" or ".", then cut.
    static std::string EffectiveLabel(const std::string& given, const std::function<std::string()>& defaultLabel);
    // The service type (first match of the pattern) and up to 15 subtypes after it.
    static std::pair<std::string, std::vector<std::string>> SplitServiceType(const std::string& text);
    // Boost's hash_combine over the identifying values, in 64 bits.
    static uint64_t ComputeHandle(uint32_t ifindex, const std::string& baseLabel, const std::string& serviceType,
                                  const std::string& domain, uint16_t port, TmdnsAdvertiseCallback callback,
                                  void* context);
    // RFC 6762 section 8.2: the rdata of each, uncompressed, compared as unsigned bytes;
    // -1, 0 or +1.
    static int CompareRdata(const dnsresrecord& ours, const dnsresrecord& theirs);

private:
    announcer(uint32_t ifindex, const std::string& instanceLabel, const std::string& serviceType,
              const std::string& domain, uint16_t port, TxtData txt, TmdnsAdvertiseCallback callback, void* context,
              ResponderEnvironmentPtr env);

    // The step and its pieces.
    void ann();
    int64_t WorkProbing();
    int64_t WorkAnnouncing();
    void WorkSuspending();
    bool ResolveNameConflict();
    void RenameInstance();
    void SendGoodbyeIfNeeded();
    void SendGoodbye(const std::vector<uint32_t>& indices);
    void ForgetHeldInterfaces();
    void ApplyTextRecord(TxtData txt);
    void SendTxtRecord();
    const TaskPtr& TxtRepeatTask();
    void Reset();
    void ResetInterfaceNotificationState();
    void Notify(NotificationState state);
    bool OnCacheNotification(uint32_t ifindex, CacheEvent event, const std::shared_ptr<dnsresrecord>& record);
    // A received address record of our host name: one that is none of our addresses is
    // reported (hostnameclaims).
    bool OnHostNameNotification(const std::shared_ptr<dnsresrecord>& record);
    void TieBreak(uint32_t ifindex, const DnsMessage& query);
    void InvokeCallback(NotificationState state, const std::string& label);
    bool ConflictsWithOurs(const dnsresrecord& record) const;
    void Send(uint32_t ifindex, const std::shared_ptr<DnsMessage>& message);

    const TaskPtr& StepTask();
    void ScheduleStep(int64_t delayMs);
    void CancelStep();
    bool Cas(AnnouncerState from, AnnouncerState to) { return _state.compare_exchange_strong(from, to); }
    std::shared_ptr<const dnsrrset> BuildRecordSet(const TxtData& txt) const;

    const ResponderEnvironmentPtr _env;
    std::atomic<NotificationState> _notifystate{Removed};

    // Guards the members that other threads read or replace while the step runs: the
    // captured interfaces, the current label and name, the TXT data and the record set. Never
    // held while sending, scheduling or calling out.
    mutable std::mutex _mutex;
    std::vector<uint32_t> _capturedIfIndices;
    // Captured interfaces where the current name was announced and is still claimed, ascending.
    std::vector<uint32_t> _heldIfIndices;
    changesettle _reclaimSettle;  // the changes that gained interfaces, until the claim restarts

    uint64_t _handle = 0;
    const uint32_t _ifindex;
    dnsname _instanceName;
    dnsname _serviceTypeName;
    dnsname _hostName;
    std::vector<dnsname> _subtypeNames;
    std::vector<std::string> _subtypes;
    std::string _instanceLabel;
    std::string _baseLabel;
    std::string _serviceType;
    const std::string _domain;
    dnsname _domainName;
    TxtData _txt;
    const uint16_t _port;
    const TmdnsAdvertiseCallback _callback;
    void* const _context;

    std::atomic<uint32_t> _renameCounter{2};
    std::atomic<uint64_t> _probeCount{0};
    std::vector<boost::posix_time::ptime> _conflictTimes;  // receive thread only; the newest 15
    bool _probeRateLimited = false;                        // receive thread only
    std::atomic<uint32_t> _nameconflictdetected{0};
    std::atomic<uint64_t> _announcementCount{0};
    boost::posix_time::ptime _tieTime;  // receive thread only
    std::once_flag _stepOnce;
    TaskPtr _stepTask;
    std::once_flag _txtRepeatOnce;
    TaskPtr _txtRepeatTask;  // the second send of a TXT update
    std::atomic<AnnouncerState> _state{Probing};
    std::atomic<bool> _holdsSuspensionShare{false};
    std::shared_ptr<const dnsrrset> _rrset;  // replaced whole, never changed
    InterestCallback _cacheNotification;
    InterestCallback _hostNameNotification;  // registered from Start until the stop
};

using AnnouncerPtr = std::shared_ptr<announcer>;

}  // namespace tmdns
