"""A lossy link: the switch drops about a third of the frames to and from the
advertising host A, and A keeps answering what reaches it, to the end; once the
loss is lifted it answers every question again.

Host B asks for A's SRV record with the unicast-response bit (RFC 6762 section
5.4), so that every question that reaches A is answered at once, without the
one-second rule; B counts the answers it receives."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxloss._tcp"
INSTANCE = "Lossy"
INSTANCE_NAME = f"{INSTANCE}.{TYPE}.local"
LOSS_PERCENT = 33

# argv: src payload_hex count gap; sends the payload count times, gap seconds apart, and prints
# one JSON list: 1 for each question whose window saw a response carrying the SRV record.
ASKER = r"""
import json, select, socket, struct, sys, time
src, payload, count, gap = sys.argv[1], bytes.fromhex(sys.argv[2]), int(sys.argv[3]), float(sys.argv[4])
want = bytes.fromhex(sys.argv[5])  # the SRV owner name as written, uncompressed
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
answered = []
for i in range(count):
    s.sendto(payload, ("224.0.0.251", 5353))
    end = time.monotonic() + gap
    got = 0
    while True:
        left = end - time.monotonic()
        if left <= 0:
            break
        if select.select([s], [], [], left)[0]:
            data = s.recv(9000)
            if len(data) > 12 and data[2] & 0x80 and want in data:
                got = 1
    answered.append(got)
print(json.dumps(answered))
"""


class LossyLink(dl.LabCase):
    def ask(self, count, gap=0.25):
        query = w.query([w.question(INSTANCE_NAME, w.TYPE_SRV, qu=True)])
        out = self.b.run([lab.PYTHON, "-c", ASKER, self.b.ipv4, query.hex(), str(count), str(gap),
                          w.encode_name(INSTANCE_NAME).hex()], check=True, timeout=count * gap + 30).stdout
        return json.loads(out.strip().splitlines()[-1])

    def test_engine_keeps_answering_while_a_third_of_the_datagrams_are_lost(self):
        ad = dl.Advertiser(self.a, TYPE, name=INSTANCE, port=4545)
        ad.wait_event("added", timeout=10)
        self.assertEqual(self.ask(5), [1] * 5, "answers before the loss")

        with self.net.drop(self.a, percent=LOSS_PERCENT):
            lossy = self.ask(60)
        # A question reaches A and its answer reaches B with a chance of about (2/3)^2 = 0.44:
        # about 27 of 60. Far fewer means A stopped answering; all of them, that nothing was lost.
        answered = sum(lossy)
        print(f"lossy link: {answered} of {len(lossy)} questions answered", file=sys.stderr)
        self.assertGreaterEqual(answered, 12, lossy)
        self.assertLess(answered, 55, f"the link lost nothing: {lossy}")
        self.assertGreater(sum(lossy[-20:]), 0, f"A stopped answering under the loss: {lossy}")

        self.assertEqual(self.ask(10), [1] * 10, "every question is answered once the loss is lifted")
        self.assertTrue(ad.proc.running(), ad.proc.errors())
        self.assertEqual(len(ad.events("added")), 1, "the advertisement stayed up")
        ad.stop_cleanly("SIGTERM")


if __name__ == "__main__":
    unittest.main(verbosity=2)
