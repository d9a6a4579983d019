/*
 * Turns a received query into scheduled responses. AnswerQuery collects candidate messages through
 * a hook and passes each to SendResponse, which strips what the querier already knows, holds back
 * records recently sent on that interface and hands the rest to the scheduler as tasks that do the
 * sending. The sent-records memory links one response to later ones. It is filled when a response
 * is scheduled, not when it leaves, so its expiry times include the delay.
 */
#include "engine/core/engine/sendresponse.h"

#include <ctime>
#include <exception>
#include <mutex>

#include "diag/clog.h"
#include "engine/core/taskscheduler.h"
#include "engine/net/netiomgr.h"
#include "engine/responder/announcermgr.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

// Seeded when the library is loaded; used only by the response scheduling.
std::mt19937 g_random(static_cast<std::mt19937::result_type>(std::time(nullptr)));

std::mutex g_hooksMutex;  // guards g_testHooks
ResponseHooks g_testHooks;

// Starts from the system hooks and replaces just the members a test has set. The result is a copy,
// so the lock is not held while a hook runs.
ResponseHooks CurrentHooks() {
    ResponseHooks hooks = SystemResponseHooks();
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    if (g_testHooks.collect) hooks.collect = g_testHooks.collect;
    if (g_testHooks.send) hooks.send = g_testHooks.send;
    if (g_testHooks.scheduler != nullptr) hooks.scheduler = g_testHooks.scheduler;
    return hooks;
}

// The same record, data included: another instance's PTR of the same service type, or the
// same SRV with another port, is another record.
bool SameRecord(const dnsrecord& a, const dnsrecord& b) {
    // Anything that is not a dnsresrecord, such as a question, fails the casts below and never
    // matches.
    if (!SameRecordEntry(a, b)) return false;
    const auto* ra = dynamic_cast<const dnsresrecord*>(&a);
    const auto* rb = dynamic_cast<const dnsresrecord*>(&b);
    return ra != nullptr && rb != nullptr && SameRecordData(*ra, *rb);
}

constexpr MessageSection kRecordSections[] = {Answers, Authorities, Additional};

// Stores the shared pointers, not copies of the records, so the memory keeps them alive after the
// message is gone.
void Remember(sentrecords& memory, uint32_t ifIndex, const DnsMessage& message, const boost::posix_time::ptime& until) {
    for (const MessageSection section : kRecordSections) {
        for (const auto& record : message._sections[section]) memory.Add(ifIndex, record, until);
    }
}

// Interface, family and destination are fixed here, and the task captures them by value along with
// the send hook, so it needs neither the context nor the hooks when it runs. A null destination
// stands for multicast; only a unicast reply goes back to the query's source.
void ScheduleSend(const ResponseHooks& hooks, const QueryContext& context, std::shared_ptr<DnsMessage> message,
                  int32_t delayMs) {
    const uint32_t ifIndex = context.ifIndex;
    const uint16_t family = context.source ? context.source->Family() : 0;
    std::shared_ptr<SockAddress> destination = message->IsUnicastReply() ? context.source : nullptr;
    auto send = hooks.send;
    auto task = std::make_shared<TaskFunction>([send, ifIndex, family, message, destination](bool arg) {
        try {
            // Built when the query came; a TXT update since then must not leave with old data.
            announcermgr::RefreshTxtRecords(*message);
            send(ifIndex, family, message, destination);
        } catch (const std::exception& e) {
            // A failed response is not retried; the next query gets a new one.
            TMDNS_LOG(2, "sending a response on i/f %u failed: %s", ifIndex, e.what());
        }
        return arg;
    });
    hooks.scheduler->Schedule(delayMs, task);
}

}  // namespace

std::mt19937& EngineRandom() { return g_random; }

// Both ends of the range can be drawn. The lower end is the minimum delay raised by the
// scheduler's tolerance.
int32_t DrawResponseDelayMs() {
    std::uniform_int_distribution<int32_t> distribution(kMinResponseDelayMs + taskscheduler::kToleranceMs,
                                                        kMaxResponseDelayMs);
    return distribution(g_random);
}

// --- sent-records memory ---

void sentrecords::Add(uint32_t ifIndex, const std::shared_ptr<dnsrecord>& record,
                      const boost::posix_time::ptime& until) {
    if (!record) return;
    while (_entries.size() >= kMaxEntries) _entries.pop_front();
    // New entries go to the back, so a full memory forgets the earliest added first, whatever its
    // expiry time.
    _entries.push_back(Entry{ifIndex, record, until});
}

void sentrecords::Purge(const boost::posix_time::ptime& now) {
    std::erase_if(_entries, [&](const Entry& e) { return e.until <= now; });
}

// Expired entries are skipped with the same test as in Purge (an entry ending exactly now has
// expired), so the result does not depend on whether Purge ran first. The interface must be equal:
// a record sent on one link says nothing about another.
bool sentrecords::Matches(uint32_t ifIndex, const dnsrecord& record, const boost::posix_time::ptime& now) const {
    for (const auto& e : _entries) {
        if (e.ifIndex != ifIndex || e.until <= now) continue;
        if (SameRecord(*e.record, record)) return true;
    }
    return false;
}

sentrecords& sentrecords::Instance() {
    static sentrecords* const memory = new sentrecords();  // used by the receive thread until exit
    return *memory;
}

// --- known answers ---

void SuppressKnownAnswers(const DnsMessage& query, DnsMessage& response) {
    // Edits the response in place, leaving its authority records alone. With our TTL at 120, a
    // known answer with 60 or more left removes our record, while one with 59 does not, so the
    // querier gets a fresh copy before its own runs out.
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
    hooks.scheduler = &taskscheduler::Instance();
    return hooks;
}

// Members left empty keep the system behaviour. Responses already scheduled still use the send
// hook they captured.
void SetResponseHooksForTesting(ResponseHooks hooks) {
    std::lock_guard<std::mutex> lock(g_hooksMutex);
    g_testHooks = std::move(hooks);
}

// --- answering ---

void AnswerQuery(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query) {
    if (!query) return;
    // An exception from one response also drops the ones after it in the list; those already
    // scheduled still go out.
    try {
        const ResponseHooks hooks = CurrentHooks();
        std::vector<std::shared_ptr<DnsMessage>> responses;
        hooks.collect(ifIndex, query, responses);
        if (responses.empty()) return;
        QueryContext context{std::make_shared<SockAddress>(source), ifIndex, query};
        for (const auto& response : responses) SendResponse(context, response);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "answering a query on i/f %u failed: %s", ifIndex, e.what());
    }
}

// Changes the message it is given, and the scheduled task then shares that same object, so the
// caller should not reuse it. Known answers are removed first, so that a record the querier
// already holds is neither sent, deferred nor remembered.
void SendResponse(const QueryContext& context, const std::shared_ptr<DnsMessage>& response) {
    if (!response) return;
    DnsMessage& m = *response;
    if (context.query) SuppressKnownAnswers(*context.query, m);
    if (m.SectionSize(Answers) == 0 && m.SectionSize(Additional) == 0) return;

    const ResponseHooks hooks = CurrentHooks();
    sentrecords& memory = sentrecords::Instance();
    const auto now = platform::SteadyNow();
    int32_t delayMs = 0;
    std::shared_ptr<DnsMessage> deferred;
    // Without a response delay the message goes out at once and the memory is not consulted,
    // though a multicast one is still remembered below.
    if (m.WaitsResponseDelay()) {
        delayMs = DrawResponseDelayMs();
        memory.Purge(now);
        if (!memory.empty()) {
            for (const MessageSection section : kRecordSections) {
                // The index advances only when a record stays; after a removal the next record has
                // moved into position i.
                for (size_t i = 0; i < m.SectionSize(section);) {
                    const auto record = m.GetRecord(section, i);
                    if (!memory.Matches(context.ifIndex, *record, now)) {
                        ++i;
                        continue;
                    }
                    TMDNS_LOG(4, "sentresrecs HIT!: %s", record->ToString().c_str());
                    // Copied once, before the first removal, so the deferred message carries all
                    // the records that were left after known-answer suppression, not just the ones
                    // that matched.
                    if (!deferred) deferred = std::make_shared<DnsMessage>(m);
                    m.RemoveRecord(section, i);
                }
            }
        }
        TMDNS_LOG(5, "Response delay = %ldms RequiresUnicastResponse=%s", static_cast<long>(delayMs),
                  m.IsUnicastReply() ? "true" : "false");
    }
    if (deferred) {
        ScheduleSend(hooks, context, deferred, delayMs + kMulticastRepeatIntervalMs);
        // Remembered until one repeat interval after its own sending. With a delay of 50 ms and an
        // interval of R, it leaves at 50 + R and is forgotten at 50 + 2R; the undeferred message
        // below leaves at 50 and is forgotten at 50 + R.
        Remember(memory, context.ifIndex, *deferred,
                 now + boost::posix_time::milliseconds(delayMs + 2 * kMulticastRepeatIntervalMs));
    }
    // Tested again because the loop above may have moved every record into the deferred message,
    // leaving nothing to send now.
    if (m.SectionSize(Answers) > 0 || m.SectionSize(Additional) > 0) {
        ScheduleSend(hooks, context, response, delayMs);
        // The memory is of what was multicast (RFC 6762 section 6): a unicast reply reaches one
        // querier only and must not hold back the next multicast answer.
        if (!m.IsUnicastReply())
            Remember(memory, context.ifIndex, m, now + boost::posix_time::milliseconds(delayMs + kMulticastRepeatIntervalMs));
    }
}

}  // namespace tmdns
