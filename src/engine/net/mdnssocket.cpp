/*
 * Opens, configures and reads the UDP sockets that carry mDNS, with one setup path for IPv4 and
 * IPv6 driven by a per-family table of option values. CreateSocket puts the new descriptor in a
 * SocketHandle at once, so a later throw closes it, and sets the options that affect binding
 * before it binds and joins the group. On the receive side, ReceiveDatagram and DatagramReceiver
 * both turn a kernel message header into a ReceiveResult through ResultFromHeader.
 * HandlingInterface then uses the arrival index stored there to choose the interface, which
 * matters when the device binding was refused.
 */
#include "engine/net/mdnssocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "diag/clog.h"

// Older C library headers lack the IPv6 one (Linux 4.20).
#ifndef IP_MULTICAST_ALL
#define IP_MULTICAST_ALL 49
#endif
#ifndef IPV6_MULTICAST_ALL
// Defining the number only lets the code compile; a running kernel without the option rejects it,
// and CreateSocket traces that and goes on.
#define IPV6_MULTICAST_ALL 29
#endif

namespace tmdns {

// The old descriptor is closed before the new one is taken over. Without the self check, assigning
// a handle to itself would close its own descriptor and leave it invalid.
SocketHandle& SocketHandle::operator=(SocketHandle&& other) noexcept {
    if (this != &other) {
        reset();
        _fd = other.release();
    }
    return *this;
}

SocketHandle::~SocketHandle() { reset(); }

// Marking the handle invalid after the close makes a second reset, or the destructor after a
// reset, do nothing. Otherwise it could close an unrelated descriptor that had since been given
// the same number.
void SocketHandle::reset() noexcept {
    if (_fd >= 0) {
        ::close(_fd);
        _fd = kInvalid;
    }
}

namespace {

// The option values of one family, so that the set-up below is written once.
struct FamilyOptions {
    int level;
    int pktinfo;
    int multicastAll;
    int multicastLoop;
    int unicastHops;
    int multicastHops;
    // Text of the exception CreateSocket throws when joining the group fails.
    const char* membershipError;
};

constexpr FamilyOptions kV4Options{IPPROTO_IP,       IP_PKTINFO, IP_MULTICAST_ALL, IP_MULTICAST_LOOP,
                                   IP_TTL,           IP_MULTICAST_TTL,
                                   "failed to set socket option IP_ADD_MEMBERSHIP"};
// IPv6 asks for arrival information with IPV6_RECVPKTINFO but gets it in a control message of type
// IPV6_PKTINFO; IPv4 uses IP_PKTINFO for both. ResultFromHeader therefore tests a different name
// from the one set here.
constexpr FamilyOptions kV6Options{IPPROTO_IPV6,        IPV6_RECVPKTINFO, IPV6_MULTICAST_ALL, IPV6_MULTICAST_LOOP,
                                   IPV6_UNICAST_HOPS,   IPV6_MULTICAST_HOPS,
                                   "failed to set socket option IPV6_ADD_MEMBERSHIP"};

// RFC 6762 section 11: mDNS is sent with TTL / hop limit 255 (receivers may check it).
constexpr int kMdnsTtl = 255;

// Copies the text, since strerror may overwrite its buffer on a later call.
std::string ErrnoText(int error) { return std::strerror(error); }

// Read while a socket is being opened, so a change affects later CreateSocket calls and leaves
// open sockets as they are.
std::atomic<bool> g_skipBindToDevice{false};

// The option length comes from T, so the argument must have exactly the type the kernel expects:
// an int for a flag, a whole ip_mreqn or ipv6_mreq for a membership. On false, errno holds the
// reason and must be read before another call changes it.
template <typename T>
bool TrySetOption(int fd, int level, int name, const T& value) {
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

// Steps the socket cannot do without end in fail, which throws. The receive buffer size, the
// device binding and the multicast-all setting are only traced when they fall short, and setup
// continues.
SocketHandle CreateSocket(uint32_t ifindex, const std::shared_ptr<SockAddress>& addr) {
    static const char* const kSignature = __PRETTY_FUNCTION__;
    if (!addr) throw std::invalid_argument(std::string(kSignature) + ": addr cannot be null");
    const int family = addr->Family();
    if (family != AF_INET && family != AF_INET6) {
        throw std::invalid_argument(std::string(kSignature) + ": invalid IP address type");
    }
    const bool v4 = family == AF_INET;
    const FamilyOptions& opt = v4 ? kV4Options : kV6Options;
    TMDNS_LOG(5, "%s for ifindex %d addr %s", kSignature, static_cast<int>(ifindex), addr->ToString().c_str());

    // Both flags are applied as the socket is created, leaving no moment in which a process
    // started by another thread could inherit the descriptor.
    SocketHandle sock(::socket(family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_UDP));
    if (!sock.valid()) {
        const int error = errno;
        TMDNS_LOG(2, "%s failed to create socket: %s", kSignature, ErrnoText(error).c_str());
        return sock;
    }
    const int fd = sock.get();
    // The socket closes when `sock` is left by the throw.
    auto fail = [&](const char* what) {
        // Saved first, because building the text and tracing may change errno.
        const int error = errno;
        TMDNS_LOG(2, "%s %s: %s", kSignature, what, ErrnoText(error).c_str());
        throw std::runtime_error(what);
    };
    const int one = 1;

    // Has to come before bind: port 5353 may already be held by another responder, and Linux lets
    // UDP sockets share it only if each has set this option.
    if (!TrySetOption(fd, SOL_SOCKET, SO_REUSEADDR, one)) fail("failed to set socket option SO_REUSEADDR");

    // A burst waits in the kernel while the receive thread runs its tasks. Linux reports
    // twice the payload it grants; less than that means net.core.rmem_max capped the ask.
    bool forced = false;
    int bufferError = 0;
    const int granted = platform::SetReceiveBuffer(fd, kSocketReceiveBufferBytes, forced, bufferError);
    // The request is 1048576 bytes, so a full grant reads back as at least 2097152. A reading of
    // 425984, for example, is traced as 212992 granted. A negative reading means the call failed,
    // and the reason is then taken from bufferError.
    if (granted < 2 * kSocketReceiveBufferBytes) {
        TMDNS_LOG(3, "%s receive buffer of ifindex %d: asked for %d bytes, the kernel granted %d (%s)", kSignature,
                  static_cast<int>(ifindex), kSocketReceiveBufferBytes, granted / 2,
                  granted < 0 ? ErrnoText(bufferError).c_str() : "capped by net.core.rmem_max");
    }

    // Receive only what arrives on this interface (unicast included), whatever other
    // responder shares port 5353.
    const bool bound = !g_skipBindToDevice.load() &&
                       ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, addr->_name.c_str(),
                                    static_cast<socklen_t>(addr->_name.size())) == 0;
    if (!bound) {
        // With the test flag set, setsockopt was skipped and errno is stale, so EPERM stands for
        // the refusal.
        const int error = g_skipBindToDevice.load() ? EPERM : errno;
        TMDNS_LOG(3, "%s SO_BINDTODEVICE(%s) refused, routing by arrival interface: %s", kSignature,
                  addr->_name.c_str(), ErrnoText(error).c_str());
    }
    // Must precede bind. Otherwise the IPv6 wildcard address could also cover IPv4 on the same
    // port and collide with the IPv4 socket or receive its traffic as mapped addresses.
    if (!v4 && !TrySetOption(fd, IPPROTO_IPV6, IPV6_V6ONLY, one)) {
        fail("failed to set socket option IPV6_V6ONLY");
    }

    // A socket bound to a unicast address hears no multicast on Linux: bind the wildcard
    // address and let the device binding and the membership choose what arrives.
    addr->SetPort(kMdnsPort);
    // Large enough and aligned for either family; zeroing it leaves the IPv6 flow label and scope
    // at 0. The length passed to bind is that of the family's own structure.
    sockaddr_storage bindAddress{};
    socklen_t bindLength = 0;
    if (v4) {
        auto* sin = reinterpret_cast<sockaddr_in*>(&bindAddress);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(kMdnsPort);
        sin->sin_addr.s_addr = htonl(INADDR_ANY);
        bindLength = sizeof(sockaddr_in);
    } else {
        auto* sin6 = reinterpret_cast<sockaddr_in6*>(&bindAddress);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(kMdnsPort);
        sin6->sin6_addr = in6addr_any;
        bindLength = sizeof(sockaddr_in6);
    }
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddress), bindLength) != 0) fail("Failed to bind to socket");

    // Without this the kernel attaches no arrival information, arrivalIfindex stays 0, and
    // HandlingInterface has to assume the socket's own interface.
    if (!TrySetOption(fd, opt.level, opt.pktinfo, one)) fail("failed to set socket option IP_PKTINFO / IPV6_PKTINFO");

    const auto* local4 = reinterpret_cast<const sockaddr_in*>(&addr->Storage());
    // Declared outside the branch because IPv4 uses it twice: to join the group and later to
    // select the outgoing interface. local4 is read only in the IPv4 branch.
    ip_mreqn mreq4{};
    if (v4) {
        ::inet_pton(AF_INET, kMdnsGroupV4, &mreq4.imr_multiaddr);
        mreq4.imr_address = local4->sin_addr;
        // A nonzero index decides the interface, even if several share an address. In the later
        // IP_MULTICAST_IF call, imr_address also becomes the source address of outgoing multicast,
        // which the wildcard bind leaves open.
        mreq4.imr_ifindex = static_cast<int>(ifindex);
        if (!TrySetOption(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, mreq4)) fail(opt.membershipError);
    } else {
        ipv6_mreq mreq6{};
        ::inet_pton(AF_INET6, kMdnsGroupV6, &mreq6.ipv6mr_multiaddr);
        mreq6.ipv6mr_interface = ifindex;
        if (!TrySetOption(fd, IPPROTO_IPV6, IPV6_ADD_MEMBERSHIP, mreq6)) fail(opt.membershipError);
    }
    // Only the groups this socket joined, on its interface; not every group of the host.
    const int zero = 0;
    if (!TrySetOption(fd, opt.level, opt.multicastAll, zero)) {
        const int error = errno;
        TMDNS_LOG(3, "%s failed to set socket option IP_MULTICAST_ALL / IPV6_MULTICAST_ALL: %s", kSignature,
                  ErrnoText(error).c_str());
    }

    // Joining a group governs reception only; this chooses where multicast leaves, which would
    // otherwise follow the routing table. IPv4 takes the whole ip_mreqn, IPv6 just an int index.
    const bool multicastIf = v4 ? TrySetOption(fd, IPPROTO_IP, IP_MULTICAST_IF, mreq4)
                                : TrySetOption(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, static_cast<int>(ifindex));
    if (!multicastIf) fail("failed to set socket option IP_MULTICAST_IF / IPV6_PKTINFO");
    // Own multicast comes back; the sent history recognises it.
    if (!TrySetOption(fd, opt.level, opt.multicastLoop, one)) {
        fail("failed to set socket option IP_MULTICAST_IF / IPV6_MULTICAST_LOOP");
    }
    // Unicast and multicast hop limits are separate options, and the multicast one defaults to 1,
    // so both are set.
    if (!TrySetOption(fd, opt.level, opt.unicastHops, kMdnsTtl)) fail("failed to set socket option IP_TTL / IPV6_UNICAST_HOPS");
    if (!TrySetOption(fd, opt.level, opt.multicastHops, kMdnsTtl)) {
        fail("failed to set socket option IP_MULTICAST_TTL / IPV6_MULTICAST_HOPS");
    }
    return sock;
}

void SetSkipBindToDeviceForTesting(bool skip) { g_skipBindToDevice.store(skip); }

// The IPv6 group is link-local and the result names no interface; NetIoMgr::Send adds the scope
// for each socket it uses.
SockAddress MulticastEndpoint(int family) {
    if (family == AF_INET) return SockAddress::FromString(kMdnsGroupV4, kMdnsPort);
    if (family == AF_INET6) return SockAddress::FromString(kMdnsGroupV6, kMdnsPort);
    throw std::runtime_error("Unsupported network address family");
}

// For a socket of interface 3, multicast that arrived on 4 gives 0, unicast that arrived on 4
// gives 4, and a datagram with no reported index gives 3. The zero test comes first, or multicast
// without an index would be dropped as foreign.
uint32_t ReceiveResult::HandlingInterface(uint32_t socketIfindex) const noexcept {
    if (arrivalIfindex == 0) return socketIfindex;
    if (multicast && arrivalIfindex != socketIfindex) return 0;
    return arrivalIfindex;
}

namespace {

// The result of one received datagram of `n` bytes, from the header recvmsg or recvmmsg
// filled in: a cut datagram, its sender, where it arrived (PKTINFO).
ReceiveResult ResultFromHeader(const msghdr& msg, size_t n) {
    // Starts with status Error and length 0; only a datagram that passes every step below becomes
    // Ok.
    ReceiveResult result;
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        // The rest of the datagram is gone; parsing its first bytes as a whole message
        // would act on a message the sender never sent.
        result.status = ReceiveResult::Status::Truncated;
        result.error = EMSGSIZE;
        return result;
    }
    auto& header = const_cast<msghdr&>(msg);  // CMSG_NXTHDR takes a non-const header
    // Type numbers have meaning only within their level, so both are compared. The length test
    // keeps the copy from reading past a control message that is too short.
    for (cmsghdr* c = CMSG_FIRSTHDR(&header); c != nullptr; c = CMSG_NXTHDR(&header, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO && c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
            in_pktinfo info;
            // Copied because the control data need not be aligned for the structure.
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            result.arrivalIfindex = static_cast<uint32_t>(info.ipi_ifindex);
            result.multicast = IN_MULTICAST(ntohl(info.ipi_addr.s_addr));
        } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO &&
                   c->cmsg_len >= CMSG_LEN(sizeof(in6_pktinfo))) {
            in6_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            result.arrivalIfindex = info.ipi6_ifindex;
            result.multicast = IN6_IS_ADDR_MULTICAST(&info.ipi6_addr);
        }
    }
    // A sender address that is rejected becomes an Error result for this datagram alone, so the
    // rest of a batch is still delivered.
    try {
        result.source.setaddr(static_cast<const sockaddr*>(msg.msg_name), msg.msg_namelen);
    } catch (const std::runtime_error&) {
        result.status = ReceiveResult::Status::Error;
        result.error = EAFNOSUPPORT;
        return result;
    }
    // May be 0: an empty UDP datagram is a valid one and is reported as Ok.
    result.length = n;
    result.status = ReceiveResult::Status::Ok;
    return result;
}

}  // namespace

ReceiveResult ReceiveDatagram(int fd, uint8_t* buffer, size_t capacity) {
    sockaddr_storage from{};
    iovec iov{buffer, capacity};
    // Aligned because the kernel and the CMSG macros treat it as cmsghdr records. On 64-bit Linux
    // the arrival record takes 32 bytes for IPv4 and 40 for IPv6, well within 256.
    alignas(cmsghdr) uint8_t control[256];
    msghdr msg{};
    msg.msg_name = &from;
    msg.msg_namelen = sizeof from;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;

    // MSG_DONTWAIT keeps the call from blocking even on a blocking descriptor. The return value
    // counts only the bytes copied, so a cut datagram shows up in msg_flags and not in n.
    const ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
    if (n < 0) {
        ReceiveResult result;
        result.error = errno;
        result.status = (result.error == EAGAIN || result.error == EWOULDBLOCK) ? ReceiveResult::Status::WouldBlock
                                                                                 : ReceiveResult::Status::Error;
        return result;
    }
    return ResultFromHeader(msg, static_cast<size_t>(n));
}

DatagramReceiver::DatagramReceiver(size_t batch, size_t capacity) : _batch(batch, capacity) {
    _results.reserve(batch);
}

// Result i always belongs to batch slot i, because cut or rejected datagrams keep their place. If
// the second of three is truncated, the statuses are Ok, Truncated, Ok and Data(2) is still the
// third. The returned span views _results, which the next call clears.
std::span<const ReceiveResult> DatagramReceiver::Receive(int fd) {
    _results.clear();
    int error = 0;
    const int n = _batch.Receive(fd, error);
    // This single entry describes the call and has no datagram behind it, so Data(0) must not be
    // read for it.
    if (n < 0) {
        ReceiveResult failed;
        failed.status = ReceiveResult::Status::Error;
        failed.error = error;
        _results.push_back(failed);
        return _results;
    }
    for (int i = 0; i < n; ++i) {
        const auto slot = static_cast<size_t>(i);
        _results.push_back(ResultFromHeader(_batch.Header(slot), _batch.Length(slot)));
    }
    return _results;
}

int BytesWaiting(int fd) {
    int waiting = 0;
    if (::ioctl(fd, FIONREAD, &waiting) != 0) return -1;
    return waiting;
}

}  // namespace tmdns
