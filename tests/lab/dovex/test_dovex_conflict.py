"""Two hosts claim one instance name at the same moment (RFC 6762 sections 8.2
and 9): exactly one keeps it, the other renames itself to "Name [2]", both
report `added` once, and neither announces the name it does not hold."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxsame._tcp"
TYPE_NAME = TYPE + ".local"


class TwoHosts(unittest.TestCase):
    """A fresh two-host lab for each test class."""

    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()


class SimultaneousClaim(TwoHosts):
    def test_one_keeps_the_name_the_other_becomes_name_2(self):
        a, b = self.net.hosts
        cap = self.net.capture(bpf="udp port 5353")
        ads = [dl.Advertiser(h, TYPE, name="Same", port=8000 + h.index) for h in (a, b)]
        added = [ad.wait_event("added", timeout=15) for ad in ads]
        names = sorted(e["instance"] for e in added)
        self.assertEqual(names, ["Same", "Same [2]"])
        # The renamed one says what it asked for; the other carries no "requested".
        self.assertEqual(sorted((e["instance"], e.get("requested")) for e in added),
                         [("Same", None), ("Same [2]", "Same")])
        # Announcements go on for a while; a late rename would show up as removed/added.
        time.sleep(2.5)
        for ad in ads:
            self.assertEqual([e["state"] for e in ad.events()], ["added"], ad.proc.output())
        packets = cap.stop()
        for ad, ev in zip(ads, added):
            other = "Same [2]" if ev["instance"] == "Same" else "Same"
            with self.subTest(host=ad.host.name):
                own = dl.announcements(packets, ad.host.ipv4, TYPE_NAME, f"{ev['instance']}.{TYPE_NAME}")
                self.assertTrue(own, "no announcement of its own name")
                wrong = dl.announcements(packets, ad.host.ipv4, TYPE_NAME, f"{other}.{TYPE_NAME}")
                self.assertEqual(wrong, [], f"announced {other!r}, which the other host holds")
        for ad in ads:
            rc, out, err, _ = ad.stop()
            self.assertEqual(rc, 0, err)


class LostTieBreak(TwoHosts):
    """A peer probes for our name while we probe, with a greater SRV record: we lose the
    tie-break and probe again no sooner than about one second later (RFC 6762 section 8.2);
    the peer never announces, so the name stays ours."""

    def test_next_probe_series_waits_at_least_1_1_s(self):
        a, b = self.net.hosts
        instance = "Tie." + TYPE_NAME
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(a, TYPE, name="Tie", port=8000)
        dl.wait_until(lambda: dl.probes_for(cap.packets(), a.ipv4, instance), 5, "our first probe")
        # Port 65000 makes the peer's SRV rdata the greater one: it wins.
        rival = w.query([w.question(instance, w.TYPE_ANY, qu=True)],
                        authority=[w.record(instance, w.TYPE_SRV, 120, w.srv_rdata(65000, "rival.local"))])
        dl.send(b, [rival])
        added = ad.wait_event("added", timeout=10)
        self.assertEqual(added["instance"], "Tie")
        packets = cap.stop()
        rival_ts = [p.ts for p, m in dl.parsed(packets, src=b.ipv4, responses=False)][0]
        ours = [p.ts for p, _ in dl.probes_for(packets, a.ipv4, instance)]
        before = [t for t in ours if t <= rival_ts]
        after = [t for t in ours if t > rival_ts]
        self.assertTrue(before and after, (ours, rival_ts))
        self.assertGreaterEqual(after[0] - rival_ts, 1.1 - 0.03,
                                "probed again %.3f s after losing the tie-break" % (after[0] - rival_ts))
        rc, _, err, _ = ad.stop()
        self.assertEqual(rc, 0, err)


if __name__ == "__main__":
    unittest.main(verbosity=2)
