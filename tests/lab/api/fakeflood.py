"""Floods the link with fake instances of the library's service type, as an attacker (or a
very crowded LAN) would: run on a lab host, never in the machine's own namespace.

    fakeflood.py --sources ADDR[,ADDR...] [--count 5000] [--rate 500] [--records full|ptr]
                 [--first 0] [--tag fake]

Fake instance i is announced once, in one multicast response from port 5353 (RFC 6762
section 8.3), sent from the sources in turn:
  full: the PTR of the type (TTL 4500), its SRV (120) and TXT (4500), both with the
        cache-flush bit, and the A record of its host (120); the TXT carries the keys the
        library's advertiser writes (AN, V, G, P, MI1, S) with a GUID and a hardware
        address of its own, so every fake becomes a device of its own;
  ptr:  the PTR alone, so the instance never resolves.
Datagrams are paced at RATE a second. At the end one JSON line reports what was sent:
{"sent": N, "seconds": S}. Standard library only (Debian's /usr/bin/python3)."""

from __future__ import annotations

import argparse
import ipaddress
import json
import os
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dovex"))
import mdnswire as w  # noqa: E402

SERVICE_TYPE = "_zel-qa._tcp.local"
PTR_TTL, TXT_TTL, SRV_TTL, A_TTL = 4500, 4500, 120, 120


def fake_guid(tag: str, i: int) -> str:
    """A GUID per fake; the tag keeps the fakes of two floods apart."""
    return f"{sum(tag.encode()) & 0xFFFFFFFF:08x}-fa4e-4000-8000-{i:012x}"


def fake_mac(i: int) -> str:
    return "02:FA:%02X:%02X:%02X:%02X" % ((i >> 24) & 255, (i >> 16) & 255, (i >> 8) & 255, i & 255)


def instance_name(tag: str, i: int) -> str:
    return f"{tag} {i:05d}.{SERVICE_TYPE}"


def announcement(tag: str, i: int, records: str) -> bytes:
    instance = instance_name(tag, i)
    answers = [w.record(SERVICE_TYPE, w.TYPE_PTR, PTR_TTL, w.ptr_rdata(instance))]
    if records == "full":
        host = f"{tag.lower()}-{i:05d}.local"
        address = ipaddress.IPv4Address("198.18.128.0") + (i % 32768)
        txt = [b"AN=" + f"{tag} {i}".encode(), b"V=Fake", b"G=" + fake_guid(tag, i).encode(), b"P=4242",
               b"MI1=" + f"{fake_mac(i)}&{address}".encode(), b"S=`abcdef"]
        answers += [
            w.record(instance, w.TYPE_SRV, SRV_TTL, w.srv_rdata(4242, host), flush=True),
            w.record(instance, w.TYPE_TXT, TXT_TTL, w.txt_rdata(txt), flush=True),
            w.record(host, w.TYPE_A, A_TTL, address.packed, flush=True),
        ]
    return w.message(0, 0x8400, answers=answers)


def sender(source: str) -> socket.socket:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
    s.bind((source, w.MDNS_PORT))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(source))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
    return s


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--sources", required=True, help="source addresses, comma-separated")
    p.add_argument("--count", type=int, default=5000)
    p.add_argument("--rate", type=float, default=500.0)
    p.add_argument("--records", choices=("full", "ptr"), default="full")
    p.add_argument("--first", type=int, default=0, help="number of the first fake")
    p.add_argument("--tag", default="Fake", help="first word of the fakes' names")
    a = p.parse_args()
    sockets = [sender(s) for s in a.sources.split(",")]
    datagrams = [announcement(a.tag, a.first + k, a.records) for k in range(a.count)]
    start = time.monotonic()
    for k, datagram in enumerate(datagrams):
        due = start + k / a.rate
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        sockets[k % len(sockets)].sendto(datagram, (w.MDNS_GROUP, w.MDNS_PORT))
    print(json.dumps({"sent": len(datagrams), "seconds": round(time.monotonic() - start, 3)}), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
