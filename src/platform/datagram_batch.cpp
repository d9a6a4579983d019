/*
 * Moves datagrams in batches and sizes receive buffers. A ReceiveBatch allocates its slots once,
 * and each Receive re-arms every header before the kernel fills them, so the previous results are
 * lost. SendBatch keeps its headers on the stack and writes each outcome back into the caller's
 * datagrams.
 */
#include "platform/datagram_batch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace platform {

ReceiveBatch::ReceiveBatch(size_t slots, size_t capacity)
    : _capacity(capacity),
      _data(slots * capacity),
      _names(slots),
      _control(slots),
      _iov(slots),
      _headers(slots) {
    // Slot i starts at i * capacity in one shared block. These pointers stay valid because no
    // vector is resized after construction.
    for (size_t i = 0; i < slots; ++i) _iov[i] = iovec{_data.data() + i * capacity, capacity};
}

void ReceiveBatch::Prepare() {
    // recvmmsg writes the lengths back into the headers: reset them before every call.
    for (size_t i = 0; i < _headers.size(); ++i) {
        msghdr& h = _headers[i].msg_hdr;
        h.msg_name = &_names[i];
        h.msg_namelen = sizeof(sockaddr_storage);
        h.msg_iov = &_iov[i];
        h.msg_iovlen = 1;
        h.msg_control = _control[i].bytes;
        h.msg_controllen = kControlSize;
        h.msg_flags = 0;
        _headers[i].msg_len = 0;
    }
}

int ReceiveBatch::Receive(int fd, int& error) {
    Prepare();
    const int n = ::recvmmsg(fd, _headers.data(), static_cast<unsigned>(_headers.size()), MSG_DONTWAIT, nullptr);
    if (n < 0) {
        error = errno;
        // An empty queue is no failure, yet error keeps EAGAIN here, so callers must go by the
        // return value.
        if (error == EAGAIN || error == EWOULDBLOCK) return 0;
        return -1;
    }
    error = 0;
    return n;
}

size_t SendBatch(int fd, std::span<OutgoingDatagram> datagrams) {
    constexpr size_t kMaxPerCall = 64;
    mmsghdr headers[kMaxPerCall];
    iovec iov[kMaxPerCall];
    size_t calls = 0;
    size_t next = 0;
    // Each round takes at most 64: 150 datagrams need three calls (64, 64, 22) if the kernel
    // accepts them all.
    while (next < datagrams.size()) {
        const size_t count = std::min(kMaxPerCall, datagrams.size() - next);
        for (size_t i = 0; i < count; ++i) {
            OutgoingDatagram& d = datagrams[next + i];
            iov[i] = iovec{const_cast<uint8_t*>(d.data), d.size};
            // The arrays are reused each round; clearing also leaves control data and flags empty.
            std::memset(&headers[i], 0, sizeof headers[i]);
            headers[i].msg_hdr.msg_name = const_cast<sockaddr*>(d.to);
            headers[i].msg_hdr.msg_namelen = d.toLength;
            headers[i].msg_hdr.msg_iov = &iov[i];
            headers[i].msg_hdr.msg_iovlen = 1;
        }
        const int n = ::sendmmsg(fd, headers, static_cast<unsigned>(count), MSG_NOSIGNAL);
        ++calls;
        if (n <= 0) {
            // The first datagram of this call failed; the kernel sent none of the rest.
            OutgoingDatagram& d = datagrams[next];
            d.error = n < 0 ? errno : EIO;
            d.sent = -1;
            // Skipping just the failed datagram guarantees progress and lets the rest go out.
            ++next;
            continue;
        }
        for (int i = 0; i < n; ++i) {
            datagrams[next + static_cast<size_t>(i)].sent = static_cast<ssize_t>(headers[i].msg_len);
            datagrams[next + static_cast<size_t>(i)].error = 0;
        }
        // A short count is no error: if 10 of 64 went, the next call starts at the eleventh, and a
        // failure there is then reported for it.
        next += static_cast<size_t>(n);
    }
    return calls;
}

int SetReceiveBuffer(int fd, int bytes, bool& forced, int& error) {
    forced = ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof bytes) == 0;
    // SO_RCVBUF is tried only after the forced option was refused.
    if (!forced && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) != 0) {
        error = errno;
        return -1;
    }
    const int granted = ReceiveBufferSize(fd);
    error = granted < 0 ? errno : 0;
    return granted;
}

int ReceiveBufferSize(int fd) {
    int size = 0;
    socklen_t length = sizeof size;
    if (::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, &length) != 0) return -1;
    return size;
}

}  // namespace platform
