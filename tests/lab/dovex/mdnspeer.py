"""A scripted mDNS peer for the scripts that lab tests run on a lab host (python -c, with
this folder on sys.path): a socket on the mDNS group of one address, and a loop that hands
every query from another host to a handler and multicasts what it returns.

Standard library only (Debian's /usr/bin/python3)."""

import socket
import time

import mdnswire as w


def group_socket(src: str) -> socket.socket:
    """A UDP socket on port 5353, joined to the IPv4 group on the interface of `src` and
    sending from it, without hearing its own datagrams."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", w.MDNS_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, socket.inet_aton(w.MDNS_GROUP) + socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def answer_queries(src: str, seconds: float, answer) -> int:
    """For `seconds`, calls answer(message) for each well-formed query that another host
    multicasts, and multicasts the datagrams it returns. Returns how many were sent."""
    s = group_socket(src)
    end, sent = time.monotonic() + seconds, 0
    while time.monotonic() < end:
        s.settimeout(max(0.01, end - time.monotonic()))
        try:
            data, peer = s.recvfrom(9000)
        except socket.timeout:
            break
        m = w.try_parse(data)
        if m is None or w.is_response(m) or peer[0] == src:
            continue
        for datagram in answer(m):
            s.sendto(datagram, (w.MDNS_GROUP, w.MDNS_PORT))
            sent += 1
    return sent
