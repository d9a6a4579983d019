"""What `dovex advertise` puts on the wire, and when (RFC 6762 sections 6, 7.1
and 8): probes, announcements, the `added` line, shared-answer delays, unicast
answers, the one-second rule and known-answer suppression.

Host A advertises; host B sends queries from its own sockets; a capture on the
bridge gives the timestamps.  Only IPv4 datagrams are looked at: the engine sends
each message once per family.  One scenario runs in setUpClass; each test
checks one property of it."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import w  # noqa: E402

TYPE = "_dvxtime._tcp"
TYPE_NAME = TYPE + ".local"
INSTANCE = "Timeline"
INSTANCE_NAME = f"{INSTANCE}.{TYPE_NAME}"
ENUM_NAME = "_services._dns-sd._udp.local"
PORT = 4242

# Timer tolerances: the capture stamps both ends on the bridge; the engine's
# scheduler may run a task a little early or late.
TOL = 0.040


class Timeline(dl.ScenarioCase):
    @classmethod
    def _scenario(cls):
        net, a, b = cls.net, cls.a, cls.b
        cap = net.capture(bpf="udp port 5353")
        cls.ad = ad = dl.Advertiser(a, TYPE, name=INSTANCE, port=PORT, txt=["v=1"])
        ad.wait_event("added", timeout=10)
        cls.added_seen = time.time()

        ptr_queries = []  # when B asked for the service PTR: answers to those are no announcements

        def our_announcements():
            return [(p, m) for p, m in dl.announcements(cap.packets(), a.ipv4, TYPE_NAME, INSTANCE_NAME)
                    if not any(0 <= p.ts - q <= 1.2 for q in ptr_queries)]

        def ask_service_ptr():
            ptr_queries.append(time.time())
            dl.send(b, [w.query([w.question(TYPE_NAME, w.TYPE_PTR)])])

        third = dl.wait_until(lambda: our_announcements()[2:3], 8, "third announcement")[0][0]
        t3 = third.ts

        def at(offset):
            delay = t3 + offset - time.time()
            if delay > 0:
                time.sleep(delay)

        ptr_known = lambda ttl: w.record(ENUM_NAME, w.TYPE_PTR, ttl, w.ptr_rdata(TYPE_NAME))  # noqa: E731
        # Known answer with the full TTL: nothing left to answer.
        at(0.15)
        dl.send(b, [w.query([w.question(ENUM_NAME, w.TYPE_PTR)], answers=[ptr_known(4500)], msg_id=0)])
        # Known answer below half the TTL: answered as usual, after the shared delay (past the
        # second after the third announcement, which carried the enumeration PTR too).
        at(1.05)
        dl.send(b, [w.query([w.question(ENUM_NAME, w.TYPE_PTR)], answers=[ptr_known(100)])])
        # The service PTR twice within a second: the second answer is held back.
        at(1.95)
        ask_service_ptr()
        at(2.25)
        ask_service_ptr()
        # Unicast response wanted (QU) from port 5353, and a legacy unicast query.
        at(2.55)
        dl.send(b, [w.query([w.question(INSTANCE_NAME, w.TYPE_SRV, qu=True)])])
        at(2.7)
        cls.legacy_port = dl.send(b, [w.query([w.question(INSTANCE_NAME, w.TYPE_TXT)], msg_id=0x5A17)],
                                  sport=0)
        # The fourth announcement, 4 s after the third; at once a query for what it carried.
        dl.wait_until(lambda: our_announcements()[3:4], 7, "fourth announcement")
        ask_service_ptr()
        time.sleep(1.3)
        ad.stop("SIGTERM")
        cls.packets = [p for p in cap.stop() if ":" not in p.src]
        cls.ours = dl.parsed(cls.packets, src=a.ipv4, responses=True)
        cls.queries = dl.parsed(cls.packets, src=b.ipv4, responses=False)
        cls.t3 = t3

    # -- helpers --------------------------------------------------------------

    def query_at(self, index):
        """B's queries in the order sent."""
        self.assertGreater(len(self.queries), index, "B's queries missing from the capture")
        return self.queries[index][0]

    def responses_between(self, t0, t1):
        return [(p, m) for p, m in self.ours if t0 < p.ts <= t1]

    def announcement_times(self):
        # Unsolicited ones: not within 1.2 s after one of B's queries for the service PTR.
        qts = [p.ts for p, m in self.queries
               if any(w.norm(q.name) == w.norm(TYPE_NAME) for q in m.questions)]
        out = []
        for p, _ in dl.announcements(self.packets, self.a.ipv4, TYPE_NAME, INSTANCE_NAME):
            if not any(0 <= p.ts - q <= 1.2 for q in qts):
                out.append(p.ts)
        return out

    # -- probing and announcing -----------------------------------------------

    def test_three_probes_250ms_apart_unicast_bit_on_first_only(self):
        probes = dl.probes_for(self.packets, self.a.ipv4, INSTANCE_NAME)
        self.assertEqual(len(probes), 3, "exactly three probes without a conflict")
        times = [p.ts for p, _ in probes]
        for i in (1, 2):
            self.assertAlmostEqual(times[i] - times[i - 1], 0.250, delta=TOL)
        qu = [m.questions[0].qu for _, m in probes]
        self.assertEqual(qu, [True, False, False])
        for _, m in probes:
            srv = w.find(m.authority, INSTANCE_NAME, w.TYPE_SRV)[0]
            self.assertEqual(srv.data[2], PORT)

    def test_first_announcement_750ms_after_first_probe(self):
        probes = dl.probes_for(self.packets, self.a.ipv4, INSTANCE_NAME)
        ann = self.announcement_times()
        self.assertAlmostEqual(ann[0] - probes[0][0].ts, 0.750, delta=TOL)

    def test_first_announcement_within_1750ms_of_the_process_start(self):
        # 750 ms when the sockets are open at the start; when the first advertisement of
        # the process has them opened, the address-added event restarts the claim after
        # 1 s (never later: the receive loop must not sleep through that task).
        ann = self.announcement_times()
        since_start = ann[0] - self.ad.started
        self.assertGreaterEqual(since_start, 0.750 - TOL)
        self.assertLessEqual(since_start, 1.750 + 0.150, "first announcement %.3f s after the start" % since_start)

    def test_added_reported_once_after_the_first_announcement(self):
        ann = self.announcement_times()
        self.assertGreaterEqual(self.added_seen, ann[0] - 0.002)
        self.assertEqual(len(self.ad.events("added")), 1)

    def test_announcements_1s_2s_4s_apart(self):
        ann = self.announcement_times()
        self.assertGreaterEqual(len(ann), 4, ann)
        gaps = [ann[i + 1] - ann[i] for i in range(3)]
        for gap, want in zip(gaps, (1.0, 2.0, 4.0)):
            self.assertAlmostEqual(gap, want, delta=TOL + 0.02 * want)

    def test_announcement_carries_every_record_of_the_instance(self):
        p, m = dl.announcements(self.packets, self.a.ipv4, TYPE_NAME, INSTANCE_NAME)[0]
        self.assertEqual(p.dst, w.MDNS_GROUP)
        srv = w.find(m.answers, INSTANCE_NAME, w.TYPE_SRV)[0]
        self.assertEqual((srv.data[2], srv.flush, srv.ttl), (PORT, True, 120))
        txt = w.find(m.answers, INSTANCE_NAME, w.TYPE_TXT)[0]
        self.assertEqual((txt.data, txt.flush, txt.ttl), ([b"v=1"], True, 4500))
        ptr = w.find(m.answers, TYPE_NAME, w.TYPE_PTR)[0]
        self.assertEqual((ptr.flush, ptr.ttl), (False, 4500))
        host_a = [rr for rr in m.additional if rr.type == w.TYPE_A]
        self.assertEqual([rr.data for rr in host_a], [self.a.ipv4])

    # -- answering ------------------------------------------------------------

    def test_known_answer_with_full_ttl_suppresses_the_answer(self):
        q = self.query_at(0)
        self.assertEqual(self.responses_between(q.ts, q.ts + 0.5), [])

    def test_known_answer_below_half_ttl_is_answered_after_shared_delay(self):
        q = self.query_at(1)
        got = [(p, m) for p, m in self.responses_between(q.ts, q.ts + 0.5)
               if w.find(m.answers, ENUM_NAME, w.TYPE_PTR)]
        self.assertEqual(len(got), 1)
        self.assertEqual(got[0][0].dst, w.MDNS_GROUP)
        delay = got[0][0].ts - q.ts
        self.assertGreaterEqual(delay, 0.020 - 0.005)
        self.assertLessEqual(delay, 0.120 + TOL)

    def test_shared_answer_leaves_20_to_120ms_after_the_query(self):
        q = self.query_at(2)
        got = [(p, m) for p, m in self.responses_between(q.ts, q.ts + 0.29)
               if w.find(m.answers, TYPE_NAME, w.TYPE_PTR)]
        self.assertEqual(len(got), 1)
        delay = got[0][0].ts - q.ts
        self.assertGreaterEqual(delay, 0.020 - 0.005)
        self.assertLessEqual(delay, 0.120 + TOL)

    def ptr_multicasts(self):
        return [p.ts for p, m in self.ours
                if p.dst == w.MDNS_GROUP and w.find(m.answers, TYPE_NAME, w.TYPE_PTR)]

    def test_record_multicast_within_the_last_second_is_held_back(self):
        q = self.query_at(3)
        before = [t for t in self.ptr_multicasts() if t <= q.ts]
        self.assertTrue(before, "the answer to the first query is missing")
        prev = before[-1]
        self.assertLess(q.ts - prev, 1.0, "the scenario asks again within the second")
        early = [t - prev for t in self.ptr_multicasts() if prev < t < prev + 0.995]
        self.assertEqual(early, [], "the PTR was repeated within one second of its last multicast")
        late = [t - prev for t in self.ptr_multicasts() if prev + 0.995 <= t <= q.ts + 1.3]
        self.assertEqual(len(late), 1, "the held-back answer follows once the second is over")
        # It waits for the last of its records to be free again, at most the shared delay
        # plus the second after the query.
        self.assertLessEqual(prev + late[0] - q.ts, 1.120 + TOL)

    def test_query_right_after_an_announcement_waits_for_the_second(self):
        # An announcement is a multicast of its records (RFC 6762 section 6): the query sent
        # at once after the fourth announcement is answered one second after it, not sooner.
        fourth = self.announcement_times()[3]
        q = [p for p, m in self.queries if p.ts > fourth
             and any(w.norm(x.name) == w.norm(TYPE_NAME) for x in m.questions)]
        self.assertTrue(q, "the query after the fourth announcement is missing")
        after = [t - fourth for t in self.ptr_multicasts() if fourth < t <= q[0].ts + 1.3]
        self.assertEqual(len(after), 1, after)
        self.assertGreaterEqual(after[0], 1.0 - 0.005)
        self.assertLessEqual(after[0], 1.0 + TOL)

    def test_unicast_response_question_is_answered_at_once_by_unicast(self):
        q = self.query_at(4)
        got = [(p, m) for p, m in self.responses_between(q.ts, q.ts + 0.5)
               if w.find(m.answers, INSTANCE_NAME, w.TYPE_SRV) and p.dst != w.MDNS_GROUP and p.dport == 5353]
        self.assertEqual(len(got), 1, [(p.ts - q.ts, p.dst, p.dport, m.answers) for p, m in got])
        p, m = got[0]
        self.assertEqual((p.dst, p.dport), (self.b.ipv4, 5353))
        self.assertLess(p.ts - q.ts, 0.015)

    def test_legacy_unicast_query_is_answered_at_once_with_id_question_and_short_ttls(self):
        q = self.query_at(5)
        got = [(p, m) for p, m in self.responses_between(q.ts, q.ts + 0.5) if p.dport == self.legacy_port]
        self.assertEqual(len(got), 1)
        p, m = got[0]
        self.assertEqual(p.dst, self.b.ipv4)
        self.assertLess(p.ts - q.ts, 0.015)
        self.assertEqual(m.id, 0x5A17)
        self.assertEqual([(w.norm(x.name), x.type) for x in m.questions], [(w.norm(INSTANCE_NAME), w.TYPE_TXT)])
        rrs = w.records(m)
        self.assertTrue(w.find(m.answers, INSTANCE_NAME, w.TYPE_TXT))
        self.assertTrue(all(rr.ttl <= 10 for rr in rrs), [(rr.name, rr.ttl) for rr in rrs])
        self.assertFalse(any(rr.flush for rr in rrs))


if __name__ == "__main__":
    unittest.main(verbosity=2)
