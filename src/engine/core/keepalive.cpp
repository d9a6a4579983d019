/*
 * Asks for a known record again by sending a new query whose single question is built from it; a
 * null record is ignored.
 */
#include "engine/core/keepalive.h"

#include "diag/clog.h"
#include "engine/net/netiomgr.h"

namespace tmdns {

std::shared_ptr<DnsQueryMessage> BuildKeepAliveQuery(const dnsresrecord& record) {
    auto query = std::make_shared<DnsQueryMessage>();
    query->AddRecord(Questions, std::make_shared<dnsquestion>(record.Name(), record.Type(), record.Class(), false));
    return query;
}

void KeepAlive(const std::shared_ptr<dnsresrecord>& record) {
    if (!record) return;
    TMDNS_LOG(4, "KeepAlive: resrec: %s", record->ToString().c_str());
    auto query = BuildKeepAliveQuery(*record);
    TMDNS_LOG(4, "KeepAlive:   sending query: %s", query->GetRecord(Questions, 0)->ToString().c_str());
    // Interface 0, family 0 and no destination: multicast on all of them.
    NetIoMgr::Instance()->Send(0, 0, query, nullptr);
}

}  // namespace tmdns
