#pragma once
// The query side of the receive loop. FindAnswers is where a received query (with its
// questions and known answers, merged over every part of a truncated query) meets the
// responder: the responder registers an answer provider, which lets every announcer
// contribute its answers and schedules the responses. Until a provider is registered a
// query is traced and nothing is answered.
#include <cstdint>
#include <functional>
#include <memory>

#include "engine/dns/dnsmessage.h"
#include "engine/net/sockaddress.h"

namespace tmdns {

using QueryHandler = std::function<void(uint32_t ifIndex, const SockAddress& source,
                                        const std::shared_ptr<DnsMessage>& query)>;

// Called by the receive loop (receive thread) for a query with questions, or a completed
// multi-part query. Writes "====finding answer to query (ifindex=%d)" at level 4, then
// calls the observer (if any) and the answer provider (if any).
void FindAnswers(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query);

// The responder's entry point; an empty function removes it. Any thread.
void SetAnswerProvider(QueryHandler provider);

// Tests and the lab probe: sees every query FindAnswers is given, before the provider.
void SetQueryObserverForTesting(QueryHandler observer);

}  // namespace tmdns
