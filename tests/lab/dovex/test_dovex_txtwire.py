"""TXT data and the host name on the wire, with `dovex advertise` on host A and
raw queriers on host B:

- TXT updates that arrive while B's question for the TXT record waits for its
  shared answer: once an update's own TXT datagram is out (before
  TmdnsUpdateTextRecord returns), no datagram with older data follows, not even
  the answer scheduled before the update (the repeat of each update is shown in
  test_dovex_update.py);
- TXT data of the largest accepted size reach a querier whole (one byte more is
  refused by the tool);
- an ANY question for A's host name, and another host's probe for it, are
  answered with A's address (RFC 6762 sections 6 and 9);
- a response that gives A's host name another address makes the tool warn,
  once per address."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxtxt._tcp"
TYPE_NAME = TYPE + ".local"

def txt_records(packets, src, instance):
    """(time, data, the datagram's only record?) of every TXT record of the instance sent by src."""
    out = []
    for p, m in dl.parsed(packets, src=src, responses=True):
        alone = len(m.answers) == 1 and not m.additional
        for rr in w.find(w.records(m), instance, w.TYPE_TXT):
            out.append((p.ts, tuple(rr.data), alone))
    return out


class TxtOnTheWire(dl.LabCase):
    HOSTS = 2

    def assert_never_goes_back(self, sent, last):
        """sent: (time, value of a=) in wire order; no value is older than one before it,
        and the last is the last update's."""
        newest = 0
        for ts, value in sent:
            self.assertGreaterEqual(value, newest, f"TXT a={value} at {ts:.3f} after a={newest} was on the wire")
            newest = value
        self.assertEqual(newest, last)

    def test_no_old_txt_data_after_an_update_while_queries_keep_coming(self):
        # Each round: B asks for the TXT record once the record may be multicast again (more
        # than a second after the last update's repeat); its shared answer waits 20 to 120 ms,
        # and the update arrives meanwhile.
        instance = "Stale." + TYPE_NAME
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(self.a, TYPE, name="Stale", port=7100, txt=["a=0"])
        ad.wait_event("added")
        ask = w.query([w.question(instance, w.TYPE_TXT)])
        updates = 6
        time.sleep(3.5)  # past the announcements at 1 and 3 s
        for n in range(1, updates + 1):
            dl.send(self.b, [ask])
            ad.command(f"txt a={n}")
            ad.wait_line("txt", count=n)
            time.sleep(2.3)
        ad.stop()
        sent = txt_records(cap.stop(), self.a.ipv4, instance)
        values = [(ts, int(data[0].split(b"=")[1]), alone) for ts, data, alone in sent]
        # The update's own datagram leaves before TmdnsUpdateTextRecord returns; anything
        # later with older data was sent after the return.
        self.assert_never_goes_back([(ts, value) for ts, value, _ in values], updates)
        answers = [v for v in values if not v[2]]
        self.assertGreaterEqual(len(answers), updates // 2, f"B's questions were answered: {values}")

    def test_txt_asked_every_100ms_across_updates_never_goes_back_and_every_question_is_answered(self):
        # B asks for the TXT record ten times a second, so most answers are the held-back
        # (deferred) responses of the one-second rule; A updates the data every 2 s meanwhile.
        instance = "Busy." + TYPE_NAME
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(self.a, TYPE, name="Busy", port=7104, txt=["a=0"])
        ad.wait_event("added")
        time.sleep(3.5)  # past the announcements at 1 and 3 s
        ask = w.query([w.question(instance, w.TYPE_TXT)])
        sender = threading.Thread(target=dl.send, args=(self.b, [ask] * 80), kwargs={"gap": 0.1})
        sender.start()
        updates = 3
        for n in range(1, updates + 1):
            time.sleep(2.0)
            ad.command(f"txt a={n}")
            ad.wait_line("txt", count=n)
        sender.join()
        time.sleep(1.3)
        ad.stop()
        packets = cap.stop()
        sent = [(ts, int(data[0].split(b"=")[1])) for ts, data, _ in txt_records(packets, self.a.ipv4, instance)]
        self.assert_never_goes_back(sent, updates)
        queries = [p.ts for p, _ in dl.parsed(packets, src=self.b.ipv4, responses=False)]
        self.assertEqual(len(queries), 80)
        # Each question is answered within its second plus the shared delay (and machine load).
        for q in queries:
            self.assertTrue(any(q < ts <= q + 1.25 for ts, _ in sent), f"question at {q:.3f} unanswered: {sent}")

    def test_txt_data_of_the_largest_accepted_size_arrive_whole(self):
        # What fits beside the header into a 1400-byte datagram with a 63-byte instance label:
        # header 12, owner name 1 + 63 + the type's labels + root, type/class/TTL/length 10.
        limit = 1400 - 12 - 10 - (1 + 63 + len(w.encode_name(TYPE_NAME)))
        items, size = [], 0
        while size < limit:
            n = min(200, limit - size - 1)
            items.append("k%d=" % len(items) + "v" * (n - len("k%d=" % len(items))))
            size += 1 + n
        cp = self.a.run([dl.dovex(), "advertise", "--type", TYPE, "--port", "9",
                         *[arg for item in items + ["x"] for arg in ("--txt", item)]], timeout=20)
        self.assertEqual(cp.returncode, 2, cp.stderr)
        self.assertIn(f"at most {limit} bytes", cp.stderr)

        instance = "Big." + TYPE_NAME
        ad = dl.Advertiser(self.a, TYPE, name="Big", port=7101, txt=items)
        ad.wait_event("added")
        cap = self.net.capture(bpf="udp port 5353")
        dl.send(self.b, [w.query([w.question(instance, w.TYPE_TXT, qu=True)])])
        got = dl.wait_until(lambda: txt_records(cap.packets(), self.a.ipv4, instance), 5, "the TXT answer")
        cap.stop()
        ad.stop()
        self.assertEqual([item.encode() for item in items], list(got[0][1]))

    def test_any_question_and_probe_for_our_host_name_are_answered_with_our_address(self):
        ad = dl.Advertiser(self.a, TYPE, name="Host", port=7102)
        ad.wait_event("added")
        # Past the announcements at 1 and 3 s, which carry the address records too: the
        # multicast answer is not held back by the one-second rule.
        time.sleep(4.2)
        host_name = self.a.name + ".local"
        spoofed = w.record(host_name, w.TYPE_A, 120, bytes([198, 18, 0, 99]))
        cases = [
            ("ANY, QM", w.query([w.question(host_name, w.TYPE_ANY)]), w.MDNS_GROUP),
            ("ANY, QU", w.query([w.question(host_name, w.TYPE_ANY, qu=True)]), self.b.ipv4),
            ("a probe for our name", w.query([w.question(host_name, w.TYPE_ANY, qu=True)], authority=[spoofed]),
             self.b.ipv4),
            # A later probe (QM) comes within a second of the multicast answer of the first case:
            # probe defence is exempt from the one-second rule (RFC 6762 section 6).
            ("a QM probe right after a multicast of our address",
             w.query([w.question(host_name, w.TYPE_ANY)], authority=[spoofed]), w.MDNS_GROUP),
        ]
        for what, datagram, destination in cases:
            with self.subTest(what):
                cap = self.net.capture(bpf="udp port 5353")
                dl.send(self.b, [datagram])

                def answered():
                    for p, m in dl.parsed(cap.packets(), src=self.a.ipv4, responses=True):
                        if w.find(m.answers, host_name, w.TYPE_A):
                            return p, m
                    return None
                p, m = dl.wait_until(answered, 5, f"an answer to {what}")
                cap.stop()
                self.assertEqual(p.dst, destination)
                if what.startswith("a QM probe"):
                    asked = [q.ts for q, _ in dl.parsed(cap.packets(), src=self.b.ipv4, responses=False)]
                    self.assertTrue(asked)
                    self.assertLess(asked[0] - multicast_at, 1.0, "the probe came within the second")
                    # At once, allowing for load; the one-second rule would hold it for most of a second.
                    self.assertLess(p.ts - asked[0], 0.3, "the probe defence waited")
                    self.assertLess(p.ts, multicast_at + 1.0, "the probe defence waited for the second")
                self.assertEqual([rr.data for rr in w.find(m.answers, host_name, w.TYPE_A)], [self.a.ipv4])
                if destination == w.MDNS_GROUP:
                    multicast_at = p.ts
                self.assertTrue(w.find(m.answers, host_name, w.TYPE_AAAA), "the IPv6 address is answered too")
        ad.stop()

    def test_another_host_claiming_our_host_name_is_warned_about_once_per_address(self):
        ad = dl.Advertiser(self.a, TYPE, name="Claimed", port=7103)
        ad.wait_event("added")
        host_name = self.a.name + ".local"
        claims = [w.message(flags=0x8400, answers=[w.record(host_name, w.TYPE_A, 120, bytes([198, 18, 0, last]),
                                                            flush=True)])
                  for last in (99, 99, 98, 99)]
        dl.send(self.b, claims, gap=0.05)
        dl.wait_until(lambda: ad.proc.errors().count("198.18.0.98"), 5, "the warning")
        time.sleep(0.3)
        ad.stop()
        warnings = [line for line in ad.proc.errors().splitlines() if "warning" in line]
        self.assertEqual(warnings, [
            f"dovex advertise: warning: host name claimed by another host: {host_name}. has address {a} there"
            for a in ("198.18.0.99", "198.18.0.98")])


if __name__ == "__main__":
    unittest.main(verbosity=2)
