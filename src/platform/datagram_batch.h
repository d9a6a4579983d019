#pragma once
// Datagram input and output in batches (Linux recvmmsg and sendmmsg), and receive buffers
// beyond the administrator's default limit (SO_RCVBUFFORCE). One system call then moves a
// few dozen datagrams, where recvmsg and sendto move one.
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform {

// A set of receive slots, each with room for one datagram of `capacity` bytes, its sender
// and its control messages (PKTINFO). Reused from call to call; not thread-safe.
class ReceiveBatch {
public:
    ReceiveBatch(size_t slots, size_t capacity);
    ReceiveBatch(const ReceiveBatch&) = delete;
    ReceiveBatch& operator=(const ReceiveBatch&) = delete;

    // recvmmsg without waiting: fills up to Slots() slots with what is queued on `fd`.
    // Returns the number filled; 0 when nothing waits; -1 when the call failed, with
    // `error` set to errno. A datagram longer than the capacity is cut by the kernel and
    // its slot carries MSG_TRUNC in Header(i).msg_flags.
    int Receive(int fd, int& error);

    size_t Slots() const noexcept { return _headers.size(); }
    size_t Capacity() const noexcept { return _capacity; }
    // The header of slot i as the last Receive left it: sender (msg_name, msg_namelen),
    // control messages and flags.
    const msghdr& Header(size_t i) const noexcept { return _headers[i].msg_hdr; }
    // Bytes received into slot i (at most Capacity()).
    size_t Length(size_t i) const noexcept { return _headers[i].msg_len; }
    const uint8_t* Data(size_t i) const noexcept { return _data.data() + i * _capacity; }

private:
    // Room for IP_PKTINFO or IPV6_PKTINFO with space to spare.
    static constexpr size_t kControlSize = 128;
    struct alignas(cmsghdr) Control {
        uint8_t bytes[kControlSize];
    };

    void Prepare();

    size_t _capacity;
    std::vector<uint8_t> _data;
    std::vector<sockaddr_storage> _names;
    std::vector<Control> _control;
    std::vector<iovec> _iov;
    std::vector<mmsghdr> _headers;
};

// One datagram to send: its bytes and destination; SendBatch fills in the outcome.
struct OutgoingDatagram {
    const uint8_t* data = nullptr;
    size_t size = 0;
    const sockaddr* to = nullptr;
    socklen_t toLength = 0;
    ssize_t sent = -1;  // bytes sent, or -1 with `error` set
    int error = 0;
};

// Sends the datagrams in order on `fd` with as few sendmmsg calls as the kernel allows
// (a datagram that fails gets its errno and the rest still go). Returns the number of
// system calls made.
size_t SendBatch(int fd, std::span<OutgoingDatagram> datagrams);

// Asks for a receive buffer of `bytes`: SO_RCVBUFFORCE when the process may pass the
// administrator's limit (CAP_NET_ADMIN), else SO_RCVBUF, which the kernel caps at
// net.core.rmem_max. Returns the size the kernel reports afterwards (Linux reports twice
// what it grants for payload, the rest being its bookkeeping), or -1 with `error` set.
// `forced` tells whether SO_RCVBUFFORCE was accepted.
int SetReceiveBuffer(int fd, int bytes, bool& forced, int& error);

// The receive buffer size the kernel reports for `fd` (SO_RCVBUF), or -1.
int ReceiveBufferSize(int fd);

}  // namespace platform
