#pragma once
// queryquerier: the querier behind TmdnsStartQuery. It asks for one name and record type
// and reports full records (name, type, class, TTL, data) to a TmdnsQueryCallback. On an
// interface it stops asking as soon as a record is known there (the cache's keep-alive
// queries keep that record fresh), and it sends no question at all when the cache already
// holds the answer.
#include "engine/query/basequerier.h"
#include "engine/query/querynames.h"

namespace tmdns {

class queryquerier final : public basequerier {
public:
    // `name` is the name asked for; `parts` is its split (Part of the handle).
    static std::shared_ptr<queryquerier> Create(uint32_t ifindex, uint16_t rrtype, uint16_t rrclass,
                                                const dnsname& name, const QueryNameParts& parts,
                                                TmdnsQueryCallback callback, void* context,
                                                QuerierEnvironmentPtr env = {});
    ~queryquerier() override;

    // Runs the callback for one notification.
    static void Notifier(TMDNS_Status status, uint64_t handle, uint32_t ifindex, const CacheRecordPtr& record,
                         NotificationState state, TmdnsQueryCallback callback, void* context);

private:
    queryquerier(QuerierEnvironmentPtr env, uint32_t ifindex, uint16_t rrtype, uint16_t rrclass, const dnsname& name,
                 const QueryNameParts& parts, TmdnsQueryCallback callback, void* context);

    void RunTask(uint32_t ifindex) override;
    void Notify(uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) override;
    void KnownRecordsLost(uint32_t ifindex) override;
    const char* StartSignature() const override { return "void __cdecl tmdns::queryquerier::Start(void)"; }
    const char* StopSignature() const override { return "void __cdecl tmdns::queryquerier::Stop(void)"; }

    const TmdnsQueryCallback _callback;
};

}  // namespace tmdns
