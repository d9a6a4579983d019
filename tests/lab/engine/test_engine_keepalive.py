"""Keep-alive queries on the wire: host B gives host A's engine a record with a
60 s lifetime and never refreshes it; A asks for it again at about 80, 85, 90
and 95 % of that lifetime, four times and no more, with one question and no
known answers.  (A lifetime of 60 s keeps the 2 s idle pass of the receive loop
well inside each selection window.)"""

import os
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import enginelab as el  # noqa: E402
from enginelab import lab  # noqa: E402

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


if __name__ == "__main__":
    unittest.main(verbosity=2)
