#pragma once
// browsequerier: the querier behind TmdnsStartBrowse. It asks for the PTR records of a
// service type (or of one of its subtypes, RFC 6763 section 7.1) and reports each instance a
// PTR record names when it is found and when it goes away, taken apart into instance label,
// service type and domain. It never stops asking while it runs, and each question carries
// the PTR records already known (RFC 6762 section 7.1) so that responders need not repeat
// them.
#include <string>

#include "engine/dns/dnsrecords.h"
#include "engine/query/basequerier.h"

namespace tmdns {

class browsequerier final : public basequerier {
public:
    // Browses `serviceType` (for example "_http._tcp") in `domain`, or its subtype when
    // `subtype` is not empty ("_printer" asks for "_printer._sub._http._tcp.local").
    static std::shared_ptr<browsequerier> Create(uint32_t ifindex, const std::string& serviceType,
                                                 const std::string& subtype, const std::string& domain,
                                                 TmdnsBrowseCallback callback, void* context,
                                                 QuerierEnvironmentPtr env = {});
    ~browsequerier() override;

    // The name a browse asks for.
    static dnsname BrowseName(const std::string& serviceType, const std::string& subtype, const std::string& domain);

    // Runs the callback for one notification (PTR records only).
    static void Notifier(TMDNS_Status status, uint64_t handle, uint32_t ifindex, const CacheRecordPtr& record,
                         NotificationState state, TmdnsBrowseCallback callback, void* context);

private:
    browsequerier(QuerierEnvironmentPtr env, uint32_t ifindex, const std::string& serviceType,
                  const std::string& subtype, const std::string& domain, TmdnsBrowseCallback callback,
                  void* context);

    void RunTask(uint32_t ifindex) override;
    void Notify(uint32_t ifindex, NotificationState state, const CacheRecordPtr& record) override;
    void OnCacheEvent(uint32_t ifindex, CacheEvent event, const CacheRecordPtr& record, bool notify) override;
    const char* StartSignature() const override { return "void __cdecl tmdns::browsequerier::Start(void)"; }
    const char* StopSignature() const override { return "void __cdecl tmdns::browsequerier::Stop(void)"; }
    void TraceStartStep(bool outer, uint32_t ifindex) const override;
    // RFC 6763 section 4.1: the target is <Instance>.<Service>.<Domain> of the browsed type.
    bool NamesAnInstance(const dnsptr& record) const;

    const TmdnsBrowseCallback _callback;
    const dnsname _typeName;  // service type + domain, for a subtype browse too
};

}  // namespace tmdns
