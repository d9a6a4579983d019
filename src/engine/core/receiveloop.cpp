#include "engine/core/receiveloop.h"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <exception>
#include <string>

#include "diag/clog.h"
#include "engine/core/answering.h"
#include "engine/core/keepalive.h"
#include "engine/core/multilinetrace.h"
#include "engine/dns/exceptions.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/netiomgr.h"
#include "engine/sched/taskscheduler.h"
#include "platform/clock.h"

namespace tmdns {

namespace {

const std::string kParseErrorOpen(62, '/');
const std::string kParseErrorClose(31, '\\');

std::string TimeText() { return boost::posix_time::to_simple_string(platform::UtcNow()); }

// Appends the answer section of `from` to that of `to`: the known answers of a further
// part of a truncated query (RFC 6762 section 7.2). A sender that keeps sending parts would
// otherwise grow one pending query without end: beyond kMaxKnownAnswers the rest is dropped.
void AppendKnownAnswers(DnsMessage& to, const DnsMessage& from) {
    const size_t room = to.SectionSize(Answers) < receiveloop::kMaxKnownAnswers
                            ? receiveloop::kMaxKnownAnswers - to.SectionSize(Answers)
                            : 0;
    const size_t count = from.SectionSize(Answers);
    if (count > room)
        TMDNS_LOG(3, "truncated query: known-answer list full (%zu), %zu answers dropped",
                  receiveloop::kMaxKnownAnswers, count - room);
    for (size_t i = 0; i < count && i < room; ++i) to.AddRecord(Answers, from.GetRecord(Answers, i));
}

// A later part of a multi-packet query that asks questions too (some queriers repeat them in
// every part): its questions join the first part's, once each.
void AppendQuestions(DnsMessage& to, const DnsMessage& from) {
    for (size_t i = 0; i < from.SectionSize(Questions); ++i) {
        const auto question = from.GetRecord(Questions, i);
        bool known = false;
        for (size_t j = 0; j < to.SectionSize(Questions) && !known; ++j)
            known = SameRecordEntry(*to.GetRecord(Questions, j), *question);
        if (!known) to.AddRecord(Questions, question);
    }
}

bool TraceEnabled(uint8_t level) {
    auto* log = EngineLog::Instance();
    return log != nullptr && log->IsEnabled(level);
}

}  // namespace

receiveloop::Hooks receiveloop::EngineHooks() {
    Hooks hooks;
    hooks.isLocal = [](uint32_t ifIndex, const SockAddress& sender) {
        return InterfaceMgr::Instance()->IsLocalAddress(ifIndex, sender);
    };
    hooks.isOwnAddress = [](const SockAddress& sender) { return InterfaceMgr::Instance()->IsOwnAddress(sender); };
    hooks.isOwnDatagram = [](uint32_t ifIndex, const uint8_t* bytes, size_t length) {
        return NetIoMgr::Instance()->IsOwnDatagram(ifIndex, bytes, length);
    };
    hooks.updateCache = [](uint32_t ifIndex, const DnsMessage& response, const SockAddress& sender) {
        recordcache::Instance().UpdateFromResponse(ifIndex, response, sender);
    };
    hooks.findAnswers = &FindAnswers;
    hooks.collectKeepAlive = [](CacheRecordList& out) { recordcache::Instance().CollectKeepAlive(out); };
    hooks.keepAlive = &KeepAlive;
    hooks.sweep = [] { recordcache::Instance().Sweep(); };
    hooks.nextCacheEventMs = [] { return recordcache::Instance().MillisecondsToNextEvent(); };
    hooks.dump = [] { return recordcache::Instance().Dump(); };
    hooks.runDueTasks = [] { return taskscheduler::Instance().RunDueTasks(); };
    hooks.beginSendBatch = [](bool behind) {
        return std::make_shared<NetIoMgr::SendBatch>(*NetIoMgr::Instance(), behind);
    };
    return hooks;
}

receiveloop::receiveloop(Hooks hooks) : _hooks(std::move(hooks)) {}

void receiveloop::Contained(const char* what, const std::function<void()>& step) {
    // Whatever a datagram, a record or a task throws must not end the receive thread (an
    // exception leaving a thread function ends the process).
    try {
        step();
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "receive loop: %s failed: %s", what, e.what());
    } catch (...) {
        TMDNS_LOG(2, "receive loop: %s failed: unknown exception", what);
    }
}

size_t receiveloop::ReadSocket(int fd, int64_t socketIf, DatagramReceiver& receiver) {
    size_t read = 0;
    while (read < kMaxDatagramsPerTurn) {
        const auto results = receiver.Receive(fd);
        if (results.empty()) break;
        platform::ClockReadingScope oneReading;
        std::shared_ptr<void> sends;
        // Far into a turn the socket holds a backlog: the answers may leave from the sender
        // thread while this one reads on.
        if (_hooks.beginSendBatch) sends = _hooks.beginSendBatch(read >= kBacklogDatagrams);
        bool failedCall = false;
        for (size_t i = 0; i < results.size(); ++i) {
            const ReceiveResult& received = results[i];
            if (!received.ok()) {
                // Also a datagram longer than the buffer: lost, never parsed in part.
                TMDNS_LOG(2, "recvfrom failed (%d)", received.error);
                failedCall = received.status == ReceiveResult::Status::Error && results.size() == 1;
                continue;
            }
            if (received.length == 0) continue;
            if (socketIf < 0) continue;  // the socket was closed meanwhile
            const uint32_t ifIndex = received.HandlingInterface(static_cast<uint32_t>(socketIf));
            if (ifIndex == 0) continue;  // another interface's socket receives it too
            HandleDatagram(ifIndex, receiver.Data(i), received.length, received.source);
        }
        read += results.size();
        // A short batch emptied the queue; asking again would only be told so.
        if (results.size() < receiver.BatchSize() && !failedCall) break;
    }
    return read;
}

void receiveloop::HandleDatagram(uint32_t ifIndex, const uint8_t* data, size_t length, const SockAddress& source) {
    Contained("handling a datagram", [&] { Dispatch(ifIndex, data, length, source); });
}

void receiveloop::Dispatch(uint32_t ifIndex, const uint8_t* data, size_t length, const SockAddress& source) {
    const uint16_t port = (source.IsV4() || source.IsV6()) ? source.Port() : 0;
    // Only the trace lines name the sender: no text is built when nobody listens.
    const std::string sourceText = TraceEnabled(3) ? source.ToString() : std::string();
    TMDNS_LOG(4, "rec'd %u bytes from %s port %d @%s", static_cast<unsigned>(length), sourceText.c_str(),
              static_cast<int>(port), TimeText().c_str());

    if (!_hooks.isLocal(ifIndex, source)) {
        TMDNS_LOG(3, "ignoring packet from distant address %u bytes from %s @%s", static_cast<unsigned>(length),
                  sourceText.c_str(), TimeText().c_str());
        return;
    }
    // IP_MULTICAST_LOOP hands the engine its own datagrams back; the sent history knows them.
    if (ifIndex != 0 && _hooks.isOwnAddress(source) && _hooks.isOwnDatagram(ifIndex, data, length)) return;

    std::shared_ptr<DnsMessage> message;
    try {
        message = std::make_shared<DnsMessage>(data, length, source.Addr(), source.Length());
    } catch (const parse_error& e) {
        TMDNS_LOG(3, "%s", kParseErrorOpen.c_str());
        if (TraceEnabled(5)) TraceMultiLine(5, DnsMessage::HexDump(data, length));
        TMDNS_LOG(3, "parse error: ignoring packet (%s)", e.what());
        TMDNS_LOG(3, "%s", kParseErrorClose.c_str());
        return;
    }
    if (TraceEnabled(5)) TraceMultiLine(5, message->ToString());

    if (message->IsResponse()) {
        // RFC 6762 section 6: responses from another source port are not multicast DNS.
        if (port == kMdnsPort) _hooks.updateCache(ifIndex, *message, source);
        return;
    }
    const auto now = platform::SteadyNow();
    // A part that comes after its predecessor's wait must not find it still waiting: it has
    // been answered (or is answered here, should the loop not have woken for it yet).
    AnswerWaitedQueries(now);
    if (!message->IsTruncated()) {
        // The last part of a multi-packet known-answer list, with or without questions of its
        // own: the earlier parts' known answers count for it (RFC 6762 section 7.2).
        auto pending = _pending.Take(ifIndex, source);
        if (!pending) {
            if (message->SectionSize(Questions) > 0) _hooks.findAnswers(ifIndex, source, message);
            return;
        }
        AppendQuestions(*pending->message, *message);
        AppendKnownAnswers(*pending->message, *message);
        _hooks.findAnswers(pending->ifIndex, pending->source, pending->message);
        return;
    }
    // TC: more known answers follow (RFC 6762 section 7.2).
    if (auto* entry = _pending.Find(ifIndex, source)) {
        AppendQuestions(*entry->message, *message);
        AppendKnownAnswers(*entry->message, *message);
        entry->stamp = now;
    } else {
        _pending.Add(ifIndex, source, message, now);
    }
}

void receiveloop::AnswerWaitedQueries(const boost::posix_time::ptime& now) {
    for (const auto& entry : _pending.TakeDue(now)) {
        if (entry.message->SectionSize(Questions) == 0) continue;  // known answers only: nothing asked
        // RFC 6762 section 7.2: the rest of the known-answer list did not come (a datagram lost
        // on the way); the query is answered with what arrived rather than not at all.
        TMDNS_LOG(4, "truncated query: no continuation within %d ms, answering it with %zu known answers",
                  static_cast<int>(pendingqueries::kContinuationWaitMs), entry.message->SectionSize(Answers));
        Contained("answering a truncated query", [&] { _hooks.findAnswers(entry.ifIndex, entry.source, entry.message); });
    }
}

int32_t receiveloop::Housekeeping() {
    // One clock reading for the pass: the cache's walks read every record's remaining time.
    platform::ClockReadingScope oneReading;
    // What the pass sends (keep-alive queries, the due tasks' probes, announcements, queries
    // and delayed answers) leaves together at its end, one system call per socket.
    std::shared_ptr<void> sends;
    if (_hooks.beginSendBatch) sends = _hooks.beginSendBatch(false);
    Contained("answering truncated queries", [&] { AnswerWaitedQueries(platform::SteadyNow()); });
    Contained("keep-alive queries", [&] {
        CacheRecordList due;
        _hooks.collectKeepAlive(due);
        for (const auto& record : due) Contained("a keep-alive query", [&] { _hooks.keepAlive(record); });
    });
    Contained("the cache sweep", [&] { _hooks.sweep(); });
    Contained("the cache dump", [&] {
        auto* log = EngineLog::Instance();
        if (log == nullptr || !log->IsEnabled(5)) return;
        const std::string dump = _hooks.dump();
        if (!dump.empty()) TraceMultiLine(5, dump);
    });
    Contained("the trace summaries", [] {
        // Counts of summarised trace lines are written also when those lines stop coming.
        if (auto* log = EngineLog::Instance()) log->FlushSummaries();
    });
    int32_t timeout = kDefaultTimeoutMs;
    Contained("running due tasks", [&] {
        const int32_t next = _hooks.runDueTasks();
        if (next >= 0 && next < timeout) timeout = next;
    });
    // Wake for the next truncated query whose continuation does not come.
    const int32_t pending = _pending.MillisecondsUntilDue(platform::SteadyNow());
    if (pending >= 0 && pending < timeout) timeout = pending;
    // RFC 6762 section 5.2 keep-alive points are a few hundred milliseconds apart for short
    // lifetimes: the loop wakes for them (and for the ends of life) as it does for tasks.
    Contained("the cache's next event", [&] {
        if (!_hooks.nextCacheEventMs) return;
        const int32_t next = _hooks.nextCacheEventMs();
        if (next >= 0 && next < timeout) timeout = next;
    });
    return timeout;
}

}  // namespace tmdns
