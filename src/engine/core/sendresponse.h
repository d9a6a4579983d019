#pragma once
// The core's side of answering (RFC 6762 sections 6 and 7): what happens to the responses
// the announcers built for a received query. Known answers with at least half our TTL are
// removed (7.1), shared answers wait a random 20 to 120 ms (6), and unicast and probe
// replies go out at once. A record multicast on the interface within the last second (6) is
// held back: it waits in the one deferred response of that interface and family, which
// later queries join and which leaves once its records may be multicast again; a record
// that a pending answer carries already is left out. All of it runs on the receive thread:
// FindAnswers calls AnswerQuery, and the sends are tasks of the scheduler.
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

#include "engine/sched/taskscheduler.h"
#include "engine/dns/dnsmessage.h"
#include "engine/dns/dnsrecord.h"
#include "engine/base/sockaddress.h"
#include "engine/responder/sentrecords.h"

namespace tmdns {

// RFC 6762 section 6: a shared answer is delayed 20 to 120 ms.
constexpr int32_t kMinResponseDelayMs = 20;
constexpr int32_t kMaxResponseDelayMs = 120;
// The engine's generator (MT19937), made by MakeEngineRandom when the library is loaded.
// Receive thread only.
std::mt19937& EngineRandom();
// A generator seeded from the calendar time in seconds and the system's entropy source, so that
// hosts started in the same second draw different response delays.
std::mt19937 MakeEngineRandom();
// A response delay drawn from EngineRandom, uniform in [20 + the scheduler's tolerance, 120] ms:
// the scheduler may run a task up to its tolerance early, and the answer must still leave 20 to
// 120 ms after the query (RFC 6762 section 6).
int32_t DrawResponseDelayMs();

// One answered query.
struct QueryContext {
    std::shared_ptr<SockAddress> source;  // the querier
    uint32_t ifIndex = 0;                 // the receiving interface
    std::shared_ptr<DnsMessage> query;
};

// Known-answer suppression (RFC 6762 section 7.1): removes from the answer and additional
// sections of `response` every record that the query lists as a known answer (same name,
// type, class and rdata) with a TTL of at least half the record's. When that leaves no record
// answering the response's own question (_answeredQuestion), nothing of the response is left.
void SuppressKnownAnswers(const DnsMessage& query, DnsMessage& response);

// What answering reaches outside itself; tests replace it.
struct ResponseHooks {
    // Lets the announcers answer: (ifIndex, query, responses to append to).
    std::function<void(uint32_t, const std::shared_ptr<DnsMessage>&, std::vector<std::shared_ptr<DnsMessage>>&)> collect;
    // Sends a message: (ifIndex, family, message, unicast endpoint or null for multicast).
    using SendFunction =
        std::function<bool(uint32_t, uint16_t, const std::shared_ptr<DnsMessage>&, const std::shared_ptr<SockAddress>&)>;
    SendFunction send;
    // Just before a response built earlier leaves on an interface: what may still go of it,
    // with current data.
    std::function<void(uint32_t ifIndex, DnsMessage&)> prepare;
    taskscheduler* scheduler = nullptr;
};
// The announcer manager (answers, and announcermgr::PrepareResponse), NetIoMgr::Instance and
// the process-wide scheduler.
ResponseHooks SystemResponseHooks();
// Tests only; a hook left empty keeps the system one. Call with {} to restore.
void SetResponseHooksForTesting(ResponseHooks hooks);

// Called by FindAnswers: asks every announcer for its responses to the query and sends each
// through SendResponse. Errors are traced at level 2 and go no further.
void AnswerQuery(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query);
// One response: suppression, delay, the one-second rule, then the send task and the deferred
// response.
void SendResponse(const QueryContext& context, const std::shared_ptr<DnsMessage>& response);
// The number of deferred responses waiting (at most one per interface and family).
size_t DeferredResponseCount();

// Frees the table of deferred responses (mdnscore::ReleaseProcessState).
void ReleaseDeferredResponses();
// Tests only: forgets the deferred responses (their tasks stay queued and find nothing) and
// the sent-records memory.
void ResetAnsweringForTesting();

}  // namespace tmdns
