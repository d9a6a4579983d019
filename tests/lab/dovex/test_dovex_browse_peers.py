"""Peers that answer a running `dovex browse` and `dovex query` otherwise than our own
responder does: a response over IPv6, a unicast response to port 5353 (RFC 6762 section 6.7), a response with
the TC bit set (ignored on receipt, section 18.5), names in other letter case (section
16), a PTR record in the additional section only, a PTR target of another service type
(no instance of the browsed type, RFC 6763 section 4.1), a goodbye and the instance
coming back after its removal, and an address change whose new record arrives before
the old record's goodbye (section 10.1)."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

TYPE = "_peer._tcp"
SERVICE = TYPE + ".local"
HOST = "peerhost.local"
RESPONSE = 0x8400    # response, authoritative
TRUNCATED = 0x8600   # and TC


def ptr(instance, ttl=4500, owner=SERVICE, service=SERVICE):
    return w.record(owner, w.TYPE_PTR, ttl, w.ptr_rdata(f"{instance}.{service}"))


def a_record(address, ttl=120):
    return w.record(HOST, w.TYPE_A, ttl, bytes(int(x) for x in address.split(".")), flush=True)


def response(answers=(), additional=(), flags=RESPONSE):
    return w.message(flags=flags, answers=answers, additional=additional)


# The same over IPv6: from the host's link-local address to FF02::FB port 5353.
_SENDER_V6 = r"""
import socket, sys
s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
index = socket.if_nametoindex("eth0")
s.bind((sys.argv[1], 5353, 0, index))
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, index)
s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
s.sendto(bytes.fromhex(sys.argv[2]), ("ff02::fb", 5353, 0, index))
"""


def send_v6(host, payload):
    host.run([lab.PYTHON, "-c", _SENDER_V6, host.ipv6_link_local, payload.hex()], check=True, timeout=30)


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True) as net:
        a, b, c = net.hosts
        browse = d.Browser(b, TYPE)
        # On a host of its own: a unicast datagram to a port that several sockets share
        # reaches only one of them (RFC 6762 section 15.1).
        query = d.Querier(c, HOST, "A")
        # Both run once the browse reports what a plain response announces.
        d.send(a, [response([ptr("Ready")])])
        browse.wait_of("browse", "added", instance="Ready", timeout=5)

        d.send(a, [response([ptr("Unicast One")])], dst=b.ipv4)
        d.send(a, [response([ptr("Truncated")], flags=TRUNCATED)])
        d.send(a, [response([ptr("Upper", owner="_PEER._TCP.local", service="_PEER._TCP.LOCAL")])])
        d.send(a, [response(additional=[ptr("Additional")])])
        d.send(a, [response([ptr("Stray", service="_other._tcp.local")])])
        send_v6(a, response([ptr("Over IPv6")]))
        d.send(a, [response([ptr("Valid")])])
        browse.wait_of("browse", "added", instance="Valid", timeout=5)
        time.sleep(0.3)
        added = sorted(browse.instances("added"))
        assert added == ["Additional", "Over IPv6", "Ready", "Truncated", "Unicast One", "Upper", "Valid"], added
        upper = browse.of("browse", "added", instance="Upper")[0]
        assert upper["domain"].lower() == "local" and upper["type"].lower() == TYPE, upper

        # A goodbye removes the instance one second later; heard again, it is added again.
        d.send(a, [response([ptr("Unicast One", ttl=0)])])
        browse.wait_of("browse", "removed", instance="Unicast One", timeout=4)
        d.send(a, [response([ptr("Unicast One")])])
        browse.wait_of("browse", "added", count=2, instance="Unicast One", timeout=4)
        assert browse.of("browse", "removed", instance="Valid") == []

        # The host moves from .5 to .6; the new record comes first, then the old goodbye. Each
        # address is a record of its own (a host may hold several): .6 is added beside .5, and
        # the goodbye removes .5.
        d.wait_until(lambda: d.send(a, [response([a_record("198.18.7.5")])]) and
                     query.of("query", "added", address="198.18.7.5"), 5, "the query's first answer", step=0.3)
        d.send(a, [response([a_record("198.18.7.6")])])
        query.wait_of("query", "added", address="198.18.7.6", timeout=5)
        d.send(a, [response([a_record("198.18.7.5", ttl=0)])])
        time.sleep(2.0)  # a goodbye's record leaves the cache one second after it is heard
        events = [(e["state"], e["address"]) for e in query.of("query")]
        assert events == [("added", "198.18.7.5"), ("added", "198.18.7.6"), ("removed", "198.18.7.5")], events

        assert browse.proc.running() and query.proc.running()
        for proc in (browse, query):
            proc.stop_cleanly()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
