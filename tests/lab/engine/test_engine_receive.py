"""The engine's receive path between two lab hosts.  Host A runs the engine
(enginelab_probe); host B is a raw sender of our own (Python sockets inside
B).  A and B share network 0 (eth0) and network 1 (eth1)."""

import os
import random
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginelab as el  # noqa: E402
from enginelab import lab  # noqa: E402


class EngineReceive(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(2)
        cls.a, cls.b = cls.net.hosts
        cls.a1 = cls.net.connect(cls.a, 1)
        cls.b1 = cls.net.connect(cls.b, 1)
        # A datagram from an address outside every subnet of A must reach the engine
        # (and be dropped there), not be dropped by the kernel's reverse-path filter.
        cls.a.run("sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0 "
                  "net.ipv4.conf.eth0.rp_filter=0", check=True)
        cls.probe = el.Probe(cls.a, trace_path=os.path.join(cls.net.dir, "a.trace"))
        cls.eth0 = cls.a.iface.ifindex
        cls.eth1 = cls.a1.ifindex
        # Both interfaces have their sockets before anything is sent.
        deadline = time.monotonic() + 10
        while True:
            line = cls.probe.ask("sockets", r"^SOCKETS.*$").group(0)
            if f" {cls.eth0}:2" in line and f" {cls.eth1}:2" in line:
                break
            if time.monotonic() > deadline:
                raise lab.LabError("engine sockets never opened: " + line)
            time.sleep(0.2)

    @classmethod
    def tearDownClass(cls):
        try:
            cls.probe.quit()
        finally:
            cls.net.close()

    def interest(self, owner, ifindex=0, rrtype=1):
        self.probe.ask(f"interest {ifindex} {owner} {rrtype}", r"^OK interest$")

    def events(self, mark, owner):
        return [el.fields(l) for l in self.probe.after(mark, rf"^EVENT .* name={re.escape(owner)}\. ")]

    def wait_event(self, mark, owner, event, timeout=5.0):
        line = self.probe.wait(rf"^EVENT .* event={event} name={re.escape(owner)}\. .*$", after=mark,
                               timeout=timeout)
        return el.fields(line.group(0))

    def sentinel(self, owner):
        """A response that must arrive: everything B sent before it has been handled."""
        self.interest(owner)
        m = self.probe.mark()
        el.send(self.b, self.b.iface.ipv4, [el.response(el.a_record(owner, "198.18.0.77"))])
        self.wait_event(m, owner, "Added")

    def test_cache_reports_added_refreshed_flushed_and_removed_after_goodbye(self):
        self.interest("life.local")
        src = self.b.iface.ipv4
        m = self.probe.mark()
        el.send(self.b, src, [el.response(el.a_record("life.local", "198.18.0.2"))])
        added = self.wait_event(m, "life.local", "Added")
        self.assertEqual(added["if"], str(self.eth0))
        self.assertEqual(added["data"], "198.18.0.2")

        m = self.probe.mark()
        el.send(self.b, src, [el.response(el.a_record("life.local", "198.18.0.2"))])
        self.wait_event(m, "life.local", "Refreshed")

        # Another address is a record of its own; with the cache-flush bit it ends the records
        # of the name heard more than a second before it, one second later (RFC 6762 section
        # 10.2).
        time.sleep(1.2)
        m = self.probe.mark()
        el.send(self.b, src, [el.response(el.a_record("life.local", "198.18.0.9", flush=True))])
        second = self.wait_event(m, "life.local", "Added")
        self.assertEqual(second["data"], "198.18.0.9")
        flushed = el.fields(self.probe.wait(r"^EVENT .* event=Removed name=life\.local\. .* data=198\.18\.0\.2\b",
                                            after=m, timeout=4).group(0))
        self.assertGreaterEqual((int(flushed["t"]) - int(second["t"])) / 1000.0, 0.95)
        self.assertLessEqual((int(flushed["t"]) - int(second["t"])) / 1000.0, 1.5)

        m = self.probe.mark()
        el.send(self.b, src, [el.response(el.a_record("life.local", "198.18.0.9", ttl=0, flush=True))])
        goodbye = self.wait_event(m, "life.local", "Refreshed")
        self.assertEqual(goodbye["ttl"], "1")
        removed = self.wait_event(m, "life.local", "Removed", timeout=6)
        delay = (int(removed["t"]) - int(goodbye["t"])) / 1000.0
        # Expired one second after the goodbye; the receive loop wakes for the end of life.
        self.assertGreaterEqual(delay, 0.95)
        self.assertLessEqual(delay, 1.5)
        self.assertEqual([e["event"] for e in self.events(m, "life.local")], ["Refreshed", "Removed"])

    def test_interest_on_interface_zero_sees_every_interface_others_only_theirs(self):
        self.interest("every.local", 0)
        self.interest("only0.local", self.eth0)
        m = self.probe.mark()
        for src in (self.b.iface.ipv4, self.b1.ipv4):
            el.send(self.b, src, [el.response(el.a_record("every.local", "198.18.0.2")),
                                  el.response(el.a_record("only0.local", "198.18.0.2"))])
        self.probe.wait(rf"^EVENT .* if={self.eth1} event=Added name=every\.local\.", after=m)
        self.sentinel("s-every.local")
        self.assertEqual(sorted(e["if"] for e in self.events(m, "every.local")),
                         sorted([str(self.eth0), str(self.eth1)]))
        self.assertEqual([e["if"] for e in self.events(m, "only0.local")], [str(self.eth0)])

    def test_response_from_another_port_is_ignored(self):
        self.interest("port.local")
        m = self.probe.mark()
        el.send(self.b, self.b.iface.ipv4, [el.response(el.a_record("port.local", "198.18.0.2"))], sport=5354)
        self.sentinel("s-port.local")
        self.assertEqual(self.events(m, "port.local"), [])

    def test_datagram_from_outside_the_subnets_is_dropped_with_its_warning(self):
        self.interest("far.local")
        self.b.add_address("198.19.200.5/24", "eth0")
        try:
            m = self.probe.mark()
            payload = el.response(el.a_record("far.local", "198.18.0.2"))
            el.send(self.b, "198.19.200.5", [payload])
            self.sentinel("s-far.local")
        finally:
            self.b.del_address("198.19.200.5/24", "eth0")
        self.assertEqual(self.events(m, "far.local"), [])
        self.assertIn(f"[3] ignoring packet from distant address {len(payload)} bytes from 198.19.200.5 @",
                      self.probe.trace())

    def test_own_multicast_is_dropped_by_the_sent_history(self):
        cap = self.net.capture(0, bpf="udp port 5353")
        m = self.probe.mark()
        self.probe.ask("query own.local 1", r"^OK query$")
        # A peer's query with the same question does reach FindAnswers.
        el.send(self.b, self.b.iface.ipv4, [el.header(el.QUERY, qd=1) + el.question("own.local")])
        self.probe.wait(rf"^QUERY .* from={self.b.iface.ipv4} ", after=m)
        time.sleep(0.3)
        sent = [p for p in lab.mdns_packets(cap.stop()) if p.src == self.a.iface.ipv4]
        self.assertTrue(sent, "A's query never crossed the bridge")
        self.assertEqual(self.probe.after(m, rf"^QUERY .* from={self.a.iface.ipv4} "), [])
        self.assertEqual(self.probe.after(m, rf"^QUERY .* from={self.a1.ipv4} "), [])

    def test_truncated_query_is_merged_with_its_continuation_or_answered_alone(self):
        src = self.b.iface.ipv4
        tc = el.header(el.TC, qd=1, an=1) + el.question("tc.local") + el.a_record("k1.local", "198.18.0.2")
        cont = el.header(el.QUERY, an=2) + el.a_record("k2.local", "198.18.0.2") + el.a_record("k3.local", "198.18.0.3")
        m = self.probe.mark()
        el.send(self.b, src, [tc, 0.1, cont])
        merged = self.probe.wait(rf"^QUERY .* from={src} .*$", after=m).group(0)
        f = el.fields(merged)
        self.assertEqual(f["questions"], "1")
        self.assertEqual(f["answers"], "k1.local.,k2.local.,k3.local.")
        self.assertEqual(f["if"], str(self.eth0))

        # The continuation is lost: the first part is answered with its own known answers once
        # it has waited for more (RFC 6762 section 7.2), and the late part joins nothing.
        late_tc = el.header(el.TC, qd=1, an=1) + el.question("tc.local") + el.a_record("k4.local", "198.18.0.2")
        late = el.header(el.QUERY, an=1) + el.a_record("k5.local", "198.18.0.2")
        m = self.probe.mark()
        el.send(self.b, src, [late_tc, 1.0, late, 0.1, el.header(el.QUERY, qd=1) + el.question("after.local")])
        alone = el.fields(self.probe.wait(rf"^QUERY .* from={src} .*answers=k4\.local\.$", after=m).group(0))
        self.assertEqual(alone["questions"], "1")
        after = el.fields(self.probe.wait(rf"^QUERY .* from={src} .*answers=$", after=m).group(0))
        # Sent 1.1 s after the first part, the last query finds it answered 0.38 s after it came,
        # not when the late part arrived.
        self.assertGreater(int(after["t"]) - int(alone["t"]), 500, (alone, after))
        queries = self.probe.after(m, rf"^QUERY .* from={src} ")
        self.assertEqual(len(queries), 2, queries)
        self.assertNotIn("k5", "".join(queries))

    def test_malformed_and_oversized_datagrams_are_traced_dropped_and_leave_nothing_behind(self):
        src = self.b.iface.ipv4
        rng = random.Random(6762)
        bad = {
            "random": [bytes(rng.randrange(256) for _ in range(rng.randrange(1, 400))) for _ in range(50)],
            "short header": [b"\x00\x00\x84\x00\x00"],
            # a question whose name is a pointer to itself (offset 12)
            "compression loop": [el.header(el.QUERY, qd=1) + b"\xc0\x0c" + b"\x00\x01\x00\x01"],
            # 65535 answers announced, one present
            "oversized counts": [el.header(el.RESPONSE, an=0xFFFF) + el.a_record("big.local", "198.18.0.2")],
        }
        every = [d for group in bad.values() for d in group]
        # Warm up, then measure: repeated bad traffic must not grow the process.
        el.send(self.b, src, every * 4)
        self.sentinel("s-warm.local")
        before = el.fields(self.probe.ask("rss", r"^RSS .*$").group(0))
        for _ in range(10):
            el.send(self.b, src, every * 4)
        self.sentinel("s-bad.local")
        after = el.fields(self.probe.ask("rss", r"^RSS .*$").group(0))
        self.assertEqual(after["fds"], before["fds"])
        self.assertLess(int(after["kb"]) - int(before["kb"]), 2048, (before, after))

        # Each malformed datagram is traced, but a flood of them is summarised: a few lines a
        # second and a count of the rest, written once the second is over (the receive loop's
        # housekeeping runs at least every 2 s).
        time.sleep(2.5)
        trace = self.probe.trace()
        self.assertIn("[3] " + "/" * 62, trace)
        self.assertIn("[3] " + "\\" * 31, trace)
        written = trace.count("[3] parse error: ignoring packet (")
        counted = sum(int(n) for n in re.findall(
            r'\((\d+) more lines like "parse error: ignoring packet \(%s\)" in \d+ ms\)', trace))
        self.assertGreaterEqual(written + counted, 11 * len(every) - 50, (written, counted))
        self.assertLess(written, 11 * len(every) // 4, "a flood of parse errors was not summarised")

        # Longer than one Ethernet payload, fragmented: received whole (up to 9000 bytes).
        self.interest("x69.local")
        m = self.probe.mark()
        long = el.response(*[el.a_record(f"x{i}.local", "198.18.0.2") for i in range(70)])
        self.assertGreater(len(long), 1500)
        el.send(self.b, src, [long])
        self.wait_event(m, "x69.local", "Added")
        # Longer than the receive buffer (9000 bytes): lost, with its trace line.
        self.interest("y399.local")
        m = self.probe.mark()
        big = el.response(*[el.a_record(f"y{i}.local", "198.18.0.2") for i in range(400)])
        self.assertGreater(len(big), 9000)
        el.send(self.b, src, [big])
        self.sentinel("s-big.local")
        self.assertIn("[2] recvfrom failed (90)", self.probe.trace())
        self.assertEqual(self.events(m, "y399.local"), [])

    def test_zz_last_uninitialize_ends_the_waiting_thread_and_init_starts_afresh(self):
        time.sleep(0.5)  # the loop is waiting
        f = el.fields(self.probe.ask("uninit", r"^UNINIT .*$").group(0))
        self.assertLess(int(f["ms"]), 1000)
        self.assertEqual(f["receive"], "0")
        ready = el.fields(self.probe.ask("init", r"^READY .*$").group(0))
        self.assertEqual(ready["receive"], "1")
        self.assertEqual(ready["power"], "0")  # no system bus in the lab
        deadline = time.monotonic() + 10
        while f" {self.eth0}:2" not in self.probe.ask("sockets", r"^SOCKETS.*$").group(0):
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.2)
        self.sentinel("s-again.local")


if __name__ == "__main__":
    unittest.main(verbosity=2)
