#include "engine/core/sendresponse.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <exception>
#include <map>
#include <mutex>

#include "diag/clog.h"
#include "engine/net/netiomgr.h"
#include "engine/responder/announcermgr.h"
#include "engine/sched/taskscheduler.h"
#include "platform/clock.h"
#include "platform/process_object.h"

namespace tmdns {

namespace {

// Seeded when the library is loaded; used only by the response scheduling. The time in seconds
// alone would give every host started in the same second (a power cut, a rack booting) the same
// sequence of delays, so their answers would collide instead of spreading over 20-120 ms
// (RFC 6762 section 6); the system's entropy source is mixed in.
std::mt19937 g_random = MakeEngineRandom();

std::mutex g_hooksMutex;  // guards g_testHooks
ResponseHooks g_testHooks;
// Set while test hooks are installed; without them every query uses the system hooks, built
// once, without taking the mutex.
std::atomic<bool> g_hasTestHooks{false};

using HooksPtr = std::shared_ptr<const ResponseHooks>;

HooksPtr CurrentHooks() {
    static const HooksPtr system = std::make_shared<const ResponseHooks>(SystemResponseHooks());
    if (!g_hasTestHooks.load(std::memory_order_acquire)) return system;
    auto hooks = std::make_shared<ResponseHooks>(*system);
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    if (g_testHooks.collect) hooks->collect = g_testHooks.collect;
    if (g_testHooks.send) hooks->send = g_testHooks.send;
    if (g_testHooks.prepare) hooks->prepare = g_testHooks.prepare;
    if (g_testHooks.scheduler != nullptr) hooks->scheduler = g_testHooks.scheduler;
    return hooks;
}

constexpr MessageSection kRecordSections[] = {Answers, Authorities, Additional};

using boost::posix_time::milliseconds;
using boost::posix_time::ptime;

bool HasRecords(const DnsMessage& m) { return m.SectionSize(Answers) > 0 || m.SectionSize(Additional) > 0; }

// `waited`: the response was built before its delay, and an announcer may have given a name up
// or changed its TXT data since (prepare). A response sent in the call that built it, on the
// receive thread, is as its record sets are: those change only on this thread, between tasks.
void SendNow(const ResponseHooks& hooks, uint32_t ifIndex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
             const std::shared_ptr<SockAddress>& destination, bool waited) {
    try {
        if (waited) {
            // A name given up since the query came leaves nothing of itself, and a TXT update
            // since then does not leave with old data.
            hooks.prepare(ifIndex, *message);
            if (!HasRecords(*message)) return;
        }
        // The memory holds when each record really left, not when it was meant to.
        if (!destination) sentrecords::Instance().AddMessage(ifIndex, family, *message, platform::SteadyNow());
        hooks.send(ifIndex, family, message, destination);
    } catch (const std::exception& e) {
        // A failed response is not retried; the next query gets a new one.
        TMDNS_LOG(2, "sending a response on i/f %u failed: %s", ifIndex, e.what());
    }
}

void ScheduleSend(const ResponseHooks& hooks, const QueryContext& context, const std::shared_ptr<DnsMessage>& message,
                  int32_t delayMs) {
    const uint32_t ifIndex = context.ifIndex;
    const uint16_t family = context.source ? context.source->Family() : 0;
    static const std::shared_ptr<SockAddress> kGroup;  // no unicast endpoint: the mDNS group
    const std::shared_ptr<SockAddress>& destination = message->IsUnicastReply() ? context.source : kGroup;
    // Unicast and probe replies go at once (RFC 6762 section 6), from here rather than as a
    // task: within a batch of received queries they leave together.
    if (delayMs == 0) {
        SendNow(hooks, ifIndex, family, message, destination, false);
        return;
    }
    hooks.scheduler->Schedule(delayMs, std::make_shared<TaskFunction>(
                                           [hooks, ifIndex, family, message, destination](bool arg) {
                                               SendNow(hooks, ifIndex, family, message, destination, true);
                                               return arg;
                                           }));
}

// The deferred response of one interface and family: the records held back by the one-second
// rule, gathered over every query that asked for them meanwhile (receive thread only).
struct DeferredResponse {
    std::shared_ptr<DnsMessage> message;
    ptime due;
    ptime lastJoined;  // when the latest query's records joined it
    TaskPtr task;
    ResponseHooks hooks;
};
using DeferredKey = std::pair<uint32_t, uint16_t>;  // interface index, address family
using HeldRecords = std::vector<std::pair<MessageSection, std::shared_ptr<dnsrecord>>>;

using DeferredMap = std::map<DeferredKey, DeferredResponse>;

DeferredMap& DeferredResponses() {
    // Not a static object: used until the receive thread is joined.
    return platform::ReleasableObject<DeferredMap>::Get();
}

// Adds `record` to the message unless it holds it already; an answer that was only an
// additional record so far moves to the answers.
void MergeRecord(DnsMessage& message, MessageSection section, const std::shared_ptr<dnsrecord>& record) {
    for (const MessageSection s : kRecordSections) {
        auto& records = message._sections[s];
        for (size_t i = 0; i < records.size(); ++i) {
            if (!SameRecord(*records[i], *record)) continue;
            if (s == Additional && section == Answers) {
                records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
                message.AddRecord(Answers, record);
            }
            return;
        }
    }
    message.AddRecord(section, record);
}

void Defer(const ResponseHooks& hooks, uint32_t ifIndex, uint16_t family, const HeldRecords& records,
           const ptime& due, const ptime& now);

// Sends the deferred response of (ifIndex, family). A record multicast since the latest query
// joined has answered every querier and is left out; one that is still held back (the task
// ran a little early) waits once more.
void SendDeferred(uint32_t ifIndex, uint16_t family) {
    auto& responses = DeferredResponses();
    const auto it = responses.find({ifIndex, family});
    if (it == responses.end()) return;
    const DeferredResponse deferred = std::move(it->second);
    responses.erase(it);

    try {
        // Held back since the query came: a name given up since then leaves nothing of itself,
        // and a TXT update since then does not leave with old data. Refreshed first, so that the
        // memory is asked about the data that would leave: the update's own multicast counts.
        deferred.hooks.prepare(ifIndex, *deferred.message);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "sending a deferred response on i/f %u failed: %s", ifIndex, e.what());
        return;
    }
    sentrecords& memory = sentrecords::Instance();
    const ptime now = platform::SteadyNow();
    HeldRecords again;
    ptime release = now;
    for (const MessageSection section : kRecordSections) {
        std::erase_if(deferred.message->_sections[section], [&](const std::shared_ptr<dnsrecord>& r) {
            const auto last = memory.LastMulticast(ifIndex, family, *r, now);
            if (!last) return false;
            if (*last < deferred.lastJoined) {
                again.emplace_back(section, r);
                release = std::max(release, *last + milliseconds(kMulticastRepeatIntervalMs));
            }
            return true;
        });
    }
    if (!again.empty()) Defer(deferred.hooks, ifIndex, family, again, release + milliseconds(taskscheduler::kToleranceMs), now);
    if (!HasRecords(*deferred.message)) return;
    try {
        memory.AddMessage(ifIndex, family, *deferred.message, now);
        deferred.hooks.send(ifIndex, family, deferred.message, nullptr);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "sending a deferred response on i/f %u failed: %s", ifIndex, e.what());
    }
}

// Puts held-back records into the deferred response of (ifIndex, family), creating it due at
// `due`.
void Defer(const ResponseHooks& hooks, uint32_t ifIndex, uint16_t family, const HeldRecords& records,
           const ptime& due, const ptime& now) {
    DeferredResponse& deferred = DeferredResponses()[{ifIndex, family}];
    const bool created = !deferred.message;
    if (created) {
        deferred.message = std::make_shared<DnsResponseMessage>();
        deferred.task = std::make_shared<TaskFunction>([ifIndex, family](bool arg) {
            SendDeferred(ifIndex, family);
            return arg;
        });
        deferred.hooks = hooks;
        deferred.due = due;
    }
    deferred.lastJoined = now;
    for (const auto& [section, record] : records) MergeRecord(*deferred.message, section, record);
    // Never moved later: records that are free by then leave on time, and one that may go only
    // later waits once more in SendDeferred. Waiting for the last record would let records
    // multicast out of step (a TXT update, then fresh answers of the rest) push it on and on.
    if (!created) return;
    deferred.hooks.scheduler->Schedule(platform::MillisecondsUntil(deferred.due, now), deferred.task);
}

}  // namespace

std::mt19937 MakeEngineRandom() {
    uint32_t entropy[2] = {0, 0};
    try {
        std::random_device source;
        entropy[0] = source();
        entropy[1] = source();
    } catch (const std::exception&) {
        // No entropy source: the time alone, as before.
    }
    std::seed_seq seed{static_cast<uint32_t>(std::time(nullptr)), entropy[0], entropy[1]};
    return std::mt19937(seed);
}

std::mt19937& EngineRandom() { return g_random; }

int32_t DrawResponseDelayMs() {
    std::uniform_int_distribution<int32_t> distribution(kMinResponseDelayMs + taskscheduler::kToleranceMs,
                                                        kMaxResponseDelayMs);
    return distribution(g_random);
}

// --- known answers ---

namespace {
// The response holds at least one record in its answer section that answers `question` itself.
bool AnswersDirectly(const DnsMessage& response, const dnsrecord& question) {
    const auto& answers = response._sections[Answers];
    return std::any_of(answers.begin(), answers.end(),
                       [&](const std::shared_ptr<dnsrecord>& r) { return r && AnswersQuestion(question, *r); });
}
}  // namespace

void SuppressKnownAnswers(const DnsMessage& query, DnsMessage& response) {
    if (query.SectionSize(Answers) == 0) return;
    const dnsrecord* question = response._answeredQuestion.get();
    const bool answeredDirectly = question != nullptr && AnswersDirectly(response, *question);
    for (const auto& knownRecord : query._sections[Answers]) {
        const auto known = std::dynamic_pointer_cast<dnsresrecord>(knownRecord);
        if (!known) continue;
        for (const MessageSection section : {Answers, Additional}) {
            auto& records = response._sections[section];
            std::erase_if(records, [&](const std::shared_ptr<dnsrecord>& r) {
                const auto* ours = dynamic_cast<const dnsresrecord*>(r.get());
                // RFC 6762 section 7.1: the same record (data included: another instance's PTR
                // of the same service type must not silence ours) with at least half our TTL.
                return ours != nullptr && SameRecord(*ours, *known) && known->Ttl() >= ours->Ttl() / 2;
            });
        }
    }
    // RFC 6762 section 7.1: the querier knows every answer to its question. The records that only
    // came along with them (the PTR question's SRV, TXT and address records) go too: nobody asked
    // for them. A question without a direct answer of ours (an AAAA question of a host with IPv4
    // addresses only, answered by the NSEC that denies it) keeps its response.
    if (answeredDirectly && !AnswersDirectly(response, *question)) {
        for (const MessageSection section : kRecordSections) response._sections[section].clear();
    }
}

// --- hooks ---

ResponseHooks SystemResponseHooks() {
    ResponseHooks hooks;
    hooks.collect = [](uint32_t ifIndex, const std::shared_ptr<DnsMessage>& query,
                       std::vector<std::shared_ptr<DnsMessage>>& responses) {
        announcermgr::ProcessQuestions(ifIndex, query, responses);
    };
    hooks.send = [](uint32_t ifIndex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
                    const std::shared_ptr<SockAddress>& destination) {
        return NetIoMgr::Instance()->Send(ifIndex, family, message, destination);
    };
    hooks.prepare = &announcermgr::PrepareResponse;
    hooks.scheduler = &taskscheduler::Instance();
    return hooks;
}

void SetResponseHooksForTesting(ResponseHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_testHooks = std::move(hooks);
    g_hasTestHooks.store(g_testHooks.collect || g_testHooks.send || g_testHooks.prepare || g_testHooks.scheduler != nullptr,
                         std::memory_order_release);
}

// --- answering ---

namespace {
// SendResponse with the hooks the caller holds already (AnswerQuery: once per query).
void SendResponseWith(const ResponseHooks& hooks, const QueryContext& context, const std::shared_ptr<DnsMessage>& response);
}  // namespace

void AnswerQuery(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query) {
    if (!query) return;
    try {
        const HooksPtr hooks = CurrentHooks();
        std::vector<std::shared_ptr<DnsMessage>> responses;
        hooks->collect(ifIndex, query, responses);
        if (responses.empty()) return;
        QueryContext context{std::make_shared<SockAddress>(source), ifIndex, query};
        for (const auto& response : responses) SendResponseWith(*hooks, context, response);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "answering a query on i/f %u failed: %s", ifIndex, e.what());
    }
}

void SendResponse(const QueryContext& context, const std::shared_ptr<DnsMessage>& response) {
    SendResponseWith(*CurrentHooks(), context, response);
}

namespace {

void SendResponseWith(const ResponseHooks& hooks, const QueryContext& context, const std::shared_ptr<DnsMessage>& response) {
    if (!response) return;
    DnsMessage& m = *response;
    if (context.query) SuppressKnownAnswers(*context.query, m);
    if (!HasRecords(m)) return;

    if (!m.WaitsResponseDelay()) {
        ScheduleSend(hooks, context, response, 0);
        return;
    }
    sentrecords& memory = sentrecords::Instance();
    const uint16_t family = context.source ? context.source->Family() : 0;
    const ptime now = platform::SteadyNow();
    const int32_t delayMs = DrawResponseDelayMs();
    memory.Purge(now);
    HeldRecords heldBack;
    ptime release = now;
    for (const MessageSection section : kRecordSections) {
        for (size_t i = 0; i < m.SectionSize(section);) {
            const auto record = m.GetRecord(section, i);
            const auto last = memory.LastMulticast(context.ifIndex, family, *record, now);
            if (!last) {
                ++i;
                continue;
            }
            if (*last > now) {
                // A pending answer carries it within its delay: no second copy.
                TMDNS_LOG(4, "sentresrecs pending: %s", record->ToString().c_str());
            } else {
                TMDNS_LOG(4, "sentresrecs HIT!: %s", record->ToString().c_str());
                heldBack.emplace_back(section, record);
                release = std::max(release, *last + milliseconds(kMulticastRepeatIntervalMs));
            }
            m.RemoveRecord(section, i);
        }
    }
    // Only a response that waits its delay gets here: never a unicast one.
    TMDNS_LOG(5, "Response delay = %ldms RequiresUnicastResponse=false", static_cast<long>(delayMs));
    if (!heldBack.empty()) {
        // Never sooner than the shared delay, and never before the records may go again: the
        // scheduler may run a task up to its tolerance early.
        const ptime due = std::max(release + milliseconds(taskscheduler::kToleranceMs), now + milliseconds(delayMs));
        Defer(hooks, context.ifIndex, family, heldBack, due, now);
    }
    if (HasRecords(m)) {
        ScheduleSend(hooks, context, response, delayMs);
        // Pending until it leaves: a query meanwhile does not send the same records again.
        memory.AddMessage(context.ifIndex, family, m, now + milliseconds(delayMs));
    }
}

}  // namespace

size_t DeferredResponseCount() { return DeferredResponses().size(); }

void ResetAnsweringForTesting() {
    DeferredResponses().clear();
    sentrecords::Instance().clear();
}

void ReleaseDeferredResponses() { platform::ReleasableObject<DeferredMap>::Release(); }

}  // namespace tmdns
