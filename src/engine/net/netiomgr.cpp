#include "engine/net/netiomgr.h"

#include <sys/socket.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>

#include "diag/clog.h"
#include "platform/clock.h"
#include "platform/datagram_batch.h"
#include "platform/thread_name.h"

namespace tmdns {

namespace {

// FNV-1a, 64 bits: a quick first filter; equality is decided by length and bytes.
uint64_t HashDatagram(const uint8_t* bytes, size_t length) {
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < length; ++i) {
        hash ^= bytes[i];
        hash *= 0x100000001b3ull;
    }
    return hash;
}

bool IsIpv6LinkLocal(const SockAddress& address) {
    if (!address.IsV6()) return false;
    const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(address.Storage());
    return IN6_IS_ADDR_LINKLOCAL(&sin6.sin6_addr) || IN6_IS_ADDR_MC_LINKLOCAL(&sin6.sin6_addr);
}

// A link-local IPv6 destination is ambiguous without its interface (RFC 4007 section 6).
void ScopeToInterface(SockAddress& destination, uint32_t ifindex) {
    if (!IsIpv6LinkLocal(destination)) return;
    auto& sin6 = reinterpret_cast<sockaddr_in6&>(destination._address);
    if (sin6.sin6_scope_id == 0) sin6.sin6_scope_id = ifindex;
}

ssize_t SystemSendTo(int fd, const uint8_t* data, size_t size, const sockaddr* to, socklen_t toLength) {
    return ::sendto(fd, data, size, MSG_NOSIGNAL, to, toLength);
}

}  // namespace

// --- SocketSet ---

bool SocketSet::Add(int fd) {
    if (fd < 0 || _handles.size() >= kMaxSockets || Contains(fd)) return false;
    _handles.push_back(fd);
    return true;
}

bool SocketSet::Add(const InterfaceSocketPtr& socket) {
    if (!socket || !Add(socket->fd())) return false;
    _held.push_back(socket);
    return true;
}

bool SocketSet::Contains(int fd) const { return std::find(_handles.begin(), _handles.end(), fd) != _handles.end(); }

// --- NetIoMgr ---

NetIoMgr::NetIoMgr(std::shared_ptr<InterfaceMgr> interfaces, SendFunction send)
    : _interfaces(std::move(interfaces)), _testSend(std::move(send)) {
    if (!_interfaces) throw std::invalid_argument("NetIoMgr: interface manager cannot be null");
}

NetIoMgr::~NetIoMgr() { Shutdown(); }

std::shared_ptr<NetIoMgr> NetIoMgr::Instance() {
    static const std::shared_ptr<NetIoMgr> instance = std::make_shared<NetIoMgr>(InterfaceMgr::Instance());
    return instance;
}

void NetIoMgr::GetSocketsSet(const std::shared_ptr<SocketSet>& set) {
    if (!set) throw std::invalid_argument(std::string(__PRETTY_FUNCTION__) + ": invalid sockets set");
    set->Clear();
    if (!_interfaces->HasSockets()) {
        _interfaces->InitAddrs();
        _interfaces->HandleInterfaceChange();
    }
    for (const auto& [index, list] : _interfaces->Sockets()) {
        for (const auto& socket : list) {
            if (socket->fd() < 0) continue;
            if (!set->Add(socket)) {
                TMDNS_LOG(2, "%s: socket set full (%d), socket 0x%x of ifindex %d left out", __PRETTY_FUNCTION__,
                          static_cast<int>(SocketSet::kMaxSockets), static_cast<unsigned>(socket->fd()),
                          static_cast<int>(index));
            }
        }
    }
}

int64_t NetIoMgr::GetInterfaceOfSocket(int fd) const { return _interfaces->InterfaceOfSocket(fd); }

SocketMap NetIoMgr::SocketsForSend(uint32_t ifindex) {
    if (!_interfaces->HasSockets()) {
        _interfaces->InitAddrs();
        _interfaces->HandleInterfaceChange();
    }
    if (ifindex == 0) return _interfaces->Sockets();
    // Only the one interface's list is copied: a reply is sent on its own interface.
    std::vector<InterfaceSocketPtr> list = _interfaces->SocketsOf(ifindex);
    if (list.empty()) {
        if (!_interfaces->HasSockets()) return {};
        TMDNS_LOG(2, "Invalid network interface index: %d", static_cast<int>(ifindex));
        throw std::runtime_error("Invalid network interface index");
    }
    SocketMap one;
    one.emplace(ifindex, std::move(list));
    return one;
}

bool NetIoMgr::Send(uint32_t ifindex, uint16_t family, const std::shared_ptr<DnsMessage>& message,
                    const std::shared_ptr<SockAddress>& endpoint) {
    if (!message) throw std::invalid_argument(std::string(__PRETTY_FUNCTION__) + ": message cannot be null");
    auto datagrams = std::make_shared<const std::vector<DnsMessage::Datagram>>(message->Serialize());

    // A snapshot: the sockets stay open while this send uses them, and no lock is held in
    // sendto.
    const SocketMap sockets = SocketsForSend(ifindex);
    if (sockets.empty()) {
        TMDNS_LOG(2, "No active network interface found!");
        return false;
    }

    std::vector<Outgoing> plan;
    for (const auto& [index, list] : sockets) {
        for (const auto& socket : list) {
            if (socket->fd() < 0) continue;
            if (family != 0 && socket->family != family) continue;
            if (endpoint && endpoint->Family() != socket->family) continue;
            SockAddress destination = endpoint ? *endpoint : MulticastEndpoint(socket->family);
            ScopeToInterface(destination, index);
            // Own datagrams come back by multicast loop, and unicast to an own address.
            const bool savemsg = !endpoint || _interfaces->IsOwnAddressOn(index, *endpoint);
            TMDNS_LOG(5, "Sending message to endpoint: %s%%%d:%d savemsg=%d", destination.ToString().c_str(),
                      static_cast<int>(index), static_cast<int>(destination.Port()), savemsg ? 1 : 0);
            for (size_t d = 0; d < datagrams->size(); ++d)
                plan.push_back(Outgoing{socket, index, destination, datagrams, d, savemsg, 0});
        }
    }
    if (auto* batch = SendBatch::Current(); batch != nullptr && batch->_manager == this) {
        // Written when the batch ends; what went wrong is traced then.
        for (auto& o : plan) batch->_queued.push_back(std::move(o));
        return true;
    }
    WaitForSender();
    Transmit(plan, true);

    // Per interface and datagram: every socket used sent it whole (and at least one was used).
    bool result = true;
    for (const auto& [index, list] : sockets) {
        for (size_t d = 0; d < datagrams->size(); ++d) {
            size_t used = 0;
            size_t lastCount = 0;
            bool whole = true;
            for (const auto& o : plan) {
                if (o.ifindex != index || o.datagram != d) continue;
                ++used;
                lastCount = o.sent;
                if (o.sent != (*datagrams)[d].size()) whole = false;
            }
            if (used == 0) {
                TMDNS_LOG(3, "Failed to send the whole message: %d/%d", static_cast<int>(lastCount),
                          static_cast<int>((*datagrams)[d].size()));
                whole = false;
            }
            if (!whole) result = false;
        }
    }
    return result;
}

void NetIoMgr::Transmit(std::vector<Outgoing>& plan, bool remember) {
    // The datagrams of one socket go out together with sendmmsg, in their order; sockets in
    // the order they first appear. A test's send function gets one call per datagram.
    std::vector<bool> done(plan.size(), false);
    std::exception_ptr failure;
    std::vector<platform::OutgoingDatagram> batch;
    std::vector<size_t> members;
    for (size_t first = 0; first < plan.size(); ++first) {
        if (done[first]) continue;
        const int fd = plan[first].socket->fd();
        batch.clear();
        members.clear();
        for (size_t i = first; i < plan.size(); ++i) {
            if (done[i] || plan[i].socket->fd() != fd) continue;
            done[i] = true;
            members.push_back(i);
            const auto& bytes = plan[i].Bytes();
            TMDNS_LOG(5, "      sendto sock=0x%x size=%d", static_cast<unsigned>(fd), static_cast<int>(bytes.size()));
            batch.push_back(platform::OutgoingDatagram{bytes.data(), bytes.size(), plan[i].destination.Addr(),
                                                       plan[i].destination.Length()});
        }
        if (_testSend) {
            for (auto& d : batch) {
                d.sent = _testSend(fd, d.data, d.size, d.to, d.toLength);
                d.error = d.sent < 0 ? errno : 0;
            }
        } else {
            platform::SendBatch(fd, batch);
        }
        for (size_t k = 0; k < members.size(); ++k) {
            Outgoing& o = plan[members[k]];
            try {
                o.sent = SendOutcome(batch[k].sent, batch[k].error);
            } catch (...) {
                if (!failure) failure = std::current_exception();
                o.sent = 0;
            }
            if (o.sent != o.Bytes().size()) {
                TMDNS_LOG(3, "Failed to send the whole message: %d/%d", static_cast<int>(o.sent),
                          static_cast<int>(o.Bytes().size()));
            } else if (o.savemsg && remember) {
                RememberSent(o.ifindex, o.Bytes().data(), o.Bytes().size());
            }
        }
    }
    // What sendto threw, once every other datagram has had its turn.
    if (failure) std::rethrow_exception(failure);
}

size_t NetIoMgr::SendOutcome(ssize_t n, int error) {
    if (n >= 0) return static_cast<size_t>(n);
    if (error == EADDRNOTAVAIL) return 0;
    if (error == EAGAIN || error == EWOULDBLOCK) {
        // The socket is non-blocking for the receive loop; a full send buffer loses this
        // datagram as the network could, and the caller sees a partial send.
        TMDNS_LOG(3, "%s sendto would block: datagram dropped", __PRETTY_FUNCTION__);
        return 0;
    }
    TMDNS_LOG(2, "%s sendto failed: %d %s", __PRETTY_FUNCTION__, error, std::strerror(error));
    throw std::runtime_error("sendto failed");
}

void NetIoMgr::TransmitBatch(std::vector<Outgoing>& plan, bool mayOffload) {
    // Queued behind busy sender threads rather than waiting for them here.
    const bool offload = mayOffload || _pendingPlans.load() > 0;
    if (offload && plan.size() >= kOffloadThreshold && Offload(plan)) return;
    WaitForSender();
    Transmit(plan, true);
}

// --- sender threads ---

size_t NetIoMgr::SenderLaneOf(const SockAddress& destination, bool own) noexcept {
    if (own || kSenderLanes == 1) return 0;
    // Address and port only: the padding of a sockaddr is no part of the destination.
    uint8_t key[sizeof(in6_addr) + sizeof(uint32_t) + sizeof(uint16_t)] = {};
    size_t length = 0;
    if (destination.IsV4()) {
        const auto& sin = reinterpret_cast<const sockaddr_in&>(destination.Storage());
        std::memcpy(key, &sin.sin_addr, sizeof sin.sin_addr);
        std::memcpy(key + sizeof sin.sin_addr, &sin.sin_port, sizeof sin.sin_port);
        length = sizeof sin.sin_addr + sizeof sin.sin_port;
    } else if (destination.IsV6()) {
        const auto& sin6 = reinterpret_cast<const sockaddr_in6&>(destination.Storage());
        std::memcpy(key, &sin6.sin6_addr, sizeof sin6.sin6_addr);
        std::memcpy(key + sizeof sin6.sin6_addr, &sin6.sin6_scope_id, sizeof sin6.sin6_scope_id);
        std::memcpy(key + sizeof sin6.sin6_addr + sizeof sin6.sin6_scope_id, &sin6.sin6_port, sizeof sin6.sin6_port);
        length = sizeof key;
    }
    return static_cast<size_t>(HashDatagram(key, length) % kSenderLanes);
}

bool NetIoMgr::Offload(std::vector<Outgoing>& plan) {
    std::vector<std::vector<Outgoing>> sent;  // what the sender threads sent: freed here, unlocked
    // Each datagram's lane, found once, and the own datagrams (all of them in lane 0).
    std::vector<uint8_t> laneOf(plan.size());
    std::array<bool, kSenderLanes> used{};
    size_t own = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
        laneOf[i] = static_cast<uint8_t>(SenderLaneOf(plan[i].destination, plan[i].savemsg));
        used[laneOf[i]] = true;
        if (plan[i].savemsg) ++own;
    }
    std::lock_guard<std::mutex> lock(_senderLock);
    sent.swap(_senderSent);
    if (_senderStopping || _queuedDatagrams + plan.size() > kMaxQueuedDatagrams ||
        _queuedOwn + own > kMaxQueuedOwnDatagrams)
        return false;
    for (size_t lane = 0; lane < kSenderLanes; ++lane) {
        if (!used[lane] || _lanes[lane].thread.joinable()) continue;
        try {
            _lanes[lane].thread =
                platform::StartNamedThread("tmdns-send-" + std::to_string(lane), [this, lane] { SenderLoop(lane); });
        } catch (const std::system_error& e) {
            TMDNS_LOG(2, "the sender thread could not be started: %s", e.what());
            return false;
        }
    }
    // Before the hand-off: a sender thread may send at once, and the receive thread must
    // know the looped copy when it arrives. A datagram that then fails stays remembered; it
    // never comes back, and its entry ages out.
    std::array<std::vector<Outgoing>, kSenderLanes> parts;
    for (size_t i = 0; i < plan.size(); ++i) {
        Outgoing& o = plan[i];
        if (o.savemsg) RememberSent(o.ifindex, o.Bytes().data(), o.Bytes().size());
        parts[laneOf[i]].push_back(std::move(o));
    }
    _queuedDatagrams += plan.size();
    _queuedOwn += own;
    plan.clear();
    // The other lanes' parts first: a part of lane 0 with own datagrams waits for them too,
    // as its datagrams would have left after the ones before them in the plan. The other
    // lanes' parts wait for the last part with own datagrams handed to lane 0 before them.
    for (size_t lane = kSenderLanes; lane-- > 0;) {
        if (parts[lane].empty()) continue;
        QueuedPlan queued{std::move(parts[lane]), lane == 0 ? own : 0, {}};
        if (lane != 0) {
            queued.after[0] = _lanes[0].ownHanded;
        } else if (own > 0) {
            for (size_t other = 1; other < kSenderLanes; ++other) queued.after[other] = _lanes[other].handed;
        }
        Lane& target = _lanes[lane];
        ++target.handed;
        if (queued.own > 0) target.ownHanded = target.handed;
        _pendingPlans.fetch_add(1);
        target.queue.push_back(std::move(queued));
        target.work.notify_one();
    }
    return true;
}

void NetIoMgr::SenderLoop(size_t laneIndex) {
    TMDNS_LOG(5, "NetIoMgr: sender thread %d started", static_cast<int>(laneIndex));
    Lane& lane = _lanes[laneIndex];
    std::unique_lock<std::mutex> lock(_senderLock);
    for (;;) {
        lane.work.wait(lock, [&] { return _senderStopping || !lane.queue.empty(); });
        if (lane.queue.empty()) break;  // stopping, and everything is sent
        QueuedPlan queued = std::move(lane.queue.front());
        lane.queue.pop_front();
        // A part waits only for parts handed off before it, so the earliest part never
        // waits: no cycle.
        _senderProgress.wait(lock, [&] {
            for (size_t other = 0; other < kSenderLanes; ++other)
                if (other != laneIndex && _lanes[other].sent < queued.after[other]) return false;
            return true;
        });
        std::vector<Outgoing>& plan = queued.plan;
        lock.unlock();
        try {
            Transmit(plan, false);
        } catch (const std::exception& e) {
            TMDNS_LOG(2, "sending the batch of responses failed: %s", e.what());
        } catch (...) {
            TMDNS_LOG(2, "sending the batch of responses failed: unknown exception");
        }
        const size_t count = plan.size();
        for (Outgoing& o : plan) o.socket.reset();  // a closed socket's descriptor goes now
        lock.lock();
        _senderSent.push_back(std::move(plan));
        _queuedDatagrams -= count;
        _queuedOwn -= queued.own;
        ++lane.sent;
        _pendingPlans.fetch_sub(1);
        _senderProgress.notify_all();
    }
    lock.unlock();
    TMDNS_LOG(5, "NetIoMgr: sender thread %d stopped", static_cast<int>(laneIndex));
}

void NetIoMgr::WaitForSender() {
    if (_pendingPlans.load() == 0) return;
    std::unique_lock<std::mutex> lock(_senderLock);
    _senderProgress.wait(lock, [this] { return _pendingPlans.load() == 0; });
}

void NetIoMgr::Shutdown() {
    std::lock_guard<std::mutex> serial(_shutdownLock);
    std::array<std::thread, kSenderLanes> threads;
    {
        std::lock_guard<std::mutex> lock(_senderLock);
        _senderStopping = true;
        for (size_t lane = 0; lane < kSenderLanes; ++lane) {
            threads[lane] = std::move(_lanes[lane].thread);
            _lanes[lane].work.notify_one();
        }
    }
    // The threads send what is queued before they end.
    for (auto& thread : threads)
        if (thread.joinable()) thread.join();
    std::vector<std::vector<Outgoing>> sent;
    std::lock_guard<std::mutex> lock(_senderLock);
    sent.swap(_senderSent);
    _senderStopping = false;
}

// --- SendBatch ---

namespace {
thread_local NetIoMgr::SendBatch* t_sendBatch = nullptr;
}  // namespace

NetIoMgr::SendBatch::SendBatch(NetIoMgr& manager, bool mayOffload)
    : _manager(&manager), _outer(t_sendBatch), _mayOffload(mayOffload) {
    t_sendBatch = this;
}

NetIoMgr::SendBatch::~SendBatch() {
    t_sendBatch = _outer;
    if (_queued.empty()) return;
    try {
        _manager->TransmitBatch(_queued, _mayOffload);
    } catch (const std::exception& e) {
        TMDNS_LOG(2, "sending the batch of responses failed: %s", e.what());
    }
}

NetIoMgr::SendBatch* NetIoMgr::SendBatch::Current() noexcept { return t_sendBatch; }

std::shared_ptr<void> NetIoMgr::BeginWrittenBatch() {
    struct Written {
        explicit Written(NetIoMgr& manager) : manager(manager), batch(std::in_place, manager) {}
        Written(const Written&) = delete;
        Written& operator=(const Written&) = delete;
        ~Written() {
            batch.reset();
            manager.WaitForSender();
        }
        NetIoMgr& manager;
        std::optional<SendBatch> batch;
    };
    return std::make_shared<Written>(*this);
}

size_t NetIoMgr::Send(int fd, const std::vector<uint8_t>& bytes, const std::shared_ptr<SockAddress>& destination) {
    if (fd < 0 || bytes.empty() || !destination) return 0;
    WaitForSender();
    TMDNS_LOG(5, "      sendto sock=0x%x size=%d", static_cast<unsigned>(fd), static_cast<int>(bytes.size()));
    const ssize_t n = _testSend ? _testSend(fd, bytes.data(), bytes.size(), destination->Addr(), destination->Length())
                                : SystemSendTo(fd, bytes.data(), bytes.size(), destination->Addr(), destination->Length());
    return SendOutcome(n, n < 0 ? errno : 0);
}

void NetIoMgr::RememberSent(uint32_t ifindex, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length == 0) return;
    SentDatagram entry{platform::SteadyNow(), std::vector<uint8_t>(bytes, bytes + length), HashDatagram(bytes, length)};
    boost::unique_lock<boost::shared_mutex> lock(_historyLock);
    auto& history = _history[ifindex];
    history.push_front(std::move(entry));
    while (history.size() > kMaxHistoryPerInterface) history.pop_back();
}

size_t NetIoMgr::HistorySize(uint32_t ifindex) const {
    boost::shared_lock<boost::shared_mutex> lock(_historyLock);
    auto it = _history.find(ifindex);
    return it == _history.end() ? 0 : it->second.size();
}

bool NetIoMgr::IsOwnDatagram(uint32_t ifindex, const uint8_t* bytes, size_t length) {
    if (bytes == nullptr || length < 1) return false;
    const uint64_t hash = HashDatagram(bytes, length);
    const auto cutoff = platform::SteadyNow() - boost::posix_time::seconds(kHistoryLifetimeSeconds);
    boost::unique_lock<boost::shared_mutex> lock(_historyLock);
    auto it = _history.find(ifindex);
    if (it == _history.end()) return false;
    auto& history = it->second;
    // Newest first: everything from the first entry past its lifetime goes. Pruning before
    // matching keeps a datagram older than the lifetime from counting as own.
    auto stale = std::find_if(history.begin(), history.end(), [&](const SentDatagram& d) { return d.sent < cutoff; });
    history.erase(stale, history.end());
    return std::any_of(history.begin(), history.end(), [&](const SentDatagram& d) {
        return d.hash == hash && d.bytes.size() == length && std::memcmp(d.bytes.data(), bytes, length) == 0;
    });
}

}  // namespace tmdns
