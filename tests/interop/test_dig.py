"""Legacy unicast queries from dig (dnsutils, a black box on another lab host) to
`dovex advertise` (RFC 6762 sections 6.7 and 18.1): the answer goes to dig's
port and carries dig's query id and question, TTLs of at most 10 seconds and no
cache-flush bit.

`dig -p 5353 @224.0.0.251` sends to the group; the answer comes from the
responder's own address, which dig 9.18 does not accept on its connected socket,
so for the group the answer is checked on the wire.  `dig -p 5353 @<address>`
gets the same answer by unicast, and there dig's own reading is checked too."""

import os
import re
import sys
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_here), "lab", "dovex"))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxdig._tcp"
NAME = "Dig Me"
INSTANCE = f"{NAME}.{TYPE}.local"
INSTANCE_DIG = "Dig\\032Me." + TYPE + ".local"  # dig's presentation of the blank

# (dig name, dig type, wire question type, owner and type an answer must hold)
CASES = [
    (INSTANCE_DIG, "SRV", w.TYPE_SRV, INSTANCE, w.TYPE_SRV),
    (INSTANCE_DIG, "TXT", w.TYPE_TXT, INSTANCE, w.TYPE_TXT),
    (TYPE + ".local", "PTR", w.TYPE_PTR, TYPE + ".local", w.TYPE_PTR),
    ("host0.local", "A", w.TYPE_A, "host0.local", w.TYPE_A),
    # ANY for the host name gets the address records (RFC 6762 section 6); dig asks ANY over
    # TCP unless told +notcp.
    ("host0.local", "ANY", w.TYPE_ANY, "host0.local", w.TYPE_A),
]


class Dig(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)
        cls.a, cls.b = cls.net.hosts
        cls.ad = dl.Advertiser(cls.a, TYPE, name=NAME, port=4343, txt=["d=1"])
        cls.ad.wait_event("added")

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def check_legacy_answer(self, m, query, owner, rtype):
        self.assertEqual(m.id, query.id)
        self.assertEqual([(w.norm(q.name), q.type, q.qclass) for q in m.questions],
                         [(w.norm(q.name), q.type, q.qclass) for q in query.questions])
        self.assertTrue(w.find(m.answers, owner, rtype), m.answers)
        for rr in w.records(m):
            self.assertLessEqual(rr.ttl, 10, rr)
            self.assertFalse(rr.flush, rr)

    def test_query_to_the_group(self):
        for dig_name, dig_type, qtype, owner, rtype in CASES:
            with self.subTest(type=dig_type):
                cap = self.net.capture(bpf="udp")
                self.b.run(["dig", "-p", "5353", "@224.0.0.251", dig_name, dig_type, "+tries=1", "+timeout=1",
                            "+notcp"], timeout=10)
                packets = cap.stop()
                queries = [(p, m) for p, m in dl.parsed(packets, src=self.b.ipv4, responses=False)
                           if p.dst == w.MDNS_GROUP]
                self.assertEqual(len(queries), 1)
                qp, query = queries[0]
                self.assertNotEqual(qp.sport, 5353)
                answers = [(p, m) for p, m in dl.parsed(packets, src=self.a.ipv4, responses=True)
                           if (p.dst, p.dport) == (self.b.ipv4, qp.sport)]
                self.assertEqual(len(answers), 1, "one unicast answer to dig's port")
                p, m = answers[0]
                self.assertLess(p.ts - qp.ts, 0.015, "legacy unicast answers are not delayed")
                self.check_legacy_answer(m, query, owner, rtype)

    def test_query_to_the_address_as_dig_reads_it(self):
        for dig_name, dig_type, qtype, owner, rtype in CASES:
            with self.subTest(type=dig_type):
                cp = self.b.run(["dig", "-p", "5353", "@" + self.a.ipv4, dig_name, dig_type, "+tries=1", "+notcp",
                                 "+timeout=2"], timeout=10)
                self.assertEqual(cp.returncode, 0, cp.stdout + cp.stderr)
                out = cp.stdout
                self.assertIn("status: NOERROR", out)
                self.assertRegex(out, r"flags: qr aa;")
                question = re.search(r";; QUESTION SECTION:\n;(\S+)\s+IN\s+(\S+)", out)
                self.assertEqual((question.group(1).lower(), question.group(2)),
                                 ((dig_name + ".").lower(), dig_type))
                answer = out.split(";; ANSWER SECTION:\n", 1)[1].split("\n\n", 1)[0].splitlines()
                rows = [line.split() for line in answer]
                answer_type = "A" if dig_type == "ANY" else dig_type
                self.assertTrue(any(r[3] == answer_type for r in rows), answer)
                for r in rows:
                    self.assertLessEqual(int(r[1]), 10, r)
                    self.assertEqual(r[2], "IN", r)  # a set cache-flush bit shows as CLASS32769
        self.assertTrue(self.ad.proc.running())


if __name__ == "__main__":
    unittest.main(verbosity=2)
