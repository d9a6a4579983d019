/*
 * Drives one record query separately on each interface and hands its results to the caller's
 * callback. RunTask first looks at what is already known, then at the cache, and only then sends a
 * question and schedules its own next run. KnownRecordsLost sets that cycle going again. Results
 * take the other path: Notify queues the static Notifier, which turns the record into plain
 * callback arguments.
 */
#include "engine/query/queryquerier.h"

#include <vector>

#include "diag/clog.h"

namespace tmdns {

std::shared_ptr<queryquerier> queryquerier::Create(uint32_t ifindex, uint16_t rrtype, uint16_t rrclass,
                                                   const dnsname& name, const QueryNameParts& parts,
                                                   TmdnsQueryCallback callback, void* context,
                                                   QuerierEnvironmentPtr env) {
    std::shared_ptr<queryquerier> self(
        new queryquerier(std::move(env), ifindex, rrtype, rrclass, name, parts, callback, context));
    // Bind waits until a shared_ptr owns the object; inside the constructor there is no owner yet.
    self->Bind();
    return self;
}

queryquerier::queryquerier(QuerierEnvironmentPtr env, uint32_t ifindex, uint16_t rrtype, uint16_t rrclass,
                           const dnsname& name, const QueryNameParts& parts, TmdnsQueryCallback callback,
                           void* context)
    : basequerier(std::move(env), ifindex, rrtype, rrclass, name, parts.middle, parts.domain, context),
      _callback(callback) {
    TraceScope trace(5, "__cdecl tmdns::queryquerier::queryquerier(void)");
}

queryquerier::~queryquerier() { TraceScope trace(5, "__cdecl tmdns::queryquerier::~queryquerier(void)"); }

void queryquerier::RunTask(uint32_t ifindex) {
    TraceScope trace(5, "void __cdecl tmdns::queryquerier::operator ()(unsigned int)");
    CacheRecordList known;
    if (!ActiveInterface(ifindex, &known)) return;
    // A record query stops asking on an interface once it has an answer there.
    if (!known.empty()) return;
    CacheRecordList cached;
    _env->GetRecords(ifindex, _name, _rrtype, cached);
    // Filtering comes before the emptiness test, so a cache holding nothing but leaving records
    // still leads to a question.
    std::erase_if(cached, [](const CacheRecordPtr& r) { return !r || r->IsLeaving(); });
    if (!cached.empty()) {
        TMDNS_LOG(4, "mdns: requested record type exists in cache, skipping sending query to wire!");
        // Cached records enter through the same handler as cache events. The return leaves no
        // further task scheduled here.
        for (const auto& record : cached) OnCacheEvent(ifindex, CacheEvent_Added, record, true);
        return;
    }
    SendQuestion(ifindex, {}, 0);
    // A negative interval ends the series; zero still schedules another run.
    const int32_t interval = TakeBackoff(ifindex);
    if (interval >= 0) ScheduleTask(ifindex, interval);
}

void queryquerier::KnownRecordsLost(uint32_t ifindex) {
    // Quiet since its answer: with nothing known any more it asks afresh, as at its start.
    CacheRecordList known;
    if (!ActiveInterface(ifindex, &known) || !known.empty()) return;
    // The reset comes before the scheduling, so that the run it leads to takes its interval from a
    // fresh backoff.
    ResetBackoff(ifindex);
    ScheduleTask(ifindex, kFirstQuestionDelayMs);
}

void queryquerier::Notify(uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) {
    // Notifier is static and gets the callback as an argument, so it reads no member of the
    // querier.
    EnqueueNotifier(&Notifier, _callback, ifindex, state, record);
}

void queryquerier::Notifier(TMDNS_Status status, uint64_t handle, uint32_t ifindex, const CacheRecordPtr& record,
                            NotificationState state, TmdnsQueryCallback callback, void* context) {
    TraceScope trace(5,
                     "void __cdecl tmdns::queryquerier::Notifier(enum TMDNS_Status,unsigned __int64,unsigned int,"
                     "class std::tr1::shared_ptr<class tmdns::dnsresrecord>,enum NotificationState,void *,void *)");
    if (callback == nullptr || !record) return;
    // Received rdata fits one datagram; a record built otherwise may need the full 64 KiB.
    std::vector<uint8_t> data(dnsresrecord::kScratchSize);
    std::optional<size_t> length = record->SerializeRdata(NoCompression, data.data(), 0, data.size());
    // The retry uses 65535 bytes, the largest length the callback's 16-bit size can carry.
    if (!length) {
        data.resize(0xFFFF);
        length = record->SerializeRdata(NoCompression, data.data(), 0, data.size());
    }
    // If the second attempt fails too, the callback still runs, with a data length of 0.
    const size_t size = length.value_or(0);
    const std::string name = ReportedNameText(record->Name());
    // The name and data are locals of this call, so the callback must copy whatever it wants to
    // keep.
    callback(handle, status, state, ifindex, name.c_str(), record->Type(), record->Class(), record->Ttl(),
             static_cast<uint16_t>(size), data.data(), context);
}

}  // namespace tmdns
