"""Datagrams longer than one Ethernet payload (RFC 6762 section 17: up to
9000 bytes, fragmented on the wire): `dovex advertise` answers sound queries
of 1501 and 4000 bytes; a datagram longer than what it receives is cut by the
kernel and stays a receive error ("recvfrom failed (90)") without an answer."""

import os
import struct
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxbig._tcp"
INSTANCE_NAME = f"Big.{TYPE}.local"
RECORD_OVERHEAD = len(w.encode_name("pad00.local")) + 10  # name, type, class, TTL, rdata length


def txt_rdata(length):
    """TXT data of exactly `length` bytes (strings of at most 255 bytes)."""
    out = b""
    while length > 0:
        n = min(255, length - 1)
        out += bytes([n]) + b"x" * n
        length -= n + 1
    return out


def padded_query(size, msg_id):
    """A query for our SRV record, `size` bytes long: known answers of names we do not own
    (they suppress nothing) fill it up."""
    question = w.question(INSTANCE_NAME, w.TYPE_SRV)
    pads = []
    while True:
        q = w.query([question], answers=pads, msg_id=msg_id)
        rest = size - len(q)
        if rest == 0:
            return q
        assert rest > RECORD_OVERHEAD, rest
        room = rest - RECORD_OVERHEAD
        # Each record carries at most 1000 bytes; never leave a rest too short for a record.
        length = room if room <= 1000 else (1000 if room - 1000 > RECORD_OVERHEAD else 500)
        pads.append(w.record(f"pad{len(pads):02d}.local", w.TYPE_TXT, 120, txt_rdata(length)))


class LargeDatagrams(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)
        cls.a, cls.b = cls.net.hosts
        cls.ad = dl.Advertiser(cls.a, TYPE, name="Big", port=9200, env={"TMDNS_TRACE": "2"})
        cls.ad.wait_event("added", timeout=10)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def answers_to(self, payload, msg_id):
        """Sends one legacy unicast query from B; the responses to it from A within 1.5 s."""
        cap = self.net.capture(bpf=f"udp and src host {self.a.ipv4}")
        port = dl.send(self.b, [payload], sport=0)
        try:
            dl.wait_until(lambda: [m for p, m in dl.parsed(cap.packets(), src=self.a.ipv4, responses=True)
                                   if p.dport == port and m.id == msg_id], 1.5, "an answer")
        except lab.LabError:
            pass
        packets = cap.stop()
        return [m for p, m in dl.parsed(packets, src=self.a.ipv4, responses=True) if p.dport == port and m.id == msg_id]

    def test_queries_longer_than_an_ethernet_payload_are_answered(self):
        errors = self.ad.proc.errors().count("recvfrom failed")
        for size in (1501, 4000, 8972):  # 8972: 9000 bytes with the IPv4 and UDP headers
            with self.subTest(size=size):
                query = padded_query(size, msg_id=size)
                self.assertEqual(len(query), size)
                got = self.answers_to(query, size)
                self.assertEqual(len(got), 1, f"{size}-byte query: {len(got)} answers")
                srv = w.find(got[0].answers, INSTANCE_NAME, w.TYPE_SRV)
                self.assertTrue(srv and srv[0].data[2] == 9200, got[0])
        self.assertEqual(self.ad.proc.errors().count("recvfrom failed"), errors, self.ad.proc.errors())

    def test_datagram_cut_by_the_kernel_is_a_receive_error(self):
        query = padded_query(9500, msg_id=0x9500)
        self.assertEqual(self.answers_to(query, 0x9500), [])
        dl.wait_until(lambda: "recvfrom failed (90)" in self.ad.proc.errors(), 3, "the receive error line")
        # Still receiving and answering.
        sound = w.query([w.question(INSTANCE_NAME, w.TYPE_SRV)], msg_id=0x0101)
        self.assertEqual(len(self.answers_to(sound, 0x0101)), 1)


if __name__ == "__main__":
    unittest.main(verbosity=2)
