"""TXT updates and goodbyes of `dovex advertise` on a host with two interfaces
(RFC 6762 sections 8.4 and 10.1): a "txt" command while announced sends the
new TXT record on every interface, and again one second later; one while
probing sends nothing and the first announcement carries the new data; "stop",
SIGTERM, SIGINT and SIGHUP each put the PTR goodbye (TTL 0) on every interface
before the process exits 0."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxupd._tcp"
TYPE_NAME = TYPE + ".local"


def txt_only(packets, src, instance):
    """Responses from src whose only answer is the instance's TXT record."""
    out = []
    for p, m in dl.parsed(packets, src=src, responses=True):
        if len(m.answers) == 1 and m.answers[0].type == w.TYPE_TXT \
                and w.norm(m.answers[0].name) == w.norm(instance):
            out.append((p, m))
    return out


class Update(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(1, machine_id=True)
        cls.a = cls.net.hosts[0]
        cls.a1 = cls.net.connect(cls.a, 1)
        cls.addresses = {0: cls.a.ipv4, 1: cls.a1.ipv4}

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def captures(self):
        return {net: self.net.capture(net=net, bpf="udp port 5353") for net in (0, 1)}

    def test_txt_while_probing_sends_nothing_while_announced_the_record_twice_per_interface(self):
        instance = "Upd." + TYPE_NAME
        caps = self.captures()
        ad = dl.Advertiser(self.a, TYPE, name="Upd", port=7001, txt=["v=1"])
        ad.command("txt v=early")  # the first probe is still to come
        ad.wait_line("txt")
        ad.wait_event("added")
        time.sleep(0.3)
        ad.command("txt v=2 extra")
        ack = ad.wait_line("txt", count=2)
        self.assertEqual(ack["txt"], ["v=2", "extra"])
        time.sleep(1.5)
        ad.stop()
        for net, cap in caps.items():
            with self.subTest(net=net):
                packets = cap.stop()
                src = self.addresses[net]
                first = dl.announcements(packets, src, TYPE_NAME, instance)[0]
                updates = txt_only(packets, src, instance)
                self.assertTrue(all(p.ts > first[0].ts for p, _ in updates),
                                "a TXT update went out while probing")
                txt = w.find(first[1].answers, instance, w.TYPE_TXT)[0]
                self.assertEqual(txt.data, [b"v=early"])
                self.assertEqual(len(updates), 2, [m.answers for _, m in updates])
                self.assertGreaterEqual(updates[1][0].ts - updates[0][0].ts, 0.95)
                for p, m in updates:
                    rr = m.answers[0]
                    self.assertEqual((p.dst, rr.data, rr.ttl, rr.flush),
                                     (w.MDNS_GROUP, [b"v=2", b"extra"], 4500, True))

    def test_stop_sigterm_sigint_send_the_goodbye_before_exit(self):
        for how in ("stop", "SIGTERM", "SIGINT", "SIGHUP"):
            with self.subTest(how=how):
                name = "Bye-" + how
                instance = f"{name}.{TYPE_NAME}"
                caps = self.captures()
                ad = dl.Advertiser(self.a, TYPE, name=name, port=7002)
                ad.wait_event("added")
                rc, out, err, exited = ad.stop(how)
                self.assertEqual(rc, 0, err)
                states = [e["state"] for e in ad.events()]
                self.assertEqual(states, ["added", "removed"])
                self.assertEqual(ad.events("removed")[0]["instance"], name)
                for net, cap in caps.items():
                    packets = cap.stop()
                    byes = [(p, m) for p, m in dl.parsed(packets, src=self.addresses[net], responses=True)
                            if any(rr.ttl == 0 for rr in m.answers)]
                    self.assertEqual(len(byes), 1, f"goodbyes on network {net}")
                    p, m = byes[0]
                    self.assertLessEqual(p.ts, exited)
                    self.assertEqual([(w.norm(rr.name), rr.type, rr.ttl, w.norm(rr.data)) for rr in m.answers],
                                     [(w.norm(TYPE_NAME), w.TYPE_PTR, 0, w.norm(instance))])


if __name__ == "__main__":
    unittest.main(verbosity=2)
