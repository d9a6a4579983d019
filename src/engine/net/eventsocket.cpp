/*
 * Wakes a thread that waits on a descriptor by sending it a datagram over loopback. Init must
 * succeed before Set can work; Set makes the receiver readable, and the waiting side calls Drain
 * to make it quiet again. Init and Close replace the descriptors under the exclusive lock, so they
 * cannot vanish during a send or a drain.
 */
#include "engine/net/eventsocket.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <mutex>

#include "diag/clog.h"

namespace tmdns {

bool EventSocket::Init() {
    boost::unique_lock<boost::shared_mutex> lock(_lock);
    _sender.reset();
    _receiver.reset();
    // The new pair lives in locals until every step has worked. On failure both close on return
    // and the object stays without a pair.
    SocketHandle sender(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    SocketHandle receiver(::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (!sender.valid() || !receiver.valid() ||
        ::bind(receiver.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(receiver.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        TMDNS_LOG(2, "EventSocket.Init: socket failed %d\n", errno);
        return false;
    }
    // getsockname has filled in the port the system chose for port 0; Set needs it as its
    // destination.
    _receiverAddress = address;
    _sender = std::move(sender);
    _receiver = std::move(receiver);
    return true;
}

bool EventSocket::Set() {
    boost::shared_lock<boost::shared_mutex> lock(_lock);
    if (!_sender.valid()) {
        TMDNS_LOG(2, "EventSocket.Set: sendto failed %d\n", EBADF);
        return false;
    }
    const char byte = '0';
    if (::sendto(_sender.get(), &byte, 1, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&_receiverAddress),
                 sizeof _receiverAddress) == 1) {
        return true;
    }
    const int error = errno;
    if (error == EAGAIN || error == EWOULDBLOCK) return true;  // unread wake-ups are waiting
    TMDNS_LOG(2, "EventSocket.Set: sendto failed %d\n", error);
    return false;
}

int EventSocket::ReceiverHandle() const {
    boost::shared_lock<boost::shared_mutex> lock(_lock);
    // A plain number that stays usable only until the next Init or Close.
    return _receiver.get();
}

void EventSocket::Drain() {
    boost::shared_lock<boost::shared_mutex> lock(_lock);
    if (!_receiver.valid()) return;
    char buffer[2];
    // Each call takes one datagram, and the loop ends with the first error, normally that nothing
    // is left to read.
    while (::recv(_receiver.get(), buffer, sizeof buffer, MSG_DONTWAIT) >= 0) {
    }
}

void EventSocket::Close() {
    boost::unique_lock<boost::shared_mutex> lock(_lock);
    _sender.reset();
    _receiver.reset();
}

}  // namespace tmdns
