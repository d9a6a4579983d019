"""`dovex advertise` under hostile load on the wire (RFC 6762 sections 6, 8.1 and 9):
a querier repeating a question ten times a second gets at most one multicast per
second; a flood of 20000 such queries a second leaves another host's questions
answered; a peer that contests every probe cannot force renames faster than the
limit, and the tool reports each name it gains and loses; records of types we do
not own under our name change nothing.

Each scenario has its own lab; host A advertises, the others attack or ask.  Only
IPv4 datagrams are looked at."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

# Capture stamps on the bridge and the engine's scheduler: small timing slack.
TOL = 0.040

# Sends one datagram (hex, argv[3]) to the mDNS group from port 5353 at a paced rate for
# some seconds, in bursts every 5 ms; prints the number sent.
_FLOOD = r"""
import socket, sys, time
src, rate, seconds, payload = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 4 << 20)
s.bind((src, 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
start, sent, total = time.monotonic(), 0, int(rate * seconds)
while sent < total:
    due = min(total, int((time.monotonic() - start) * rate) + 1)
    while sent < due:
        try:
            s.sendto(payload, ("224.0.0.251", 5353))
        except BlockingIOError:
            break
        sent += 1
    time.sleep(0.005)
print(sent)
"""

# A peer that contests every probe for a name of the type (argv[2]): it answers each at once
# with its own SRV and TXT for the probed name, cache-flush set (RFC 6762 section 9), until
# it has run argv[3] seconds. Prints the number of probes answered.
_CONTESTER = r"""
import sys
sys.path.insert(0, sys.argv[4])
import mdnspeer
import mdnswire as w
src, suffix, seconds = sys.argv[1], sys.argv[2].lower(), float(sys.argv[3])

def contest(m):
    return [w.message(0, 0x8400, answers=[
                w.record(q.name, w.TYPE_SRV, 120, w.srv_rdata(1, "contester.local"), flush=True),
                w.record(q.name, w.TYPE_TXT, 4500, w.txt_rdata([b"mine=1"]), flush=True)])
            for q in m.questions
            if q.type == w.TYPE_ANY and w.norm(q.name).endswith(suffix) and w.find(m.authority, q.name, w.TYPE_SRV)]

print(mdnspeer.answer_queries(src, seconds, contest))
"""


def ptr_multicasts(packets, src, type_name):
    """Times of src's multicast responses that carry the service PTR in the answers."""
    return [p.ts for p, m in dl.parsed(packets, src=src, responses=True)
            if p.dst == w.MDNS_GROUP and w.find(m.answers, type_name, w.TYPE_PTR)]


def first_announcement(cap, src, type_name, instance):
    return dl.wait_until(lambda: dl.announcements(cap.packets(), src, type_name, instance), 10,
                         "first announcement")[0][0].ts


class Lab(unittest.TestCase):
    HOSTS = 2

    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(cls.HOSTS, machine_id=True)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def advertise(self, label, port, capture_filter="udp port 5353"):
        """A advertises `label` of the class's TYPE, with a capture of the link from the start.
        Returns (capture, advertiser, instance name, time of the first announcement)."""
        a = self.net.hosts[0]
        type_name = self.TYPE + ".local"
        instance = f"{label}.{type_name}"
        cap = self.net.capture(bpf=capture_filter)
        ad = dl.Advertiser(a, self.TYPE, name=label, port=port)
        return cap, ad, instance, first_announcement(cap, a.ipv4, type_name, instance)


class RepeatedQueries(Lab):
    TYPE = "_dvxrep._tcp"

    def test_ten_queries_a_second_get_one_multicast_a_second(self):
        a, b = self.net.hosts
        type_name = self.TYPE + ".local"
        cap, ad, _, first = self.advertise("Rep", 7200)
        # 100 plain QM queries for the service type, 10 a second (the 4th announcement,
        # 7 s after the first, falls inside).
        time.sleep(max(0.0, first + 2.5 - time.time()))
        start = time.time()
        dl.send(b, [w.query([w.question(type_name, w.TYPE_PTR)])] * 100, gap=0.1)
        end = time.time()
        time.sleep(1.3)
        ad.stop()
        packets = [p for p in cap.stop() if ":" not in p.src]
        queries = [p.ts for p, _ in dl.parsed(packets, src=b.ipv4, responses=False)]
        self.assertEqual(len(queries), 100)
        times = [t for t in ptr_multicasts(packets, a.ipv4, type_name) if start <= t <= end + 1.3]
        # Announcements keep their own schedule (1, 2, 4, ... s apart); an answer comes at least
        # one second after whatever multicast the PTR last, announcements included.
        is_announcement = lambda t: any(abs(t - (first + 2 ** k - 1)) < 0.1 for k in range(8))  # noqa: E731
        answers = [t for t in times if not is_announcement(t)]
        gaps = [round(t1 - t0, 3) for t0, t1 in zip(times, times[1:]) if not is_announcement(t1)]
        self.assertTrue(all(g >= 1.0 - 0.005 for g in gaps), f"PTR multicast again within a second: {gaps}")
        span = end + 1.3 - start
        self.assertLessEqual(len(answers), int(span) + 1, answers)
        # And still answered: no query waits more than its second (plus the shared delay).
        for q in queries:
            self.assertTrue(any(q < t <= q + 1.12 + TOL for t in times), f"query at {q - start:.3f} s unanswered")


class Flood(Lab):
    HOSTS = 3
    TYPE = "_dvxflood._tcp"
    RATE = 20000
    SECONDS = 8

    def test_another_hosts_questions_are_answered_during_a_20000_per_second_flood(self):
        a, b, c = self.net.hosts
        type_name = self.TYPE + ".local"
        cap, ad, instance, first = self.advertise(
            "Flood", 7300, f"udp port 5353 and (src host {a.ipv4} or src host {c.ipv4})")
        time.sleep(max(0.0, first + 3.2 - time.time()))  # past the announcements at 1 s and 3 s
        flood_query = w.query([w.question(type_name, w.TYPE_PTR)])
        flood = b.popen([lab.PYTHON, "-c", _FLOOD, b.ipv4, str(self.RATE), str(self.SECONDS), flood_query.hex()])
        time.sleep(1.0)
        start = time.time()
        # C asks for the instance's SRV with a unicast reply (QU, RFC 6762 section 5.4) once a
        # second: a question the flood's answers do not settle for it.
        asked = 0
        for _ in range(self.SECONDS - 2):
            dl.send(c, [w.query([w.question(instance, w.TYPE_SRV, qu=True)])])
            asked += 1
            time.sleep(1.0)
        end = time.time()
        rc, out, _ = flood.wait(timeout=self.SECONDS + 20)
        self.assertEqual(rc, 0)
        sent = int(out.split()[-1])
        self.assertGreater(sent, self.RATE * self.SECONDS * 0.9, "the flood was not sent at its rate")
        time.sleep(1.0)
        self.assertTrue(ad.proc.running(), ad.proc.errors())
        ad.stop()
        packets = [p for p in cap.stop() if ":" not in p.src]
        questions = [p.ts for p, _ in dl.parsed(packets, src=c.ipv4, responses=False)]
        self.assertEqual(len(questions), asked)
        ours = dl.parsed(packets, src=a.ipv4, responses=True)
        unicast = [p.ts for p, m in ours if p.dst == c.ipv4 and w.find(m.answers, instance, w.TYPE_SRV)]
        late = [round(q - start, 3) for q in questions if not any(q < t <= q + 1.0 for t in unicast)]
        self.assertEqual(late, [], "questions of C not answered within a second")
        multicast = [p.ts for p, m in ours if p.dst == w.MDNS_GROUP and start <= p.ts <= end]
        # One record set on one interface: about one multicast a second, as the rule allows.
        self.assertLessEqual(len(multicast), int(end - start) + 2, f"{len(multicast)} multicasts in {end - start:.1f} s")


class ConflictStorm(Lab):
    TYPE = "_dvxstorm._tcp"
    SECONDS = 20

    def test_a_peer_contesting_every_probe_cannot_force_renames_faster_than_the_limit(self):
        a, b = self.net.hosts
        type_name = self.TYPE + ".local"
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(a, self.TYPE, name="Storm", port=7400)
        ad.wait_event("added", timeout=10)
        contester = b.popen([lab.PYTHON, "-c", _CONTESTER, b.ipv4, "." + type_name, str(self.SECONDS),
                             os.path.dirname(os.path.abspath(__file__))])
        time.sleep(0.5)
        # The storm begins with one unsolicited conflicting record for the announced name.
        name = "Storm." + type_name
        dl.send(b, [w.message(0, 0x8400, answers=[
            w.record(name, w.TYPE_SRV, 120, w.srv_rdata(1, "contester.local"), flush=True)])])
        storm_start = time.time()
        rc, out, _ = contester.wait(timeout=self.SECONDS + 10)
        self.assertEqual(rc, 0)
        storm_end = time.time()
        # Once the storm is over the current name is claimed and announced.
        ad.wait_event("added", count=2, timeout=15)
        time.sleep(0.2)
        packets = [p for p in cap.stop() if ":" not in p.src]

        probes = [(p.ts, w.norm(m.questions[0].name)) for p, m in dl.parsed(packets, src=a.ipv4, responses=False)
                  if m.questions and m.questions[0].type == w.TYPE_ANY and m.authority]
        renames = []  # when each new name was first probed
        for ts, probed in probes:
            if storm_start <= ts <= storm_end and probed != w.norm(name) and probed not in [n for _, n in renames]:
                renames.append((ts, probed))
        self.assertGreaterEqual(len(renames), 16, "the storm did not reach the limit")
        limited = [round(t1 - t0, 3) for (t0, _), (t1, _) in zip(renames[14:], renames[15:])]
        self.assertTrue(all(g >= 5.0 - 0.1 for g in limited),
                        f"renames after the fifteenth less than 5 s apart: {limited}")
        # 15 at once, then one per 5 s probe wait at most (RFC 6762 section 8.1).
        self.assertLessEqual(len(renames), 15 + int((storm_end - storm_start) / 5.0) + 1, renames)

        # The tool's lines: the name held, the name lost, the name claimed after the storm.
        rc, _, err, _ = ad.stop()
        self.assertEqual(rc, 0, err)
        claimed = [w.norm(rr.data) for p, m in dl.parsed(packets, src=a.ipv4, responses=True) if p.ts > storm_end
                   for rr in w.find(m.answers, type_name, w.TYPE_PTR) if rr.ttl > 0]
        self.assertTrue(claimed, "nothing announced after the storm")
        events = [(e["state"], w.norm(e["instance"] + "." + type_name)) for e in ad.events()]
        self.assertEqual(events, [("added", w.norm(name)), ("removed", w.norm(name)),
                                  ("added", claimed[0]), ("removed", claimed[0])])
        self.assertEqual(claimed[0], renames[-1][1] if probes[-1][1] == renames[-1][1] else probes[-1][1])


class OtherTypes(Lab):
    TYPE = "_dvxtypes._tcp"

    def test_records_of_types_we_do_not_own_under_our_name_change_nothing(self):
        a, b = self.net.hosts
        cap, ad, name, first = self.advertise("Typed", 7500)
        time.sleep(max(0.0, first + 1.2 - time.time()))
        records = [
            w.record(name, w.TYPE_A, 120, bytes([198, 18, 0, 99]), flush=True),
            w.record(name, 13, 120, b"\x03cpu\x02os", flush=True),  # HINFO
            # A goodbye of an SRV with other data.
            w.record(name, w.TYPE_SRV, 0, w.srv_rdata(9, "other.local"), flush=True),
        ]
        sent_at = time.time()
        for _ in range(3):
            dl.send(b, [w.message(0, 0x8400, answers=[r]) for r in records])
            time.sleep(0.3)
        time.sleep(2.0)
        packets = cap.stop()
        ad.stop()
        probes = [p.ts for p, _ in dl.probes_for(packets, a.ipv4, name) if p.ts > sent_at]
        self.assertEqual(probes, [], "probed again for records of other types")
        self.assertEqual([e["instance"] for e in ad.events("added")], ["Typed"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
