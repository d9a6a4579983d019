#pragma once
// NetIoMgr: the sockets the receive loop waits on, the sending of messages by multicast or
// to a unicast endpoint on one or all interfaces, and the history of sent datagrams by
// which the engine recognises its own datagrams when they come back (IP_MULTICAST_LOOP).
// Large batches of answers leave from sender threads of the manager, so that answering
// and the kernel's send work run on several cores.
#include <sys/types.h>

#include <array>
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/shared_mutex.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/dns/dnsmessage.h"
#include "engine/net/interfacemgr.h"
#include "engine/net/mdnssocket.h"
#include "engine/base/sockaddress.h"

namespace tmdns {

// The descriptors of one receive-loop pass. It holds the sockets it lists, so a socket that
// the change handling closes meanwhile stays open (and its number unused) until the set is
// cleared or refilled.
class SocketSet {
public:
    // More than any real machine has interfaces times two families; guards the poll array.
    static constexpr size_t kMaxSockets = 256;

    void Clear() {
        _handles.clear();
        _held.clear();
    }
    // Adds a descriptor the caller keeps open (the wake-up socket). False when full or
    // already present.
    bool Add(int fd);
    bool Add(const InterfaceSocketPtr& socket);
    bool Contains(int fd) const;
    const std::vector<int>& Handles() const noexcept { return _handles; }
    size_t size() const noexcept { return _handles.size(); }
    bool empty() const noexcept { return _handles.empty(); }

private:
    std::vector<int> _handles;
    std::vector<InterfaceSocketPtr> _held;
};

class NetIoMgr {
public:
    // sendto(2) as the manager calls it; tests replace it (the manager otherwise sends the
    // datagrams of one socket together with sendmmsg).
    using SendFunction = std::function<ssize_t(int fd, const uint8_t* data, size_t size, const sockaddr* to,
                                               socklen_t toLength)>;

    // Entries of the sent history live this long (RFC 6762 section 7.3's duplicate-question
    // window is one second; a datagram loops back within milliseconds).
    static constexpr int64_t kHistoryLifetimeSeconds = 20;
    // At most this many entries per interface, oldest dropped first, so a burst of sends
    // without received traffic (which is what prunes by age) cannot grow it without bound.
    static constexpr size_t kMaxHistoryPerInterface = 256;

    // A SendBatch needs at least this many datagrams to go to the sender threads (when, see
    // SendBatch); smaller ones (every send at low rates) are written by their own thread.
    static constexpr size_t kOffloadThreshold = 16;
    // The sender threads' queues hold at most this many datagrams in all, and at most
    // kMaxQueuedOwnDatagrams of them that come back to us (multicast, or unicast to an own
    // address); a batch that does not fit is written by its own thread once the queue has
    // been sent. Those are already
    // in the sent history, so their bound stays well below the history's, which must still
    // hold them when their looped copies arrive. Unicast answers to others are not in it.
    static constexpr size_t kMaxQueuedDatagrams = 1024;
    static constexpr size_t kMaxQueuedOwnDatagrams = kMaxHistoryPerInterface / 2;
    // Sender threads ("lanes"). A handed-off batch is split by destination: datagrams that
    // come back to us (multicast, unicast to an own address) all take lane 0; unicast
    // datagrams to others take the lane of their destination's hash. So the datagrams to one
    // destination keep their order. A part with own datagrams waits until the other lanes
    // have sent what was handed to them before it, and a part of another lane waits for the
    // last such part before it: only unicast datagrams to different destinations may pass
    // each other.
    static constexpr size_t kSenderLanes = 2;

    explicit NetIoMgr(std::shared_ptr<InterfaceMgr> interfaces, SendFunction send = {});
    // Shuts the sender threads down (what they hold is sent first).
    ~NetIoMgr();
    NetIoMgr(const NetIoMgr&) = delete;
    NetIoMgr& operator=(const NetIoMgr&) = delete;

    // The process-wide manager over InterfaceMgr::Instance(), created on first use.
    static std::shared_ptr<NetIoMgr> Instance();

    // Clears `set` and fills it with every socket of every interface; when there is none,
    // the interface manager's change handling runs first. Throws std::invalid_argument
    // "<signature>: invalid sockets set" for a null set.
    void GetSocketsSet(const std::shared_ptr<SocketSet>& set);

    // Interface index of a socket, or -1 when the handle is invalid or unknown.
    int64_t GetInterfaceOfSocket(int fd) const;

    // Sends every datagram of `message` on interface `ifindex` (0: every interface), on
    // its sockets of family `family` (0: both), to `endpoint` (only on sockets of its
    // family) or, when empty, to the mDNS group of each socket's family. The datagrams of
    // one socket go out with one sendmmsg. True when every datagram went out whole on every
    // socket used. Throws std::runtime_error "Invalid network interface index" for an
    // unknown interface and what Send throws. While a SendBatch of this manager lives on
    // the calling thread, the datagrams wait for its end instead and the result is true.
    // Sends never overtake datagrams handed to the sender threads before: a send written
    // by its own thread first waits until the sender threads have nothing left.
    bool Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
              const std::shared_ptr<SockAddress>& endpoint);

    // Sends made on one thread while it lives are written when it ends, with one sendmmsg
    // per socket: the receive loop holds one over the answers to a batch of received
    // queries. At kOffloadThreshold datagrams or more the sender threads write them, unless
    // its queue is full, when the batch `mayOffload` (its thread is behind with its work) or
    // the sender threads are still busy with earlier batches (which the batch must not
    // overtake); otherwise its own thread does, so that a thread that keeps up pays no
    // hand-off. Failures are traced then, on whichever thread sends (a response whose send
    // fails is not retried). A nested one writes its own sends at its end.
    struct Outgoing;
    class SendBatch {
    public:
        explicit SendBatch(NetIoMgr& manager, bool mayOffload = false);
        ~SendBatch();
        SendBatch(const SendBatch&) = delete;
        SendBatch& operator=(const SendBatch&) = delete;

    private:
        friend class NetIoMgr;
        static SendBatch* Current() noexcept;
        NetIoMgr* _manager;
        SendBatch* _outer;
        bool _mayOffload;
        std::vector<Outgoing> _queued;
    };

    // sendto once (after what the sender threads hold); the bytes sent, 0 for an invalid
    // socket, no bytes, no destination or EADDRNOTAVAIL. Throws std::runtime_error "sendto
    // failed" for other errors.
    size_t Send(int fd, const std::vector<uint8_t>& bytes, const std::shared_ptr<SockAddress>& destination);

    // Returns once every datagram handed to the sender threads before the call has been
    // sent (at once when they hold nothing). Suspension waits here for the goodbyes.
    void WaitForSender();

    // A SendBatch of this manager, held by the returned pointer, whose sends have all left
    // when it is released: should they have gone to the sender threads (which take a batch
    // while they are busy), the release waits for them. For sends that someone is told are done.
    std::shared_ptr<void> BeginWrittenBatch();

    // Sends what the sender threads hold, then stops and joins them. The next large batch
    // starts them again (the engine stops and starts many times in one process).
    void Shutdown();

    // True when `bytes` equal a datagram sent on interface `ifindex` within the last 20
    // seconds; prunes older entries.
    bool IsOwnDatagram(uint32_t ifindex, const uint8_t* bytes, size_t length);

    // Puts a sent datagram at the front of the interface's history (public for tests).
    void RememberSent(uint32_t ifindex, const uint8_t* bytes, size_t length);
    size_t HistorySize(uint32_t ifindex) const;

    // The sender lane a handed-off datagram to `destination` takes; `own`: it comes back to
    // us (public for tests).
    static size_t SenderLaneOf(const SockAddress& destination, bool own) noexcept;

    const std::shared_ptr<InterfaceMgr>& Interfaces() const noexcept { return _interfaces; }

    // One datagram for one socket, and what its send achieved.
    struct Outgoing {
        InterfaceSocketPtr socket;
        uint32_t ifindex;
        SockAddress destination;
        std::shared_ptr<const std::vector<DnsMessage::Datagram>> datagrams;
        size_t datagram;
        bool savemsg;
        size_t sent;
        const DnsMessage::Datagram& Bytes() const { return (*datagrams)[datagram]; }
    };

private:
    // Sends the plan (one sendmmsg per socket), fills in each `sent` and, when `remember`,
    // remembers what went out whole with savemsg. Throws what a failed sendto throws,
    // after the rest.
    void Transmit(std::vector<Outgoing>& plan, bool remember);
    // The end of a SendBatch: hands a large plan to the sender threads when the batch may
    // offload or they are busy, else (or when the queue is full) waits for the sender
    // threads and transmits it here.
    void TransmitBatch(std::vector<Outgoing>& plan, bool mayOffload);
    // Splits the plan among the lanes and queues the parts, starting a lane's thread when it
    // is not running, and remembers its savemsg datagrams first: a looped copy can arrive as
    // soon as a thread sends it. False, with nothing done, when the queue has no room for it
    // or a thread cannot run.
    bool Offload(std::vector<Outgoing>& plan);
    void SenderLoop(size_t lane);
    // The byte count of one send result; throws std::runtime_error "sendto failed" for an
    // error other than EADDRNOTAVAIL and a full send buffer.
    static size_t SendOutcome(ssize_t n, int error);

    struct SentDatagram {
        boost::posix_time::ptime sent;
        std::vector<uint8_t> bytes;
        uint64_t hash;
    };

    // The sockets of the chosen interfaces, after running the change handling when there
    // are none. Empty when there is no interface at all.
    SocketMap SocketsForSend(uint32_t ifindex);

    const std::shared_ptr<InterfaceMgr> _interfaces;
    const SendFunction _testSend;  // empty: the system's calls

    // Guards _history: shared for lookups, exclusive to change it. The socket map is the
    // interface manager's, read through its own lock as snapshots, so no send holds a lock
    // of either manager while in sendto.
    mutable boost::shared_mutex _historyLock;
    std::map<uint32_t, std::deque<SentDatagram>> _history;  // newest first

    // The sender threads. Lock order: _shutdownLock, then _senderLock, then _historyLock
    // (Offload records the history under _senderLock so that no other plan takes the room
    // it checked). No lock is held in a send; a sender thread holds none while it sends.
    std::mutex _shutdownLock;  // serialises Shutdown
    std::mutex _senderLock;    // guards everything below
    // A part was sent: for WaitForSender (_pendingPlans reached 0) and for a part of lane 0
    // that waits for the other lanes.
    std::condition_variable _senderProgress;
    struct QueuedPlan {
        std::vector<Outgoing> plan;
        size_t own;  // its datagrams that enter the sent history (savemsg), counted at the hand-off
        // Per other lane: how many of its parts must have been sent before this one goes.
        std::array<uint64_t, kSenderLanes> after{};
    };
    struct Lane {
        std::condition_variable work;  // a part was queued, or the thread is to stop
        std::deque<QueuedPlan> queue;
        uint64_t handed = 0;  // parts ever queued here
        uint64_t ownHanded = 0;  // `handed` just after the last part with own datagrams
        uint64_t sent = 0;    // parts this lane has finished
        std::thread thread;   // joinable while started
    };
    std::array<Lane, kSenderLanes> _lanes;
    // Parts the sender threads have sent, their sockets released: the next hand-off frees
    // them on the thread that allocated their bytes, which keeps the allocator's arenas
    // from passing memory between the threads.
    std::vector<std::vector<Outgoing>> _senderSent;
    size_t _queuedDatagrams = 0;  // of the parts queued or being sent
    size_t _queuedOwn = 0;        // those of them that are in the sent history
    // Parts queued or being sent; read without the lock to skip it when nothing waits.
    std::atomic<size_t> _pendingPlans{0};
    bool _senderStopping = false;  // Shutdown runs: no new parts
};

}  // namespace tmdns
