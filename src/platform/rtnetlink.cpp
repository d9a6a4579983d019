/*
 * Turns raw rtnetlink datagrams into typed messages and uses the same parser to fetch the kernel's
 * current address list. ParseDatagram checks each message's length, then passes link and address
 * messages to ReadLink and ReadAddr. These run WalkAttrs with a callback that checks attributes
 * and notes pointers to them, and read the values only once the whole walk has succeeded. The
 * pointers lead into the datagram buffer, so it must outlive the parsing. DumpAddresses sends one
 * request per attempt and feeds every accepted reply datagram through ParseDatagram.
 */
#include "platform/rtnetlink.h"

#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::rtnl {
namespace {

// Attribute payloads are validated by libmnl (mnl_attr_validate) before they are read; the
// attribute walk itself stays inside the message because the message length is checked
// below before libmnl sees it.

struct LinkAttrs {
    // Points into the message being parsed; null when the message carries no name.
    const nlattr* ifname = nullptr;
    bool bad = false;
};

// Any result but MNL_CB_OK makes WalkAttrs stop and fail, which rejects the whole message. If an
// attribute occurs twice, the last one counts.
int LinkAttrCb(const nlattr* attr, void* data) {
    auto* out = static_cast<LinkAttrs*>(data);
    if (mnl_attr_type_valid(attr, IFLA_MAX) < 0) return MNL_CB_OK;  // newer kernel: ignore
    if (mnl_attr_get_type(attr) == IFLA_IFNAME) {
        // The terminator must be present because ReadLink later reads the name as a C string.
        // IFNAMSIZ (16) includes it, so 15 characters plus the zero byte just fit.
        if (mnl_attr_validate(attr, MNL_TYPE_NUL_STRING) < 0 ||
            mnl_attr_get_payload_len(attr) > IFNAMSIZ) {
            out->bad = true;
            return MNL_CB_ERROR;
        }
        out->ifname = attr;
    }
    return MNL_CB_OK;
}

struct AddrAttrs {
    const nlattr* address = nullptr;
    const nlattr* local = nullptr;
    const nlattr* cacheinfo = nullptr;
    const nlattr* flags = nullptr;
    bool bad = false;
};

// Lengths of IFA_ADDRESS and IFA_LOCAL are not checked here, since the right one depends on the
// family; ReadAddr compares them.
int AddrAttrCb(const nlattr* attr, void* data) {
    auto* out = static_cast<AddrAttrs*>(data);
    if (mnl_attr_type_valid(attr, IFA_MAX) < 0) return MNL_CB_OK;
    switch (mnl_attr_get_type(attr)) {
        case IFA_ADDRESS:
            out->address = attr;
            break;
        case IFA_LOCAL:
            out->local = attr;
            break;
        case IFA_CACHEINFO:
            // This is a minimum size: a longer structure passes, and ReadAddr copies only the part
            // it knows.
            if (mnl_attr_validate2(attr, MNL_TYPE_UNSPEC, sizeof(ifa_cacheinfo)) < 0) {
                out->bad = true;
                return MNL_CB_ERROR;
            }
            out->cacheinfo = attr;
            break;
        case IFA_FLAGS:
            if (mnl_attr_validate(attr, MNL_TYPE_U32) < 0) {
                out->bad = true;
                return MNL_CB_ERROR;
            }
            out->flags = attr;
            break;
        default:
            break;
    }
    return MNL_CB_OK;
}

// Calls cb for every attribute after the family header at `offset`. False when cb fails or
// when bytes are left that do not form a whole attribute (a cut or overlong nla_len).
bool WalkAttrs(const nlmsghdr* nlh, size_t offset, mnl_attr_cb_t cb, void* data) {
    // The caller has checked nlmsg_len >= header + offset.
    const auto* base = reinterpret_cast<const char*>(nlh);
    // Attributes start behind both headers: at 16 + 16 = 32 for ifinfomsg, at 16 + 8 = 24 for
    // ifaddrmsg.
    size_t pos = MNL_NLMSG_HDRLEN + MNL_ALIGN(offset);
    const size_t end = nlh->nlmsg_len;
    while (pos < end && end - pos >= sizeof(nlattr)) {
        const auto* attr = reinterpret_cast<const nlattr*>(base + pos);
        // Refuses an nla_len shorter than its own header or longer than the bytes left; a length
        // of 0 would otherwise keep the loop in place.
        if (!mnl_attr_ok(attr, static_cast<int>(end - pos))) return false;
        if (cb(attr, data) != MNL_CB_OK) return false;
        // nla_len counts the 4-byte header but not the padding: "eth0" gives 4 + 5 = 9 and the
        // next attribute starts 12 bytes on. With the last padding absent pos can pass end, so pos
        // < end is tested before any subtraction.
        pos += MNL_ALIGN(attr->nla_len);
    }
    // After the last attribute only its alignment padding may remain.
    return pos >= end || end - pos < MNL_ALIGNTO;
}

bool ReadLink(const nlmsghdr* nlh, LinkMessage& out) {
    // Covers the fixed header read below and meets the precondition of WalkAttrs.
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifinfomsg))) return false;
    const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(nlh));
    LinkAttrs attrs;
    if (!WalkAttrs(nlh, sizeof(ifinfomsg), LinkAttrCb, &attrs) || attrs.bad) return false;
    // Tested while still signed; a negative index would turn into a large valid-looking one in the
    // cast.
    if (ifi->ifi_index <= 0) return false;
    out.index = static_cast<uint32_t>(ifi->ifi_index);
    out.arphrd = ifi->ifi_type;
    out.flags = ifi->ifi_flags;
    if (attrs.ifname) out.name = mnl_attr_get_str(attrs.ifname);
    return true;
}

// On false `out` may already be partly filled; ParseDatagram then drops the message.
bool ReadAddr(const nlmsghdr* nlh, AddrMessage& out) {
    if (nlh->nlmsg_len < mnl_nlmsg_size(sizeof(ifaddrmsg))) return false;
    const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(nlh));
    AddrAttrs attrs;
    if (!WalkAttrs(nlh, sizeof(ifaddrmsg), AddrAttrCb, &attrs) || attrs.bad) return false;
    if (ifa->ifa_family != AF_INET && ifa->ifa_family != AF_INET6) return false;
    if (ifa->ifa_index == 0) return false;
    const size_t want = ifa->ifa_family == AF_INET ? 4 : 16;
    // At most 4 * 8 = 32 for IPv4 and 16 * 8 = 128 for IPv6.
    if (ifa->ifa_prefixlen > want * 8) return false;
    out.index = ifa->ifa_index;
    out.family = ifa->ifa_family;
    out.prefix_length = ifa->ifa_prefixlen;
    // The header field has only 8 bits; IFA_FLAGS carries the full 32-bit set and wins when
    // present.
    out.flags = attrs.flags ? mnl_attr_get_u32(attrs.flags) : ifa->ifa_flags;
    out.scope = ifa->ifa_scope;
    // IFA_LOCAL is the local address; IFA_ADDRESS is the peer on point-to-point links.
    const nlattr* a = attrs.local ? attrs.local : attrs.address;
    if (a) {
        // The length must match the family exactly. A message with neither address attribute is
        // still accepted, with the address fields left as they were.
        if (mnl_attr_get_payload_len(a) != want) return false;
        std::memcpy(out.address.data(), mnl_attr_get_payload(a), want);
        out.address_length = want;
    }
    if (attrs.cacheinfo) {
        ifa_cacheinfo ci;
        std::memcpy(&ci, mnl_attr_get_payload(attrs.cacheinfo), sizeof ci);
        out.has_cacheinfo = true;
        out.valid_lifetime_s = ci.ifa_valid;
        out.preferred_lifetime_s = ci.ifa_prefered;
    }
    return true;
}

}  // namespace

// Errors have two levels. A bad message length hides where the next message starts, so parsing
// ends with `truncated` set; a bad body is counted in `malformed` and the walk goes on. Messages
// read before either one are kept.
ParseResult ParseDatagram(std::span<const uint8_t> bytes) {
    // libmnl reads headers in place, so they must sit on 4-byte boundaries.
    if (bytes.empty()) return {};
    std::unique_ptr<uint32_t[]> copy;
    const uint8_t* base = bytes.data();
    if (reinterpret_cast<uintptr_t>(base) % alignof(nlmsghdr) != 0) {
        // Rounded up to whole words: 10 bytes need (10 + 3) / 4 = 3. The uint32_t elements provide
        // the alignment.
        copy.reset(new uint32_t[(bytes.size() + 3) / 4]);
        std::memcpy(copy.get(), bytes.data(), bytes.size());
        base = reinterpret_cast<const uint8_t*>(copy.get());
    }

    ParseResult result;
    size_t pos = 0;
    const size_t end = bytes.size();
    while (pos < end) {
        if (end - pos < sizeof(nlmsghdr)) {
            result.truncated = true;
            return result;
        }
        const auto* nlh = reinterpret_cast<const nlmsghdr*>(base + pos);
        // Unsigned checks: mnl_nlmsg_ok compares the length as a signed int, so a length with
        // the top bit set would pass it.
        const size_t len = nlh->nlmsg_len;
        // From here on the message lies wholly inside the buffer, which the readers below rely on.
        if (len < sizeof(nlmsghdr) || len > end - pos) {
            result.truncated = true;
            return result;
        }
        Message m;
        m.type = nlh->nlmsg_type;
        m.nl_flags = nlh->nlmsg_flags;
        m.seq = nlh->nlmsg_seq;
        m.portid = nlh->nlmsg_pid;
        bool ok = true;
        switch (nlh->nlmsg_type) {
            case RTM_NEWLINK:
            case RTM_DELLINK:
                m.kind = nlh->nlmsg_type == RTM_NEWLINK ? Kind::NewLink : Kind::DelLink;
                m.link.emplace();
                ok = ReadLink(nlh, *m.link);
                break;
            case RTM_NEWADDR:
            case RTM_DELADDR:
                m.kind = nlh->nlmsg_type == RTM_NEWADDR ? Kind::NewAddr : Kind::DelAddr;
                m.addr.emplace();
                ok = ReadAddr(nlh, *m.addr);
                break;
            case NLMSG_DONE:
                m.kind = Kind::Done;
                break;
            case NLMSG_ERROR:
                m.kind = Kind::Error;
                // The error code is followed by the header of the request, so at least 16 + 20 =
                // 36 bytes are needed.
                if (len < mnl_nlmsg_size(sizeof(nlmsgerr))) {
                    ok = false;
                } else {
                    nlmsgerr err;
                    std::memcpy(&err, mnl_nlmsg_get_payload(nlh), sizeof err);
                    m.error = err.error;
                }
                break;
            default:
                m.kind = Kind::Other;
                break;
        }
        if (ok) {
            result.messages.push_back(std::move(m));
        } else {
            ++result.malformed;
        }
        const size_t step = MNL_ALIGN(len);
        // With 21 bytes left and a length of 21, step is 24 and the walk ends here instead of
        // moving pos past end.
        if (step >= end - pos) break;  // the last message (its padding may be cut off)
        pos += step;
    }
    return result;
}

// Each attempt opens its own socket, so leftovers of an interrupted dump cannot mix with the next.
// The list is returned only when a dump ran to its end uninterrupted.
std::optional<std::vector<AddrMessage>> DumpAddresses() {
    constexpr int kAttempts = 3;  // a dump interrupted by a change (NLM_F_DUMP_INTR) is retried
    for (int attempt = 0; attempt < kAttempts; ++attempt) {
        mnl_socket* nl = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
        if (!nl) return std::nullopt;
        std::unique_ptr<mnl_socket, int (*)(mnl_socket*)> guard(nl, mnl_socket_close);
        if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) return std::nullopt;

        alignas(nlmsghdr) char req[MNL_NLMSG_HDRLEN + MNL_ALIGN(sizeof(ifaddrmsg))] = {};
        nlmsghdr* nlh = mnl_nlmsg_put_header(req);
        nlh->nlmsg_type = RTM_GETADDR;
        nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // The attempt number makes the sequence differ between attempts; replies are matched
        // against it below.
        const uint32_t seq = static_cast<uint32_t>(getpid()) ^ 0x5a5a0000u ^ static_cast<uint32_t>(attempt);
        nlh->nlmsg_seq = seq;
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
        // Asks for the addresses of both families in one dump.
        ifa->ifa_family = AF_UNSPEC;
        if (mnl_socket_sendto(nl, nlh, nlh->nlmsg_len) < 0) return std::nullopt;
        const uint32_t portid = mnl_socket_get_portid(nl);

        std::vector<AddrMessage> out;
        bool done = false;
        bool interrupted = false;
        // 65536 bytes held as uint32_t, so ParseDatagram finds them aligned and makes no copy.
        std::vector<uint32_t> buf(65536 / 4);
        while (!done) {
            sockaddr_nl from{};
            iovec iov{buf.data(), buf.size() * 4};
            msghdr msg{};
            msg.msg_name = &from;
            msg.msg_namelen = sizeof from;
            msg.msg_iov = &iov;
            msg.msg_iovlen = 1;
            const ssize_t n = recvmsg(mnl_socket_get_fd(nl), &msg, 0);
            if (n < 0) {
                if (errno == EINTR) continue;
                return std::nullopt;
            }
            // The cut-off part is lost, so the call fails rather than return an incomplete list.
            if (msg.msg_flags & MSG_TRUNC) {
                errno = EMSGSIZE;
                return std::nullopt;
            }
            if (from.nl_pid != 0) continue;  // only the kernel answers a dump
            ParseResult pr = ParseDatagram({reinterpret_cast<const uint8_t*>(buf.data()),
                                            static_cast<size_t>(n)});
            if (pr.truncated) {
                errno = EBADMSG;
                return std::nullopt;
            }
            for (Message& m : pr.messages) {
                if (m.seq != seq || m.portid != portid) continue;
                // Only noted here; the dump is still read up to its Done message and then thrown
                // away.
                if (m.nl_flags & NLM_F_DUMP_INTR) interrupted = true;
                if (m.kind == Kind::Done) {
                    done = true;
                } else if (m.kind == Kind::Error) {
                    // Code 0 is an acknowledgement and does not end the dump. Others are negative
                    // errno values: -13 sets errno to 13.
                    if (m.error != 0) {
                        errno = -m.error;
                        return std::nullopt;
                    }
                } else if (m.kind == Kind::NewAddr) {
                    out.push_back(*m.addr);
                }
            }
        }
        if (!interrupted) return out;
    }
    // Reached only when all three dumps were interrupted; EAGAIN tells the caller that a later
    // call may succeed.
    errno = EAGAIN;
    return std::nullopt;
}

}  // namespace platform::rtnl
