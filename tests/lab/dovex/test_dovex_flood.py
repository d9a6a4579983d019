"""A garbage flood that fills one interface's receive buffer must not starve the
other interface or the scheduler: host A runs `dovex advertise` on two networks;
host B floods network 0 with 100000 datagrams/s of garbage and asks on network 1.
Every query on network 1 is answered within its window (RFC 6762 section 6: a
shared answer waits 20 to 120 ms, or until one second after the PTR's last
multicast), and the announcements keep their times on
both networks (1 and 3 s after the first, RFC 6762 section 8.3)."""

import json
import os
import random
import struct
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxflood._tcp"
TYPE_NAME = TYPE + ".local"
INSTANCE_NAME = f"Flood.{TYPE_NAME}"
FLOOD_RATE = 100000
FLOOD_SECONDS = 7.0
# Seconds after the first announcement: each more than a second after the announcements
# (0, 1, 3 s) and the previous answer, so that the one-second rule (RFC 6762 section 6) holds
# none of the answers back.
QUERY_TIMES = [2.1, 4.2, 5.3, 6.4]
# The window of a shared answer, and what the capture's time stamps and a loaded machine add.
WINDOW = 0.120
SLACK = 0.010
# A held-back answer leaves once the second is over, plus the scheduler's tolerance.
HOLD_SLACK = 0.016
ANNOUNCEMENT_SLACK = 0.1


def garbage(count):
    rng = random.Random(6762)
    return [bytes(rng.randrange(256) for _ in range(rng.randrange(12, 400))) for _ in range(count)]


class FloodOnOneInterface(unittest.TestCase):
    def test_other_interface_is_answered_in_time_and_announcements_keep_their_times(self):
        lab.skip_unless_available()
        with lab.Lab(2, machine_id=True) as net:
            a, b = net.hosts
            a1 = net.connect(a, 1)
            b1 = net.connect(b, 1)
            path = os.path.join(net.dir, "garbage.bin")
            with open(path, "wb") as f:
                for d in garbage(64):
                    f.write(struct.pack("!H", len(d)) + d)

            caps = {n: net.capture(net=n, bpf=f"udp port 5353 and src host {a.interface(n).ipv4}") for n in (0, 1)}
            cap_queries = net.capture(net=1, bpf="udp port 5353")
            ad = dl.Advertiser(a, TYPE, name="Flood", port=9300)
            ad.wait_event("added", timeout=10)
            first = {n: dl.wait_until(lambda n=n: dl.announcements(caps[n].packets(), a.interface(n).ipv4, TYPE_NAME,
                                                                    INSTANCE_NAME), 5, f"first announcement on {n}")[0][0].ts
                     for n in (0, 1)}

            flood = b.popen([lab.binary("receive_flood_sender"), b.ipv4, w.MDNS_GROUP, str(w.MDNS_PORT),
                             str(FLOOD_RATE), str(FLOOD_SECONDS), path])
            for i, at in enumerate(QUERY_TIMES):
                time.sleep(max(0.0, first[1] + at - time.time()))
                dl.send(b, [w.query([w.question(TYPE_NAME, w.TYPE_PTR)], msg_id=0x4000 + i)], src=b1.ipv4)
            flood.wait(timeout=FLOOD_SECONDS + 20)
            sent = json.loads(flood.output().strip().splitlines()[-1])
            time.sleep(0.3)
            packets = {n: caps[n].stop() for n in (0, 1)}
            queries = [p for p, _ in dl.parsed(cap_queries.stop(), src=b1.ipv4, responses=False)]
            self.assertTrue(ad.proc.running(), ad.proc.errors())
            self.assertGreater(sent["sent"], 0.9 * FLOOD_RATE * FLOOD_SECONDS, sent)

            self.assertEqual(len(queries), len(QUERY_TIMES))
            answers = [p for p, m in dl.parsed(packets[1], src=a1.ipv4, responses=True)
                       if w.find(m.answers, TYPE_NAME, w.TYPE_PTR)]
            for q in queries:
                after = [p.ts - q.ts for p in answers if p.ts > q.ts]
                self.assertTrue(after, f"query at {q.ts - first[1]:.3f} s not answered")
                # A PTR multicast within the last second (an announcement counts) holds the
                # answer back until that second is over (RFC 6762 section 6).
                prev = max([p.ts for p in answers if p.ts <= q.ts], default=0.0)
                window = max(WINDOW, prev + 1.0 + HOLD_SLACK - q.ts)
                self.assertLessEqual(min(after), window + SLACK, f"query at {q.ts - first[1]:.3f} s")

            # The announcements 1 and 3 s after the first fall inside the flood.
            for n in (0, 1):
                times = [p.ts - first[n] for p, _ in dl.announcements(packets[n], a.interface(n).ipv4, TYPE_NAME,
                                                                      INSTANCE_NAME)]
                for due in (1.0, 3.0):
                    self.assertTrue(any(abs(t - due) < ANNOUNCEMENT_SLACK for t in times),
                                    f"network {n}: no announcement {due:g} s after the first: {times}")
            ad.stop()


if __name__ == "__main__":
    unittest.main(verbosity=2)
