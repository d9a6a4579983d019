"""Known answers on the wire (RFC 6762 sections 7.1 and 7.2): a query that lists
our answer draws no datagram at all, and a truncated query whose known-answer
list is cut short is answered 400 to 500 ms later with what arrived.

Host A advertises; host B sends queries from its own socket on port 5353; a
capture on the bridge gives the timestamps.  The queries fall between the fourth
and the fifth announcement (8 s apart), so every datagram of A in the windows
looked at answers them.  Only IPv4 datagrams are looked at."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import w  # noqa: E402

TYPE = "_dvxka._tcp"
TYPE_NAME = TYPE + ".local"
INSTANCE = "Known"
INSTANCE_NAME = f"{INSTANCE}.{TYPE_NAME}"
OTHER_NAME = f"Other.{TYPE_NAME}"
TC = 0x0200

# The capture stamps both ends on the bridge; the engine's scheduler may run late.
TOL = 0.040


def our_ptr(ttl=4500):
    return w.record(TYPE_NAME, w.TYPE_PTR, ttl, w.ptr_rdata(INSTANCE_NAME))


def other_ptr():
    return w.record(TYPE_NAME, w.TYPE_PTR, 4500, w.ptr_rdata(OTHER_NAME))


def browse(known=(), flags=0):
    return w.message(0, flags, [w.question(TYPE_NAME, w.TYPE_PTR)], list(known))


class KnownAnswers(dl.ScenarioCase):
    @classmethod
    def _scenario(cls):
        net, a, b = cls.net, cls.a, cls.b
        cap = net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(a, TYPE, name=INSTANCE, port=4343)
        ad.wait_event("added", timeout=10)
        fourth = dl.wait_until(lambda: dl.announcements(cap.packets(), a.ipv4, TYPE_NAME, INSTANCE_NAME)[3:4],
                               12, "fourth announcement")[0][0]

        def at(offset):
            delay = fourth.ts + offset - time.time()
            if delay > 0:
                time.sleep(delay)

        # Our PTR known with its full TTL.
        at(1.2)
        dl.send(b, [browse([our_ptr()])])
        # Our PTR known with less than half its TTL: the full answer.
        at(2.2)
        dl.send(b, [browse([our_ptr(1000)])])
        # TC set (more known answers follow), and the continuation never comes.
        at(3.4)
        dl.send(b, [browse([other_ptr()], flags=TC)])
        # TC set, and the continuation lists our PTR.
        at(4.8)
        dl.send(b, [browse([other_ptr()], flags=TC), w.message(0, 0, [], [our_ptr()])], gap=0.03)
        at(6.3)
        ad.stop("SIGTERM")
        cls.packets = [p for p in cap.stop() if ":" not in p.src]
        cls.ours = dl.parsed(cls.packets, src=a.ipv4, responses=True)
        cls.queries = dl.parsed(cls.packets, src=b.ipv4, responses=False)
        cls.fifth_due = fourth.ts + 8.0

    def query_at(self, index):
        """B's queries in the order sent."""
        self.assertGreater(len(self.queries), index, "B's queries missing from the capture")
        return self.queries[index][0]

    def responses_between(self, t0, t1):
        self.assertLess(t1, self.fifth_due - 0.5, "the window reaches the next announcement")
        return [(p, m) for p, m in self.ours if t0 < p.ts <= t1]

    def test_browse_query_listing_our_ptr_draws_no_datagram(self):
        q = self.query_at(0)
        got = self.responses_between(q.ts, q.ts + 0.9)
        self.assertEqual(got, [], [(p.ts - q.ts, w.records(m)) for p, m in got])

    def test_ptr_known_with_less_than_half_its_ttl_gets_the_full_answer(self):
        q = self.query_at(1)
        got = self.responses_between(q.ts, q.ts + 0.5)
        self.assertEqual(len(got), 1, [(p.ts - q.ts, w.records(m)) for p, m in got])
        p, m = got[0]
        self.assertTrue(w.find(m.answers, TYPE_NAME, w.TYPE_PTR))
        self.assertTrue(w.find(m.answers, INSTANCE_NAME, w.TYPE_SRV))
        self.assertTrue(w.find(m.answers, INSTANCE_NAME, w.TYPE_TXT))
        self.assertLessEqual(p.ts - q.ts, 0.120 + TOL)

    def test_truncated_query_without_continuation_is_answered_400_to_500ms_later(self):
        q = self.query_at(2)
        got = self.responses_between(q.ts, q.ts + 1.0)
        self.assertEqual(len(got), 1, [(p.ts - q.ts, w.records(m)) for p, m in got])
        p, m = got[0]
        ptrs = [rr for rr in w.find(m.answers, TYPE_NAME, w.TYPE_PTR) if w.norm(rr.data) == w.norm(INSTANCE_NAME)]
        self.assertTrue(ptrs, m.answers)
        self.assertEqual(p.dst, w.MDNS_GROUP)
        delay = p.ts - q.ts
        self.assertGreaterEqual(delay, 0.400 - 0.005)
        self.assertLessEqual(delay, 0.500 + TOL)

    def test_continuation_that_lists_our_ptr_silences_the_truncated_query(self):
        q = self.query_at(3)
        self.assertTrue(self.queries[3][1].flags & TC)
        cont = self.query_at(4)
        self.assertEqual(self.queries[4][1].questions, [])
        self.assertLess(cont.ts - q.ts, 0.2)
        got = self.responses_between(q.ts, q.ts + 1.2)
        self.assertEqual(got, [], [(p.ts - q.ts, w.records(m)) for p, m in got])


if __name__ == "__main__":
    unittest.main(verbosity=2)
