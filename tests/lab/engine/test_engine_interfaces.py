"""The engine follows address and link changes on a lab host: sockets are
opened and closed, subscribers are told how far each change reaches, the cache
of a link that stays is kept through its address changes and that of a link
that comes back is emptied.  Host A runs the engine, host B sends records."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginelab as el  # noqa: E402
from enginelab import lab  # noqa: E402


class EngineInterfaces(unittest.TestCase):
    def setUp(self):
        lab.skip_unless_available()
        self.net = lab.Lab(2)
        self.a, self.b = self.net.hosts
        self.probe = el.Probe(self.a, trace_path=os.path.join(self.net.dir, "a.trace"))
        self.eth0 = self.a.iface.ifindex
        self.wait_sockets(lambda s: f"{self.eth0}:2" in s and f"{self.eth0}:10" in s)
        self.probe.ask(f"interest {self.eth0} keep.local 1", r"^OK interest$")

    def tearDown(self):
        try:
            self.probe.quit()
        finally:
            self.net.close()

    def sockets(self):
        return self.probe.ask("sockets", r"^SOCKETS.*$").group(0).split()[1:]

    def wait_sockets(self, ok, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            s = self.sockets()
            if ok(s):
                return s
            if time.monotonic() > deadline:
                raise lab.LabError(f"sockets never became as expected: {s}")
            time.sleep(0.2)

    def count(self):
        return int(el.fields(self.probe.ask(f"count {self.eth0}", r"^COUNT .*$").group(0))["records"])

    def learn(self):
        m = self.probe.mark()
        el.send(self.b, self.b.iface.ipv4, [el.response(el.a_record("keep.local", "198.18.0.2"))])
        self.probe.wait(r"^EVENT .* name=keep\.local\. ", after=m)
        self.assertEqual(self.count(), 1)

    def test_added_address_tells_subscribers_and_keeps_that_interfaces_cache(self):
        self.learn()
        m = self.probe.mark()
        self.a.add_address("198.18.0.50/24", "eth0")
        self.probe.wait(rf"^IFCHANGE added if={self.eth0} family=2 scope=address$", after=m)
        # A further address on a link that stays says nothing about the peers on it.
        self.assertEqual(self.count(), 1)
        # One socket per interface and family, however many addresses.
        self.assertEqual(sorted(self.sockets()), sorted([f"{self.eth0}:2", f"{self.eth0}:10"]))
        self.assertIn(f"OnInterfaceAddressAdded {self.eth0} 2", self.probe.trace())

        m = self.probe.mark()
        self.a.del_address("198.18.0.50/24", "eth0")
        self.probe.wait(rf"^IFCHANGE removed if={self.eth0} family=2 scope=address$", after=m)
        self.assertEqual(self.count(), 1)  # a removed address leaves the cache alone
        # The remaining address still receives.
        m = self.probe.mark()
        el.send(self.b, self.b.iface.ipv4, [el.response(el.a_record("keep.local", "198.18.0.2"))])
        self.probe.wait(r"^EVENT .* event=Refreshed name=keep\.local\. ", after=m)

    def test_link_down_closes_the_sockets_and_link_up_opens_them_again(self):
        self.learn()
        m = self.probe.mark()
        self.a.link_down("eth0")
        self.probe.wait(rf"^IFCHANGE removed if={self.eth0} family=2 scope=\w+$", after=m)
        self.probe.wait(rf"^IFCHANGE removed if={self.eth0} family=10 scope=\w+$", after=m)
        self.wait_sockets(lambda s: not any(x.startswith(f"{self.eth0}:") for x in s))

        m = self.probe.mark()
        self.a.link_up("eth0")
        self.probe.wait(rf"^IFCHANGE added if={self.eth0} family=\d+ scope=interface$", after=m)
        self.probe.wait(rf"^IFCHANGE added if={self.eth0} family=2 scope=\w+$", after=m)
        self.wait_sockets(lambda s: f"{self.eth0}:2" in s)
        # RFC 6762 section 10.3: the link came back, what was learnt on it is gone.
        self.assertEqual(self.count(), 0)
        # Traffic is received again on the reopened socket.
        self.learn()


if __name__ == "__main__":
    unittest.main(verbosity=2)
