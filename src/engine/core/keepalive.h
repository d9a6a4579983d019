#pragma once
// Keep-alive queries (RFC 6762 section 5.2): a cached record that approaches the end of its
// lifetime is asked for again, so that its owner refreshes it before it expires. The cache
// selects the records (at about 80, 85, 90 and 95 % of the lifetime); this sends the query.
#include <memory>

#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecord.h"

namespace tmdns {

// One question for the record's name, type and class, without the unicast-response bit,
// and no known answers. Throws bad_rrtype / bad_rrclass for a record whose type or class
// cannot be asked for.
std::shared_ptr<DnsQueryMessage> BuildKeepAliveQuery(const dnsresrecord& record);

// Traces the record and the question at level 4 and multicasts the query on every
// interface and family.
void KeepAlive(const std::shared_ptr<dnsresrecord>& record);

}  // namespace tmdns
