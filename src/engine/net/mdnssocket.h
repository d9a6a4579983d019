#pragma once
// The engine's multicast DNS sockets: opening one per interface and family (CreateSocket),
// owning its descriptor, and receiving one datagram with the interface it arrived on.
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/mdnsconstants.h"
#include "engine/base/sockaddress.h"
#include "platform/datagram_batch.h"

namespace tmdns {

// RFC 6762 section 17: a multicast DNS datagram may be up to 9000 bytes, IP and UDP headers
// included (fragmented on an Ethernet link); we receive that much. What we send stays within
// one Ethernet payload (the message writer's limit).
constexpr size_t kMaxReceivedDatagram = 9000;
// Receive buffer asked for per socket: about a second of a busy link's mDNS traffic (several
// thousand datagrams), so that a burst waits in the kernel instead of being dropped while the
// receive thread runs its tasks.
constexpr int kSocketReceiveBufferBytes = 1 << 20;
// Datagrams read from one socket with one system call.
constexpr size_t kReceiveBatchSize = 32;

// Owns one descriptor and closes it when destroyed. Move-only.
class SocketHandle {
public:
    static constexpr int kInvalid = -1;

    SocketHandle() noexcept = default;
    explicit SocketHandle(int fd) noexcept : _fd(fd) {}
    SocketHandle(SocketHandle&& other) noexcept : _fd(other.release()) {}
    SocketHandle& operator=(SocketHandle&& other) noexcept;
    SocketHandle(const SocketHandle&) = delete;
    SocketHandle& operator=(const SocketHandle&) = delete;
    ~SocketHandle();

    int get() const noexcept { return _fd; }
    bool valid() const noexcept { return _fd >= 0; }
    int release() noexcept {
        const int fd = _fd;
        _fd = kInvalid;
        return fd;
    }
    void reset() noexcept;

private:
    int _fd = kInvalid;
};

// One entry of the socket map: the single receive-and-send socket of one interface and
// family. Linux delivers a group's multicast to every socket joined on the interface but
// unicast only to the last one bound, so an interface gets one socket per family however
// many addresses it has; `address` is the address it was opened for (the interface's first
// of that family) and `addresses` every usable address of that family it serves. Entries
// are immutable once published; the descriptor closes when the last holder (socket map,
// a receive loop's socket set, a sender's snapshot) lets go, so a descriptor number is
// never reused while somebody may still use it.
struct InterfaceSocket {
    std::shared_ptr<const SocketHandle> handle;
    uint32_t ifindex = 0;
    int family = AF_UNSPEC;
    std::shared_ptr<SockAddress> address;
    std::vector<std::shared_ptr<SockAddress>> addresses;

    int fd() const noexcept { return handle ? handle->get() : SocketHandle::kInvalid; }
};
using InterfaceSocketPtr = std::shared_ptr<const InterfaceSocket>;

// Opens the mDNS socket of interface `ifindex` for the family of `addr` (a local address
// of that interface; its _name is the interface name). The socket is non-blocking, bound
// to the wildcard address on port 5353 and tied to the interface with SO_BINDTODEVICE;
// the port of `addr` is set to 5353. Its receive buffer is asked for at
// kSocketReceiveBufferBytes (past the administrator's limit when privileged); a smaller
// grant is traced at level 3 and the socket is used all the same. Returns an invalid handle when socket() fails.
// Throws std::invalid_argument for a null or non-IP address and std::runtime_error when an
// option or the bind fails (the socket is then closed). When SO_BINDTODEVICE is refused
// (kernels before 5.7 without CAP_NET_RAW) it continues: the receiver then routes by the
// PKTINFO arrival index (ReceiveResult::HandlingInterface).
SocketHandle CreateSocket(uint32_t ifindex, const std::shared_ptr<SockAddress>& addr);

// Tests only: CreateSocket behaves as if SO_BINDTODEVICE were refused, so the fallback
// (routing by the arrival interface) can be exercised on kernels that allow it.
void SetSkipBindToDeviceForTesting(bool skip);

// The multicast endpoint of a family: 224.0.0.251:5353 or [FF02::FB]:5353. Throws
// std::runtime_error "Unsupported network address family" for another family.
SockAddress MulticastEndpoint(int family);

struct ReceiveResult {
    enum class Status : uint8_t {
        Ok,          // a whole datagram of `length` bytes
        WouldBlock,  // nothing (more) waiting on the non-blocking socket
        Truncated,   // longer than the buffer: lost, its first bytes are not handed over
        Error,       // recvmsg failed with `error`
    };
    Status status = Status::Error;
    size_t length = 0;
    int error = 0;  // errno; EMSGSIZE for Truncated
    SockAddress source;
    // Interface the datagram arrived on (IP_PKTINFO / IPV6_PKTINFO); 0 when not reported.
    uint32_t arrivalIfindex = 0;
    // The destination was a multicast address.
    bool multicast = false;

    bool ok() const noexcept { return status == Status::Ok; }
    // The interface whose state handles this datagram, received on a socket of interface
    // `socketIfindex`, or 0 when it must be dropped: multicast that arrived on another
    // interface (possible only when SO_BINDTODEVICE was refused) belongs to the socket of
    // that interface, which receives it too; unicast is handled for its arrival interface,
    // since without SO_BINDTODEVICE it lands on whichever socket was bound last.
    uint32_t HandlingInterface(uint32_t socketIfindex) const noexcept;
};

// Reads the datagrams waiting on a socket, up to kReceiveBatchSize per system call
// (recvmmsg), each with its sender and arrival interface. Not thread-safe: one per receive
// thread.
class DatagramReceiver {
public:
    explicit DatagramReceiver(size_t batch = kReceiveBatchSize, size_t capacity = kMaxReceivedDatagram);

    // The datagrams queued on `fd`, at most the batch size: each result's bytes are
    // Data(i) and stay valid until the next call. Empty when nothing waits. A failed call
    // yields one result with Status::Error; a cut datagram one with Status::Truncated.
    std::span<const ReceiveResult> Receive(int fd);
    const uint8_t* Data(size_t i) const noexcept { return _batch.Data(i); }
    size_t BatchSize() const noexcept { return _batch.Slots(); }

private:
    platform::ReceiveBatch _batch;
    std::vector<ReceiveResult> _results;
};

// Receives one datagram with recvmsg into buffer[0, capacity). A datagram longer than
// `capacity` is reported as Truncated (Linux cuts it silently and sets MSG_TRUNC). Read
// until WouldBlock to empty a socket: FIONREAD on a UDP socket reports only the size of the
// next datagram, 0 for an empty one, so it cannot tell "nothing waiting" from that.
ReceiveResult ReceiveDatagram(int fd, uint8_t* buffer, size_t capacity);

// Size of the next waiting datagram (ioctl FIONREAD); -1 on error.
int BytesWaiting(int fd);

}  // namespace tmdns
