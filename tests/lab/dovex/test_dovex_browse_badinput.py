"""Hostile responses while `dovex browse` runs: malformed datagrams (a pointer loop,
counts beyond the data, a target name over 255 bytes), instances sent from port 5354
or from an address outside the interface's subnet, and floods of thousands of distinct
PTR records for the browsed type. The browse must not crash, must report nothing that
was not validly received, must not grow beyond the cache's bound, and must still report
the next valid instance."""

import os
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

TYPE = "_hostile._tcp"
SERVICE = TYPE + ".local"
FLAGS = 0x8400  # response, authoritative
CACHE_BOUND = 4096  # records kept per interface


def ptr(instance, ttl=4500):
    return w.record(SERVICE, w.TYPE_PTR, ttl, w.ptr_rdata(f"{instance}.{SERVICE}"))


def response(*answers, counts=None):
    if counts is None:
        return w.message(flags=FLAGS, answers=answers)
    head = struct.pack("!HHHHHH", 0, FLAGS, *counts)
    return head + b"".join(answers)


def service_label_form() -> bytes:
    return w.encode_name(SERVICE)


MALFORMED = [
    # an answer whose owner name is a pointer to itself
    struct.pack("!HHHHHH", 0, FLAGS, 0, 1, 0, 0) + b"\xc0\x0c" + struct.pack("!HHIH", 12, 1, 4500, 2) + b"\xc0\x0c",
    # five answers announced, one present
    response(ptr("Counted"), counts=(0, 5, 0, 0)),
    # a PTR target of 5 x 60-byte labels: over 255 bytes
    response(w.encode_name(SERVICE)[:-1] + b"\x00" + struct.pack("!HHI", 12, 1, 4500)
             + struct.pack("!H", 5 * 61 + len(service_label_form()))
             + b"".join(bytes([60]) + b"x" * 60 for _ in range(5)) + service_label_form()),
    # rdlength past the end of the datagram
    response(w.encode_name(SERVICE) + struct.pack("!HHIH", 12, 1, 4500, 400) + b"\x03abc"),
]


def flood(prefix, count, per_datagram=30):
    out = []
    for start in range(0, count, per_datagram):
        out.append(response(*[ptr(f"{prefix} {i}") for i in range(start, min(count, start + per_datagram))]))
    return out


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(2, machine_id=True) as net:
        a, b = net.hosts
        browse = d.Browser(b, TYPE)
        time.sleep(0.5)

        d.send(a, MALFORMED, gap=0.01)
        d.send(a, [response(ptr("From Port 5354"))], sport=5354)
        a.add_address("10.99.0.1/24")
        d.send(a, [response(ptr("Off Subnet"))], src="10.99.0.1")
        d.send(a, [response(ptr("Valid One"))])
        browse.wait_of("browse", "added", instance="Valid One", timeout=5)
        assert browse.proc.running(), browse.proc.errors()
        names = set(browse.instances("added"))
        assert names == {"Valid One"}, names

        # Floods of distinct instances: stored and reported up to the cache's bound, and
        # memory stays flat once the bound is reached.
        d.send(a, flood("Flood A", 5000), gap=0.002)
        time.sleep(1.0)
        rss_first = browse.rss_kib()
        d.send(a, flood("Flood B", 5000), gap=0.002)
        time.sleep(1.0)
        rss_second = browse.rss_kib()
        assert browse.proc.running(), browse.proc.errors()
        added = browse.instances("added")
        assert len(added) <= CACHE_BOUND + 1, len(added)
        assert len(added) == len(set(added)), "an instance was reported twice"
        assert rss_second - rss_first < 4096, (rss_first, rss_second)  # KiB

        # After the floods, a valid instance is still reported once the flood records go
        # (a goodbye for each of them frees the cache).
        goodbyes = []
        for prefix in ("Flood A", "Flood B"):
            for start in range(0, 5000, 30):
                goodbyes.append(response(*[ptr(f"{prefix} {i}", ttl=0) for i in range(start, min(5000, start + 30))]))
        d.send(a, goodbyes, gap=0.002)
        time.sleep(2.5)  # goodbyes expire one second after they are heard
        d.send(a, [response(ptr("Valid Two"))])
        browse.wait_of("browse", "added", instance="Valid Two", timeout=5)
        names = set(browse.instances("added"))
        assert not names & {"From Port 5354", "Off Subnet", "Counted"}, names
        rc, _, err, _ = browse.stop()
        assert rc == 0, err
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
