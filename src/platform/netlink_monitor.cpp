#include "platform/netlink_monitor.h"

#include <libmnl/libmnl.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/rtnetlink.h"
#include "platform/thread_name.h"

namespace platform {
namespace {

// Large enough for bursts (a link going down removes all its addresses at once); an overrun
// is still reported, as ENOBUFS, and turned into a Resync.
constexpr int kReceiveBufferBytes = 1 << 20;
// Link messages with many attributes can pass 8 KiB; a cut one becomes a Resync.
constexpr size_t kDatagramBytes = 64 * 1024;

NetChange MakeResync() { return NetChange{}; }

}  // namespace

std::vector<NetChange> ChangesFromDatagram(std::span<const uint8_t> bytes) {
    const rtnl::ParseResult parsed = rtnl::ParseDatagram(bytes);
    std::vector<NetChange> out;
    for (const rtnl::Message& m : parsed.messages) {
        NetChange c;
        switch (m.kind) {
            case rtnl::Kind::NewLink:
            case rtnl::Kind::DelLink:
                c.kind = m.kind == rtnl::Kind::NewLink ? NetChangeKind::LinkChanged : NetChangeKind::LinkRemoved;
                c.ifindex = m.link->index;
                c.arphrd = m.link->arphrd;
                c.link_flags = m.link->flags;
                c.name = m.link->name;
                break;
            case rtnl::Kind::NewAddr:
            case rtnl::Kind::DelAddr:
                c.kind = m.kind == rtnl::Kind::NewAddr ? NetChangeKind::AddressAdded : NetChangeKind::AddressRemoved;
                c.ifindex = m.addr->index;
                c.family = m.addr->family;
                break;
            default:
                continue;  // NLMSG_DONE, NLMSG_ERROR and other types carry no change
        }
        out.push_back(std::move(c));
    }
    if (parsed.truncated || parsed.malformed > 0) out.push_back(MakeResync());
    return out;
}

NetlinkMonitor::NetlinkMonitor(std::filesystem::path sysfs_root, std::string thread_name)
    : _sysfs_root(std::move(sysfs_root)), _thread_name(std::move(thread_name)) {}

NetlinkMonitor::~NetlinkMonitor() { Stop(); }

void NetlinkMonitor::Start() {
    std::lock_guard<std::mutex> lock(_state_mutex);
    if (_running.load()) return;
    JoinThread();  // a thread told to stop from its own subscriber

    mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (!nl) throw NetlinkError(errno, std::generic_category(), "netlink socket");
    // The fd is used directly from here on; libmnl's wrapper is only kept for bind.
    const unsigned groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (mnl_socket_bind(nl, groups, MNL_SOCKET_AUTOPID) < 0) {
        const int err = errno;
        mnl_socket_close(nl);
        throw NetlinkError(err, std::generic_category(), "netlink bind");
    }
    const int fd = dup(mnl_socket_get_fd(nl));
    const int dup_err = errno;
    mnl_socket_close(nl);
    if (fd < 0) throw NetlinkError(dup_err, std::generic_category(), "netlink dup");
    int rcvbuf = kReceiveBufferBytes;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);  // best effort

    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake < 0) {
        const int err = errno;
        close(fd);
        throw NetlinkError(err, std::generic_category(), "eventfd");
    }
    _netlink_fd = fd;
    _wake_fd = wake;
    _running.store(true);
    try {
        _thread = StartNamedThread(_thread_name, [this, fd, wake] { Run(fd, wake); });
    } catch (...) {
        _running.store(false);
        close(fd);
        close(wake);
        _netlink_fd = _wake_fd = -1;
        throw;
    }
}

void NetlinkMonitor::Stop() {
    std::lock_guard<std::mutex> lock(_state_mutex);
    if (_running.exchange(false) && _wake_fd >= 0) {
        const uint64_t one = 1;
        ssize_t r;
        do {
            r = write(_wake_fd, &one, sizeof one);
        } while (r < 0 && errno == EINTR);
    }
    if (std::this_thread::get_id() == _thread_id.load()) return;  // joined later
    JoinThread();
}

void NetlinkMonitor::JoinThread() {
    if (_thread.joinable()) _thread.join();
    if (_netlink_fd >= 0) close(_netlink_fd);
    if (_wake_fd >= 0) close(_wake_fd);
    _netlink_fd = _wake_fd = -1;
}

NetlinkMonitor::SubscriptionId NetlinkMonitor::Subscribe(Callback callback) {
    auto sub = std::make_shared<Subscriber>();
    sub->callback = std::move(callback);
    std::lock_guard<std::mutex> lock(_subscribers_mutex);
    sub->id = _next_id++;
    _subscribers.push_back(sub);
    return sub->id;
}

void NetlinkMonitor::Unsubscribe(SubscriptionId id) {
    {
        std::lock_guard<std::mutex> lock(_subscribers_mutex);
        for (auto it = _subscribers.begin(); it != _subscribers.end(); ++it) {
            if ((*it)->id == id) {
                (*it)->active.store(false);
                _subscribers.erase(it);
                break;
            }
        }
    }
    // Wait for a call in progress on another thread to return.
    if (std::this_thread::get_id() != _dispatching_thread.load()) {
        std::lock_guard<std::mutex> wait(_dispatch_mutex);
    }
}

void NetlinkMonitor::Dispatch(const NetChange& change) {
    std::vector<std::shared_ptr<Subscriber>> snapshot;
    {
        std::lock_guard<std::mutex> lock(_subscribers_mutex);
        snapshot = _subscribers;
    }
    std::lock_guard<std::mutex> dispatching(_dispatch_mutex);
    _dispatching_thread.store(std::this_thread::get_id());
    for (const auto& sub : snapshot) {
        if (!sub->active.load()) continue;
        try {
            sub->callback(change);
        } catch (...) {
            _subscriber_failures.fetch_add(1);
        }
    }
    _dispatching_thread.store(std::thread::id());
}

void NetlinkMonitor::Enrich(NetChange& change) {
    switch (change.kind) {
        case NetChangeKind::LinkChanged:
        case NetChangeKind::LinkRemoved: {
            bool wireless = false;
            if (!change.name.empty()) {
                auto sys = ReadSysfsLink(_sysfs_root, change.name);
                wireless = sys && (sys->ifindex == 0 || sys->ifindex == change.ifindex) && sys->wireless;
            }
            change.if_type = InterfaceTypeFromArphrd(change.arphrd, wireless);
            // A wireless link that is already gone from sysfs keeps the type it had.
            if (change.kind == NetChangeKind::LinkRemoved) {
                auto it = _types.find(change.ifindex);
                if (it != _types.end()) change.if_type = it->second;
                _types.erase(change.ifindex);
            } else {
                _types[change.ifindex] = change.if_type;
            }
            break;
        }
        case NetChangeKind::AddressAdded:
        case NetChangeKind::AddressRemoved: {
            auto it = _types.find(change.ifindex);
            if (it != _types.end()) {
                change.if_type = it->second;
            } else if (auto t = InterfaceTypeOfIndex(change.ifindex, _sysfs_root)) {
                change.if_type = *t;
                _types[change.ifindex] = *t;
            }
            break;
        }
        case NetChangeKind::Resync:
            _types.clear();
            break;
    }
}

void NetlinkMonitor::ProcessDatagram(std::span<const uint8_t> bytes) {
    for (NetChange& change : ChangesFromDatagram(bytes)) {
        Enrich(change);
        Dispatch(change);
    }
}

void NetlinkMonitor::Run(int netlink_fd, int wake_fd) {
    _thread_id.store(std::this_thread::get_id());
    std::vector<uint32_t> buffer(kDatagramBytes / sizeof(uint32_t));  // 4-byte aligned
    while (_running.load()) {
        pollfd fds[2] = {{wake_fd, POLLIN, 0}, {netlink_fd, POLLIN, 0}};
        const int n = poll(fds, 2, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;  // EFAULT/EINVAL/ENOMEM: nothing sensible left to wait on
        }
        if (fds[0].revents != 0 || !_running.load()) break;
        if (fds[1].revents & (POLLERR | POLLNVAL)) {
            // POLLERR on a netlink socket is the pending ENOBUFS; recvmsg below reads it.
            if (fds[1].revents & POLLNVAL) break;
        }
        // Drain what is queued.
        for (;;) {
            sockaddr_nl from{};
            iovec iov{buffer.data(), buffer.size() * sizeof(uint32_t)};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t got = recvmsg(netlink_fd, &msg, 0);
            if (got < 0) {
                const int err = errno;
                if (err == EINTR) continue;
                if (err == EAGAIN || err == EWOULDBLOCK) break;
                // ENOBUFS: the kernel dropped notifications for us. Any other error is not expected
                // on a bound netlink socket; the thread ends (IsRunning() turns false) rather than
                // spin on it.
                NetChange resync = MakeResync();
                Enrich(resync);
                Dispatch(resync);
                if (err == ENOBUFS) continue;
                _running.store(false);
                break;
            }
            if (from.nl_pid != 0) continue;  // only the kernel reports changes
            if (msg.msg_flags & MSG_TRUNC) {
                NetChange resync = MakeResync();
                Enrich(resync);
                Dispatch(resync);
                continue;
            }
            ProcessDatagram({reinterpret_cast<const uint8_t*>(buffer.data()), static_cast<size_t>(got)});
            if (!_running.load()) break;
        }
    }
    _thread_id.store(std::thread::id());
}

}  // namespace platform
