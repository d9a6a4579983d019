"""Keep-alive queries on the wire.

Host B gives host A's engine a record with a 60 s lifetime and never refreshes it;
A asks for it again at about 80, 85, 90 and 95 % of that lifetime, four times and
no more, with one question and no known answers.

Short lifetimes, under `dovex query` and `dovex browse` on A: a TXT record of 10 s
and a PTR record of 4 s get the same four questions (the receive loop wakes for
them, a few hundred milliseconds apart) and are removed at their end when nobody
answers; when B answers, the record stays for as long as it does.  Hostile
lifetimes (0, 1, 2, 2^31, 2^32 - 1) leave the engine running, answering and
listing its peers."""

import os
import struct
import sys
import time
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
sys.path.insert(0, os.path.join(_here, "..", "dovex"))
import enginelab as el  # noqa: E402
from enginelab import lab  # noqa: E402
import dovexlab as dl  # noqa: E402
import mdnswire as w  # noqa: E402

TTL = 60


def parse_query(payload):
    """(flags, qdcount, ancount, first question name, qtype, qclass) or None."""
    if len(payload) < 12:
        return None
    _, flags, qd, an, _, _ = struct.unpack("!HHHHHH", payload[:12])
    pos, labels = 12, []
    while pos < len(payload) and payload[pos] != 0:
        n = payload[pos]
        if n & 0xC0:
            return None
        labels.append(payload[pos + 1:pos + 1 + n].decode(errors="replace"))
        pos += 1 + n
    pos += 1
    if pos + 4 > len(payload):
        return None
    qtype, qclass = struct.unpack("!HH", payload[pos:pos + 4])
    return flags, qd, an, ".".join(labels), qtype, qclass


class EngineKeepAlive(unittest.TestCase):
    def test_cached_record_is_queried_four_times_between_80_and_95_percent_of_its_lifetime(self):
        lab.skip_unless_available()
        with lab.Lab(2) as net:
            a, b = net.hosts
            probe = el.Probe(a, trace_path=os.path.join(net.dir, "a.trace"))
            probe.ask("interest 0 ka.local 1", r"^OK interest$")
            cap = net.capture(0, bpf="udp port 5353 and ip")
            m = probe.mark()
            el.send(b, b.iface.ipv4, [el.response(el.a_record("ka.local", "198.18.0.2", ttl=TTL))])
            probe.wait(r"^EVENT .* event=Added name=ka\.local\. ", after=m)
            probe.wait(r"^EVENT .* event=Removed name=ka\.local\. ", after=m, timeout=TTL + 10)
            time.sleep(3)  # nothing more after the end of the lifetime
            packets = lab.mdns_packets(cap.stop())
            probe.quit()

        sent = [p for p in packets if p.src == b.iface.ipv4]
        self.assertEqual(len(sent), 1)
        t0 = sent[0].ts
        queries = []
        for p in packets:
            if p.src != a.iface.ipv4:
                continue
            q = parse_query(p.payload)
            self.assertIsNotNone(q, p.payload.hex())
            flags, qd, an, qname, qtype, qclass = q
            self.assertEqual(flags & 0x8000, 0)  # a query
            self.assertEqual((qd, an), (1, 0))   # one question, no known answers
            self.assertEqual((qname, qtype, qclass), ("ka.local", 1, 1))  # no unicast-response bit
            queries.append((p.ts - t0) / TTL * 100)
        self.assertEqual(len(queries), 4, [round(x, 1) for x in queries])
        for percent, point in zip(queries, (80, 85, 90, 95)):
            # Selected while the remaining share is within 3 points of 20, 15, 10, 5 %.
            self.assertGreater(percent, point - 3.5, queries)
            self.assertLess(percent, point + 3.5, queries)
        self.assertEqual(queries, sorted(queries))


# Answers every question for (argv[3], type argv[4]) with the response argv[5] (hex) at once,
# until argv[6] seconds have passed. Prints the count.
_RESPONDER = r"""
import sys
sys.path.insert(0, sys.argv[1])
import mdnspeer
import mdnswire as w
src, name, qtype, answer, seconds = sys.argv[2], sys.argv[3], int(sys.argv[4]), bytes.fromhex(sys.argv[5]), float(sys.argv[6])

def respond(m):
    return [answer] if any(q.type == qtype and w.norm(q.name) == w.norm(name) for q in m.questions) else []

print(mdnspeer.answer_queries(src, seconds, respond))
"""

TXT_NAME = "Peer._zelka._tcp.local"
BROWSE_TYPE = "_zelka._tcp"
PTR_NAME = BROWSE_TYPE + ".local"


def txt_response(ttl):
    return w.message(0, 0x8400, answers=[w.record(TXT_NAME, w.TYPE_TXT, ttl, w.txt_rdata([b"a=1"]), flush=True)])


def ptr_response(ttl, label="Peer"):
    return w.message(0, 0x8400, answers=[w.record(PTR_NAME, w.TYPE_PTR, ttl, w.ptr_rdata(f"{label}.{PTR_NAME}"))])


def questions(packets, src, name, qtype):
    """(time, message) of src's queries that ask for (name, qtype)."""
    return [(p.ts, m) for p, m in dl.parsed(packets, src=src, responses=False)
            if any(q.type == qtype and w.norm(q.name) == w.norm(name) for q in m.questions)]


def responses(packets, src, name, qtype):
    return [p.ts for p, m in dl.parsed(packets, src=src, responses=True) if w.find(m.answers, name, qtype)]


class ShortLifetimes(unittest.TestCase):
    def unanswered(self, ttl, start_client, name, qtype, response, before=0.5):
        """B sends the record once, `before` seconds after the client started; returns the
        percentages of the lifetime at which A asked for it and the client."""
        lab.skip_unless_available()
        with lab.Lab(2, machine_id=True) as net:
            a, b = net.hosts
            cap = net.capture(0, bpf="udp port 5353 and ip")
            client = start_client(a)
            time.sleep(before)
            dl.send(b, [response])
            event = "browse" if qtype == w.TYPE_PTR else "query"
            client.wait_of(event, "added", timeout=5)
            client.wait_of(event, "removed", timeout=ttl + 5)
            removed_seen = time.time()
            packets = cap.stop()
            client.stop_cleanly()
        t0 = responses(packets, b.ipv4, name, qtype)[0]
        asked = [(t - t0) / ttl * 100 for t, m in questions(packets, a.ipv4, name, qtype) if t0 < t < t0 + ttl]
        for t, m in questions(packets, a.ipv4, name, qtype):
            if t0 < t < t0 + ttl:
                self.assertEqual(len(m.answers), 0, "a keep-alive query carries no known answers")
        self.assertLess(removed_seen - t0, ttl + 1.5)
        return asked

    def assert_four_points(self, asked, ttl):
        self.assertEqual(len(asked), 4, [round(x, 1) for x in asked])
        for percent, point in zip(asked, (80, 85, 90, 95)):
            # The loop wakes at the point; the slack is the lab's latency under load.
            self.assertGreater(percent, point - 0.5, asked)
            self.assertLess(percent, point + 2.5, asked)

    def test_a_txt_of_10_s_under_a_query_is_asked_for_four_times_and_removed_at_its_end(self):
        asked = self.unanswered(10, lambda a: dl.Querier(a, TXT_NAME, "TXT"), TXT_NAME, w.TYPE_TXT, txt_response(10))
        self.assert_four_points(asked, 10)

    def test_a_ptr_of_4_s_under_a_browse_is_asked_for_four_times_and_removed_at_its_end(self):
        # The browse asks at its start and 1, 3, 7 and 15 s later; the record comes after the
        # 7 s question, so that its lifetime sees only keep-alive questions.
        asked = self.unanswered(4, lambda a: dl.Browser(a, BROWSE_TYPE), PTR_NAME, w.TYPE_PTR, ptr_response(4),
                                before=7.5)
        self.assert_four_points(asked, 4)

    def answered(self, ttl, start_client, name, qtype, response, seconds):
        """B answers every question for the record for `seconds`: the client never reports it
        removed. Returns A's questions after each answer, in seconds."""
        lab.skip_unless_available()
        with lab.Lab(2, machine_id=True) as net:
            a, b = net.hosts
            cap = net.capture(0, bpf="udp port 5353 and ip")
            responder = b.popen([lab.PYTHON, "-c", _RESPONDER, os.path.join(_here, "..", "dovex"), b.ipv4, name,
                                 str(qtype), response.hex(), str(seconds)])
            time.sleep(0.3)
            client = start_client(a)
            event = "browse" if qtype == w.TYPE_PTR else "query"
            client.wait_of(event, "added", timeout=5)
            time.sleep(seconds - 1.5)
            self.assertEqual(client.of(event, "removed"), [], "the record stays while its owner answers")
            packets = cap.stop()
            client.stop_cleanly()
            responder.wait(timeout=seconds + 5)
        answers = responses(packets, b.ipv4, name, qtype)
        gaps = [b2 - b1 for b1, b2 in zip(answers, answers[1:])]
        self.assertTrue(gaps and max(gaps) < ttl, gaps)
        after = []
        for t, _ in questions(packets, a.ipv4, name, qtype):
            last = [r for r in answers if r < t]
            if last:
                after.append(t - last[-1])
        return after

    def test_a_txt_of_10_s_answered_by_its_owner_stays(self):
        after = self.answered(10, lambda a: dl.Querier(a, TXT_NAME, "TXT"), TXT_NAME, w.TYPE_TXT, txt_response(10), 26)
        # One question per lifetime, at 80 % of it: the answer starts the next one.
        self.assertGreaterEqual(len(after), 2, after)
        for gap in after:
            self.assertGreater(gap, 8.0 - 0.05, after)
            self.assertLess(gap, 8.0 + 0.25, after)

    def test_a_ptr_of_4_s_answered_by_its_owner_stays(self):
        after = self.answered(4, lambda a: dl.Browser(a, BROWSE_TYPE), PTR_NAME, w.TYPE_PTR, ptr_response(4), 16)
        # Besides the browse's own questions (1, 3, 7 s after its start), a keep-alive question
        # at 80 % of each lifetime.
        keep_alive = [gap for gap in after if 3.2 - 0.05 < gap < 3.2 + 0.25]
        self.assertGreaterEqual(len(keep_alive), 2, after)


class HostileLifetimes(unittest.TestCase):
    def test_lifetimes_of_0_1_2_and_2_to_the_31_leave_the_engine_answering_and_listing(self):
        lab.skip_unless_available()
        with lab.Lab(2, machine_id=True) as net:
            a, b = net.hosts
            browse = dl.Browser(a, BROWSE_TYPE)
            advertiser = dl.Advertiser(a, "_zelad._tcp", name="Still Here", port=4242)
            advertiser.wait_event("added")
            hostile = []
            for ttl in (0, 1, 2, 2 ** 31, 2 ** 32 - 1):
                label = f"Ttl {ttl}"
                inst = f"{label}.{PTR_NAME}"
                hostile.append(w.message(0, 0x8400, answers=[
                    w.record(PTR_NAME, w.TYPE_PTR, ttl, w.ptr_rdata(inst)),
                    w.record(inst, w.TYPE_SRV, ttl, w.srv_rdata(1, "hostile.local"), flush=True),
                    w.record(inst, w.TYPE_TXT, ttl, w.txt_rdata([b"x=1"]), flush=True)]))
            # Each of them a few times over 3 s, as a peer repeating its announcements would.
            dl.send(b, hostile * 10, gap=0.06)
            browse.wait_of("browse", "added", instance="Ttl 2", timeout=5)
            browse.wait_of("browse", "added", instance=f"Ttl {2 ** 31}", timeout=5)
            cpu_before = _cpu_seconds(a, browse.pid)
            time.sleep(3)
            cpu_spent = _cpu_seconds(a, browse.pid) - cpu_before
            self.assertLess(cpu_spent, 1.0, "no busy loop on short lifetimes")
            self.assertTrue(browse.proc.running(), browse.proc.errors())
            # The longest lifetime is cut to the cache's cap and stays; the 2 s one is gone.
            self.assertEqual([e for e in browse.of("browse", "removed") if e["instance"] == f"Ttl {2 ** 31}"], [])
            self.assertTrue([e for e in browse.of("browse", "removed") if e["instance"] == "Ttl 2"])
            for never in ("Ttl 0", "Ttl 1"):
                self.assertEqual(browse.of("browse", "added", instance=never), [], never)
            # Still listing: a well-behaved peer is reported.
            dl.send(b, [ptr_response(4500, "Late Peer")])
            browse.wait_of("browse", "added", instance="Late Peer", timeout=5)
            # Still answering: B asks for the advertised SRV record and gets it.
            cap = net.capture(0, bpf="udp port 5353 and ip")
            dl.send(b, [w.query([w.question("Still Here._zelad._tcp.local", w.TYPE_SRV)])])
            dl.wait_until(lambda: [1 for _, m in dl.parsed(cap.packets(), src=a.ipv4, responses=True)
                                   if w.find(m.answers, "Still Here._zelad._tcp.local", w.TYPE_SRV)], 5,
                          "an answer to the SRV question")
            cap.stop()
            browse.stop_cleanly()
            advertiser.stop_cleanly()


def _cpu_seconds(host, pid):
    """User and system time of a process, in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


if __name__ == "__main__":
    unittest.main(verbosity=2)
