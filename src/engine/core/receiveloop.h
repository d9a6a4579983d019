#pragma once
// What the receive thread does with each datagram and after each wait, apart from the wait
// itself (mdnscore::HandleTarvomDnsProc): filter, parse and dispatch one datagram, and the
// housekeeping of every pass. The collaborators come in as hooks, so the whole path runs in
// unit tests without a socket; EngineHooks() binds the engine's own managers.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "engine/base/mdnsconstants.h"
#include "engine/cache/recordcache.h"
#include "engine/core/pendingqueries.h"
#include "engine/dns/dnsmessage.h"
#include "engine/base/sockaddress.h"
#include "engine/net/mdnssocket.h"

namespace tmdns {

// Under load a wake-up for every datagram or two costs more than the datagrams do. When the
// datagrams of the last measuring window (kWindowMs) came faster than kBusyRatePerSecond, the
// loop waits kLingerMicroseconds after a pass that read something before it polls again, so
// that the next wake-up finds a batch; below that rate it polls at once (a linger would only
// add a timer wake-up). A window rather than the last wait, so that a burst of a few datagrams
// read in two passes does not look like a high rate. What arrives meanwhile waits in the
// socket's buffer; answers leave at most that much later, well inside RFC 6762's 20 to 120 ms
// for shared answers.
class wakeuppacer {
public:
    static constexpr uint64_t kBusyRatePerSecond = 20000;
    static constexpr uint64_t kWindowMs = 5;
    static constexpr int kLingerMicroseconds = 200;

    // `read` datagrams were read after the wait that ended at `nowNs` (a steady clock in
    // nanoseconds); true when the loop should linger before its next wait.
    bool ShouldLinger(size_t read, uint64_t nowNs) noexcept {
        _count += read;
        const uint64_t elapsed = nowNs > _windowStartNs ? nowNs - _windowStartNs : 0;
        if (elapsed >= kWindowMs * 1'000'000u) {
            // count / elapsed >= rate, without dividing.
            _busy = _count * 1'000'000'000u >= kBusyRatePerSecond * elapsed;
            _windowStartNs = nowNs;
            _count = 0;
        }
        return _busy && read > 0;
    }

private:
    uint64_t _windowStartNs = 0;
    uint64_t _count = 0;
    bool _busy = false;
};

class receiveloop {
public:
    // A longer datagram is lost (the receive reports it cut).
    static constexpr size_t kReceiveBufferSize = kMaxReceivedDatagram;
    // Datagrams read from one socket in one pass at most, so that a flood on one interface
    // cannot keep the other sockets, the housekeeping and the tasks from running.
    static constexpr size_t kMaxDatagramsPerTurn = 1024;
    // After this many datagrams of one socket in one turn the loop is behind (a loop that
    // keeps up finds far fewer at a wake-up): the answers to the rest of the turn may be
    // written by the sender threads.
    static constexpr size_t kBacklogDatagrams = 256;
    // Housekeeping runs at least this often when there is no traffic and no task.
    static constexpr int32_t kDefaultTimeoutMs = 2000;
    // Known answers one truncated query may gather over its parts (RFC 6762 section 7.2 lists
    // span a few datagrams; a chain of parts beyond this is cut, so it cannot grow without end).
    static constexpr size_t kMaxKnownAnswers = 512;

    struct Hooks {
        // The sender lies on the interface's link (link-local, or in one of its subnets).
        std::function<bool(uint32_t ifIndex, const SockAddress& sender)> isLocal;
        // The sender is one of this host's usable addresses.
        std::function<bool(const SockAddress& sender)> isOwnAddress;
        // The bytes are a datagram the engine sent on the interface.
        std::function<bool(uint32_t ifIndex, const uint8_t* bytes, size_t length)> isOwnDatagram;
        // A response from port 5353 that `sender` sent: the cache counts its records per sender.
        std::function<void(uint32_t ifIndex, const DnsMessage& response, const SockAddress& sender)> updateCache;
        std::function<void(uint32_t ifIndex, const SockAddress& source, const std::shared_ptr<DnsMessage>& query)>
            findAnswers;
        std::function<void(CacheRecordList& out)> collectKeepAlive;
        std::function<void(const CacheRecordPtr& record)> keepAlive;
        std::function<void()> sweep;
        // Milliseconds to the cache's next keep-alive point or end of life of a record, or -1
        // (may be empty: the cache asks for no wake-up of its own).
        std::function<int32_t()> nextCacheEventMs;
        std::function<std::string()> dump;
        // Milliseconds to the next task, or -1.
        std::function<int32_t()> runDueTasks;
        // Opens a scope in which the sends of this thread wait and go out together when the
        // returned holder is released (may be empty: every send goes out at once). With
        // `behind` the loop has a backlog, and another thread may write them.
        std::function<std::shared_ptr<void>(bool behind)> beginSendBatch;
    };

    // The interface manager, the network I/O manager, the record cache, FindAnswers,
    // KeepAlive and the task scheduler of the process.
    static Hooks EngineHooks();

    explicit receiveloop(Hooks hooks);

    // One socket's turn in a pass: reads what waits on `fd` (a socket of interface
    // `socketIf`, -1 when it was closed meanwhile) in batches, up to kMaxDatagramsPerTurn,
    // and handles each datagram. A failed or cut receive is traced as "recvfrom failed (%d)"
    // and does not end the turn. Each batch shares one clock reading, and the answers it
    // sends at once leave together at its end. Returns the number of datagrams read.
    size_t ReadSocket(int fd, int64_t socketIf, DatagramReceiver& receiver);

    // Handles one received datagram of `length` bytes from `source`, which arrived on
    // interface ifIndex. Nothing it meets leaves it: an exception of any kind is traced at
    // level 2 and the datagram is dropped.
    void HandleDatagram(uint32_t ifIndex, const uint8_t* data, size_t length, const SockAddress& source);

    // The housekeeping after a wait: truncated queries whose continuation did not come,
    // keep-alive queries, cache expiry, cache trace, due tasks, all with one clock reading.
    // Returns the time-out of the next wait in milliseconds: the default, or sooner when a
    // task, the next truncated query to answer, or the cache's next keep-alive point or end
    // of life comes earlier. Each step is contained like HandleDatagram. What the
    // pass sends leaves together at its end; a task run for a waiting thread
    // (RunOnEngineThread) and a goodbye write theirs before they are done.
    int32_t Housekeeping();

    pendingqueries& Pending() noexcept { return _pending; }

private:
    void Dispatch(uint32_t ifIndex, const uint8_t* data, size_t length, const SockAddress& source);
    // Hands every truncated query that waited in vain for its continuation to findAnswers.
    void AnswerWaitedQueries(const boost::posix_time::ptime& now);
    void Contained(const char* what, const std::function<void()>& step);

    Hooks _hooks;
    pendingqueries _pending;
};

}  // namespace tmdns
