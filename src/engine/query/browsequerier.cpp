/*
 * Turns a service type, an optional subtype and a domain into one PTR question, repeats it per
 * interface with growing pauses, and reports the instances named in the answers. Each task run
 * first replays matching cached records through OnCacheEvent, then sends the question and
 * schedules the next run. OnCacheEvent filters records before the base class handles them; Notify
 * then queues the static Notifier, which splits the target name and runs the user's callback.
 */
#include "engine/query/browsequerier.h"

#include "diag/clog.h"
#include "engine/dns/dnsrecords.h"
#include "engine/query/querynames.h"

namespace tmdns {

std::shared_ptr<browsequerier> browsequerier::Create(uint32_t ifindex, const std::string& serviceType,
                                                     const std::string& subtype, const std::string& domain,
                                                     TmdnsBrowseCallback callback, void* context,
                                                     QuerierEnvironmentPtr env) {
    std::shared_ptr<browsequerier> self(
        new browsequerier(std::move(env), ifindex, serviceType, subtype, domain, callback, context));
    // Must follow the construction of the shared_ptr: weak_from_this is still empty inside a
    // constructor.
    self->Bind();
    return self;
}

dnsname browsequerier::BrowseName(const std::string& serviceType, const std::string& subtype,
                                  const std::string& domain) {
    const dnsname typeName = dnsname(serviceType) + dnsname::FromLabel(domain);
    if (subtype.empty()) return typeName;
    return dnsname::FromLabel(subtype) + dnsname::FromLabel("_sub") + typeName;
}

// The base gets the name to ask for, subtype included, while _typeName leaves the subtype out
// because instance targets are checked against the plain service type.
browsequerier::browsequerier(QuerierEnvironmentPtr env, uint32_t ifindex, const std::string& serviceType,
                             const std::string& subtype, const std::string& domain, TmdnsBrowseCallback callback,
                             void* context)
    : basequerier(std::move(env), ifindex, dnstype::PTR, dnsclass::IN, BrowseName(serviceType, subtype, domain),
                  serviceType, domain, context),
      _callback(callback),
      _typeName(BrowseName(serviceType, "", domain)) {
    TraceScope trace(5, "__cdecl tmdns::browsequerier::browsequerier(void)");
}

browsequerier::~browsequerier() { TraceScope trace(5, "__cdecl tmdns::browsequerier::~browsequerier(void)"); }

// Progress of the start, verbose: nothing failed, so these are no error lines.
void browsequerier::TraceStartStep(bool outer, uint32_t ifindex) const {
    if (outer) {
        TMDNS_LOG(5, "outer task");
    } else {
        TMDNS_LOG(5, "eachindex task %d", static_cast<int>(ifindex));
    }
}

void browsequerier::RunTask(uint32_t ifindex) {
    TraceScope trace(5, "void __cdecl tmdns::browsequerier::operator ()(unsigned int)");
    // Returning here schedules nothing, so a stopped querier or a dropped interface ends its own
    // chain of repetitions.
    if (!ActiveInterface(ifindex)) return;
    CacheRecordList cached;
    _env->GetRecords(ifindex, _name, dnstype::PTR, cached);
    CacheRecordList knownAnswers;
    if (!cached.empty()) {
        TMDNS_LOG(4, "mdns: requested record type exists in cache, skipping sending query to wire!");
        for (const auto& record : cached) {
            if (!record) continue;
            // A goodbye's last second is no instance to report, nor a known answer.
            if (!record->IsLeaving()) OnCacheEvent(ifindex, CacheEvent_Added, record, true);
            // Null below half of the lifetime: a record of 120 s with 50 s left is still reported
            // above but not listed, so responders answer and renew it.
            if (auto answer = KnownAnswerCopy(*record)) knownAnswers.push_back(std::move(answer));
        }
    }
    // Sent on a cache hit too, since cached records only fill the known-answer list and other
    // instances may exist. Family 0 means both IPv4 and IPv6.
    SendQuestion(ifindex, knownAnswers, 0);
    // Successive calls give 1 s, 2 s, 4 s and so on up to 2048 s, then an hour. A negative value
    // means the interface has no state any more, and the repetition ends.
    const int32_t interval = TakeBackoff(ifindex);
    if (interval >= 0) ScheduleTask(ifindex, interval);
}

bool browsequerier::NamesAnInstance(const dnsptr& record) const {
    const dnsname& target = record.Target();
    return !target.empty() && target.Parent() == _typeName;
}

void browsequerier::OnCacheEvent(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify) {
    if (!record || record->Type() == dnstype::NSEC) return;
    // A target of another type, or with labels added or missing, would be taken apart into a
    // different instance or type than the one it names: it is no instance of this browse.
    const auto* ptr = dynamic_cast<const dnsptr*>(record.get());
    if (ptr != nullptr && !NamesAnInstance(*ptr)) return;
    basequerier::OnCacheEvent(ifindex, event, record, notify);
}

// The queued call holds copies and no reference to the querier, so it can run after the querier is
// gone; the user's context must stay valid until then.
void browsequerier::Notify(uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) {
    EnqueueNotifier(&Notifier, _callback, ifindex, state, record);
}

void browsequerier::Notifier(TMDNS_Status status, uint64_t handle, uint32_t ifindex, const CacheRecordPtr& record,
                             NotificationState state, TmdnsBrowseCallback callback, void* context) {
    TraceScope trace(5,
                     "void __cdecl tmdns::browsequerier::Notifier(enum TMDNS_Status,unsigned __int64,unsigned int,"
                     "class std::tr1::shared_ptr<class tmdns::dnsresrecord>,enum NotificationState,void *,void *)");
    if (callback == nullptr || !record || record->Type() != dnstype::PTR) return;
    const auto* ptr = dynamic_cast<const dnsptr*>(record.get());
    if (ptr == nullptr) return;
    // From the end of the target: domain, then the two labels of the service type, then the
    // instance label, passed as it is.
    const QueryNameParts parts = SplitQueryName(ptr->Target());
    // The strings belong to the local parts, so a callback that needs them later must copy them.
    callback(handle, status, state, ifindex, parts.instance.c_str(), parts.middle.c_str(), parts.domain.c_str(),
             context);
}

}  // namespace tmdns
