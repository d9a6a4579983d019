"""`dovex advertise` against python3-zeroconf (Debian's package, a black box on
another lab host): zeroconf browses and resolves our instance (name, port, TXT
items, host address; keys longer than 9 characters, values with blanks) for a
plain type and by a subtype, sees a TXT update and never the old data again,
sees it removed within about two seconds of our stop, and a name that zeroconf already owns makes us
rename before we announce."""

import json
import os
import sys
import time
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_here), "lab", "dovex"))
sys.path.insert(0, _here)
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402
from peers import ZeroconfPeer  # noqa: E402

TYPE = "_dvxzc._tcp"
TYPE_NAME = TYPE + ".local."


class Zeroconf(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2, machine_id=True)
        cls.a, cls.b = cls.net.hosts

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def browse_and_resolve(self, dovex_type, browse_type, name, txt, expected_txt, check_removal=True,
                           command=None):
        peer = ZeroconfPeer(self.b, "browse", browse_type, TYPE_NAME)
        peer.wait("browsing")
        ad = dl.Advertiser(self.a, dovex_type, name=name, port=5150, txt=txt)
        if command:  # while probing: the first announcement carries its data
            ad.command(command)
            ad.wait_line("txt")
        ad.wait_event("added")
        full = f"{name}.{TYPE_NAME}"
        found = peer.wait("added", timeout=10)
        self.assertEqual(found["name"], full)
        self.assertEqual(found["port"], 5150)
        self.assertEqual(found["txt"], expected_txt)
        self.assertEqual(found["server"], f"{self.a.name}.local.")
        self.assertIn(self.a.ipv4, found["addresses"])
        rc, _, err, stopped = ad.stop()
        self.assertEqual(rc, 0, err)
        self.assertEqual(len(peer.events("added")), 1)
        try:
            if check_removal:
                removed = peer.wait("removed", timeout=5, name=full)
                self.assertLess(removed["t"] - stopped, 2.5, "zeroconf saw the removal late")
        finally:
            peer.stop()

    def test_plain_type_is_browsed_resolved_and_removed(self):
        self.browse_and_resolve(TYPE, TYPE_NAME, "Plain Instance", ["path=/x", "flag", "empty="],
                                {"path": "/x", "flag": None, "empty": ""})

    # RFC 6763 section 6.4: a key of more than 9 characters is allowed; a quoted value on
    # standard input keeps its blank.
    def test_txt_update_reaches_zeroconf_and_the_goodbye_removes_the_entry(self):
        peer = ZeroconfPeer(self.b, "browse", TYPE_NAME, TYPE_NAME)
        try:
            peer.wait("browsing")
            ad = dl.Advertiser(self.a, TYPE, name="Updating", port=5151, txt=["a=1"])
            ad.wait_event("added")
            full = f"Updating.{TYPE_NAME}"
            self.assertEqual(peer.wait("added", timeout=10, name=full)["txt"], {"a": "1"})
            ad.command("txt a=2")
            ad.wait_line("txt")
            updated = dl.wait_until(lambda: [e for e in peer.events("updated") if e["txt"] == {"a": "2"}], 5,
                                    "zeroconf seeing the new TXT data")
            self.assertEqual(updated[0]["name"], full)
            rc, _, err, _ = ad.stop()
            self.assertEqual(rc, 0, err)
            peer.wait("removed", timeout=5, name=full)
            self.assertFalse([e for e in peer.events("updated") if e["txt"] == {"a": "1"} and e["t"] > updated[0]["t"]],
                             "zeroconf went back to the old TXT data")
        finally:
            peer.stop()

    def test_long_key_and_quoted_value_from_standard_input(self):
        self.browse_and_resolve(TYPE, TYPE_NAME, "Long Keys", ["printer-type=laser"],
                                {"printer-type": "laser", "note": "hello world"}, check_removal=False,
                                command='txt printer-type=laser "note=hello world"')

    def test_subtype_browse_finds_the_instance(self):
        self.browse_and_resolve(TYPE + ",_sub1,_sub2", "_sub1._sub." + TYPE_NAME, "Sub Instance",
                                ["v=2"], {"v": "2"}, check_removal=False)

    # The goodbye withdraws the subtype PTRs too (RFC 6762 section 10.1), else the
    # instance stays in a subtype browser's cache for 4500 s.
    def test_subtype_browser_sees_the_removal(self):
        self.browse_and_resolve(TYPE + ",_sub1,_sub2", "_sub1._sub." + TYPE_NAME, "Sub Gone",
                                ["v=3"], {"v": "3"})

    def test_name_owned_by_zeroconf_makes_us_rename_before_announcing(self):
        owner = ZeroconfPeer(self.b, "publish", TYPE_NAME, "Taken", "6000")
        owner.wait("registered", timeout=15)
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(self.a, TYPE, name="Taken", port=6001)
        added = ad.wait_event("added")
        self.assertEqual(added["instance"], "Taken [2]")
        time.sleep(0.3)
        packets = cap.stop()
        self.assertTrue(dl.probes_for(packets, self.a.ipv4, "Taken." + TYPE_NAME), "never probed the name")
        self.assertEqual(dl.announcements(packets, self.a.ipv4, TYPE_NAME, "Taken." + TYPE_NAME), [],
                         "announced the name zeroconf owns")
        self.assertTrue(dl.announcements(packets, self.a.ipv4, TYPE_NAME, "Taken [2]." + TYPE_NAME))
        self.assertEqual([e["state"] for e in ad.events()], ["added"])
        rc, _, err, _ = ad.stop()
        self.assertEqual(rc, 0, err)
        owner.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
