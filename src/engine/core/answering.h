#pragma once
// The query side of the receive loop. FindAnswers is where a received query (with its
// questions and known answers, merged over every part of a truncated query) meets the
// responder: AnswerQuery (sendresponse.h) lets every announcer contribute its answers and
// schedules the responses. The core calls the responder directly; nothing below the core
// calls up into it.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/dns/dnsmessage.h"
#include "engine/base/sockaddress.h"

namespace tmdns {

using QueryHandler = std::function<void(uint32_t ifIndex, const SockAddress& source,
                                        const std::shared_ptr<DnsMessage>& query)>;

// Called by the receive loop (receive thread) for a query with questions, or a completed
// multi-part query. Writes "====finding answer to query (ifindex=%d)" at level 4, then
// calls the observer (if any) and AnswerQuery.
void FindAnswers(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query);

// Tests and the lab probe: sees every query FindAnswers is given, before it is answered.
void SetQueryObserverForTesting(QueryHandler observer);

// Frees the answering side's process-wide state (mdnscore::ReleaseProcessState).
void ReleaseAnsweringState();

}  // namespace tmdns
