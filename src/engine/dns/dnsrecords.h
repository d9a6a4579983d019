#pragma once
// Every record class, and the parser that picks the class of a received record by type.
#include "engine/dns/dnsa.h"
#include "engine/dns/dnsaaaa.h"
#include "engine/dns/dnsnsec.h"
#include "engine/dns/dnsptr.h"
#include "engine/dns/dnsrecord.h"
#include "engine/dns/dnsresunknown.h"
#include "engine/dns/dnssrv.h"
#include "engine/dns/dnstxt.h"

namespace tmdns {

// Reads TTL, rdlength and rdata after a parsed head into the class its type chooses
// (1 dnsa, 12 dnsptr, 16 dnstxt, 28 dnsaaaa, 33 dnssrv, 47 dnsnsec, else dnsresunknown).
// The reader ends behind the rdata; on a parse_error it is left where it was. `now` is the
// time of reception from which lifetimes count (default: read the clock).
std::shared_ptr<dnsresrecord> ReadResourceRecord(dnsrecord&& head, WireReader& reader,
                                                 const boost::posix_time::ptime& now = {});

}  // namespace tmdns
