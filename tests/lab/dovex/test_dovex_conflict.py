"""Two hosts claim one instance name at the same moment (RFC 6762 sections 8.2
and 9): exactly one keeps it, the other renames itself to "Name [2]", both
report `added` once, and neither announces the name it does not hold."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab  # noqa: E402

TYPE = "_dvxsame._tcp"
TYPE_NAME = TYPE + ".local"


class SimultaneousClaim(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def test_one_keeps_the_name_the_other_becomes_name_2(self):
        a, b = self.net.hosts
        cap = self.net.capture(bpf="udp port 5353")
        ads = [dl.Advertiser(h, TYPE, name="Same", port=8000 + h.index) for h in (a, b)]
        added = [ad.wait_event("added", timeout=15) for ad in ads]
        names = sorted(e["instance"] for e in added)
        self.assertEqual(names, ["Same", "Same [2]"])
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
