"""Hostile and useless queries to `dovex advertise` (RFC 6762 sections 6, 11
and 18; RFC 1035 section 4.1.4): malformed messages, names we do not own,
classes other than IN/ANY, absurd known-answer lists and senders outside the
subnet get no answer; the tool keeps running, still answers a sound query, and
its memory does not grow under a stream of such datagrams."""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxbad._tcp"
TYPE_NAME = TYPE + ".local"
INSTANCE = "Bad"
INSTANCE_NAME = f"{INSTANCE}.{TYPE_NAME}"
ENUM_NAME = "_services._dns-sd._udp.local"
OFF_SUBNET = "198.19.200.2"  # on B's eth0, outside A's 198.18.0.0/24


def header(qd=1, an=0, ns=0, ar=0, msg_id=0, flags=0):
    return struct.pack("!HHHHHH", msg_id, flags, qd, an, ns, ar)


OUR_PTR_Q = w.question(TYPE_NAME, w.TYPE_PTR)

# Queries that must get no answer at all: (description, datagram).
NO_ANSWER = [
    ("cut header", header()[:5]),
    ("question count without a question", header(qd=1)),
    ("our question, then a second question cut in its type",
     header(qd=2) + OUR_PTR_Q + w.encode_name("x.local") + b"\x00"),
    ("label length running past the end",
     header() + b"\x05_dvx"),                                   # label of 5, 4 bytes follow
    ("compression pointer to itself",
     header() + b"\xc0\x0c" + b"\x00\x0c\x00\x01"),              # name = pointer to offset 12 (itself); PTR IN
    ("compression pointer forwards",
     header() + b"\xc0\x12" + b"\x00\x0c\x00\x01" + w.encode_name(TYPE_NAME)),
    ("label of 64 bytes (reserved label type 01)",
     header() + b"\x40" + b"a" * 64 + b"\x00" + b"\x00\x0c\x00\x01"),
    ("name longer than 255 bytes",
     header() + (b"\x3f" + b"a" * 63) * 4 + w.encode_name(TYPE_NAME) + b"\x00\x0c\x00\x01"),
    ("our question, answer count 65535 with one record present",
     header(an=65535) + OUR_PTR_Q + w.record("x.local", w.TYPE_A, 120, b"\x01\x02\x03\x04")),
    ("our question, known answer with record length past the end",
     header(an=1) + OUR_PTR_Q + w.encode_name("x.local") + struct.pack("!HHIH", 1, 1, 120, 200) + b"\x01"),
    ("a name we do not own (other service type)", w.query([w.question("_other._tcp.local", w.TYPE_PTR)])),
    ("a name we do not own (other instance)", w.query([w.question("Other." + TYPE_NAME, w.TYPE_SRV)])),
    ("a name we do not own (other host)", w.query([w.question("nothere.local", w.TYPE_A)])),
    ("our PTR, class CH", w.query([w.question(TYPE_NAME, w.TYPE_PTR, qclass=3)])),
    ("our PTR, class HS", w.query([w.question(TYPE_NAME, w.TYPE_PTR, qclass=4)])),
    ("our PTR, class NONE", w.query([w.question(TYPE_NAME, w.TYPE_PTR, qclass=254)])),
    ("our PTR, a response (QR set), not a query",
     header(flags=0x8400) + OUR_PTR_Q),
    ("the enumeration PTR with 600 known answers ending in ours (full TTL)",
     w.query([w.question(ENUM_NAME, w.TYPE_PTR)],
             answers=[w.record(f"k{i}.local", w.TYPE_A, 120, bytes([198, 18, i >> 8, i & 255])) for i in range(599)]
             + [w.record(ENUM_NAME, w.TYPE_PTR, 4500, w.ptr_rdata(TYPE_NAME))])),
]


class BadInput(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)
        cls.a, cls.b = cls.net.hosts
        # The engine itself must drop the off-subnet sender, not A's reverse-path filter.
        cls.a.run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
                  "net.ipv4.conf.eth0.rp_filter=0", check=True)
        cls.b.add_address(OFF_SUBNET + "/24")
        # A route back, so that an answer, were one given, could reach B and be captured.
        cls.a.ip("route", "add", "198.19.200.0/24", "dev", "eth0")
        cap = cls.net.capture(bpf="udp port 5353")
        cls.ad = dl.Advertiser(cls.a, TYPE, name=INSTANCE, port=9100, txt=["q=1"])
        cls.ad.wait_event("added", timeout=10)
        first = dl.wait_until(lambda: dl.announcements(cap.packets(), cls.a.ipv4, TYPE_NAME, INSTANCE_NAME),
                              5, "first announcement")[0][0]
        cap.stop()
        # The announcements go on 1, 3, 7, 15 ... s after the first (RFC 6762 section 8.3); on a
        # slow machine the tests reach them, so they are told apart from answers by their time.
        cls.announcement_times = [first.ts + (2 ** k - 1) for k in range(8)]
        time.sleep(3.2)  # past the announcements 1 s and 3 s after the first

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def is_announcement(self, packet):
        return packet.dst == w.MDNS_GROUP and any(abs(packet.ts - t) < 0.1 for t in self.announcement_times)

    def assert_alive_and_answering(self):
        self.assertTrue(self.ad.proc.running(), self.ad.proc.errors())
        cap = self.net.capture(bpf="udp port 5353 or src host " + self.a.ipv4)
        port = dl.send(self.b, [w.query([w.question(INSTANCE_NAME, w.TYPE_SRV)], msg_id=0x0C0C)], sport=0)
        got = dl.wait_until(lambda: [m for p, m in dl.parsed(cap.packets(), src=self.a.ipv4, responses=True)
                                     if p.dport == port and m.id == 0x0C0C], 3, "answer to a sound query")
        cap.stop()
        self.assertTrue(w.find(got[0].answers, INSTANCE_NAME, w.TYPE_SRV))

    def test_no_answer_where_none_is_due(self):
        cap = self.net.capture(bpf="udp")
        payloads = [d for _, d in NO_ANSWER]
        dl.send(self.b, payloads, sport=5353, gap=0.01)
        dl.send(self.b, payloads, sport=0, gap=0.01)  # the same as legacy unicast queries
        # Sound queries, but from outside A's subnet: multicast and legacy unicast.
        sound = [w.query([w.question(TYPE_NAME, w.TYPE_PTR)]), w.query([w.question(INSTANCE_NAME, w.TYPE_ANY)])]
        dl.send(self.b, sound, sport=5353, src=OFF_SUBNET)
        dl.send(self.b, sound, sport=0, src=OFF_SUBNET)
        dl.send(self.b, sound, sport=0, src=OFF_SUBNET, dst=self.a.ipv4)
        time.sleep(1.3)  # past the random delay and a held-back answer's second
        packets = cap.stop()
        answers = [(p.dst, p.dport, [(rr.name, rr.type) for rr in m.answers])
                   for p, m in dl.parsed(packets, src=self.a.ipv4, responses=True)
                   if not self.is_announcement(p)]
        self.assertEqual(answers, [])
        self.assert_alive_and_answering()

    def test_memory_does_not_grow_under_hostile_queries(self):
        payloads = [d for _, d in NO_ANSWER]
        # Truncated queries (TC set) wait for their continuation: each source port keeps one.
        tc = header(flags=0x0200) + OUR_PTR_Q

        def rounds(n):
            for i in range(n):
                dl.send(self.b, payloads + [tc], sport=0)

        rounds(10)
        time.sleep(0.5)
        before = self.ad.rss_kib()
        rounds(60)
        time.sleep(0.5)
        after = self.ad.rss_kib()
        self.assertLess(after - before, 1024, f"RSS {before} KiB -> {after} KiB")
        self.assert_alive_and_answering()


if __name__ == "__main__":
    unittest.main(verbosity=2)
