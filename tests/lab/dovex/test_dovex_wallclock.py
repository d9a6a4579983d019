"""Protocol time does not follow the wall clock: `dovex advertise` runs with its wall
clock stepped one hour back or forward (libfaketime, monotonic and boot time left alone)
300 ms after its start, between its probes. Probing and the announcement series keep their
schedule (RFC 6762 sections 8.1 and 8.3: 250 ms steps, then one second, then two) and it
answers every legacy unicast PTR query of another host."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_dvxclk._tcp"
TYPE_NAME = TYPE + ".local"
INSTANCE = "Clock." + TYPE_NAME
LIBFAKETIME = "/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1"


class WallClockStep(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        if not os.path.exists(LIBFAKETIME):
            print(f"SKIP: {LIBFAKETIME} missing (Debian package libfaketime)")
            sys.exit(77)
        cls.net = lab.Lab(2, machine_id=True)
        cls.a, cls.b = cls.net.hosts

    @classmethod
    def tearDownClass(cls):
        cls.net.close()

    def run_with_step(self, step: str):
        offset = os.path.join(self.net.dir, "faketime-offset")
        with open(offset, "w") as f:
            f.write("+0\n")
        env = {"LD_PRELOAD": LIBFAKETIME, "FAKETIME_TIMESTAMP_FILE": offset,
               "FAKETIME_NO_CACHE": "1", "FAKETIME_DONT_FAKE_MONOTONIC": "1"}
        cap = self.net.capture(bpf="udp port 5353")
        ad = dl.Advertiser(self.a, TYPE, name="Clock", port=7003, env=env)
        started = time.monotonic()
        time.sleep(0.3)
        with open(offset, "w") as f:
            f.write(step + "\n")
        # Traffic right after the step wakes the receive loop before the third probe is due: a
        # deadline read off the stepped wall clock would run it then.
        dl.send(self.b, [w.query([w.question("_other._tcp.local", w.TYPE_PTR)])])
        ports = []
        for at in (1.3, 2.8, 4.3):  # between the announcements
            time.sleep(max(0.0, started + at - time.monotonic()))
            ports.append(dl.send(self.b, [w.query([w.question(TYPE_NAME, w.TYPE_PTR)], msg_id=0x7700 + len(ports))],
                                 sport=0, dst=self.a.ipv4))
        time.sleep(max(0.0, started + 6.0 - time.monotonic()))
        packets = cap.stop()
        ad.stop()
        multicast = [p for p in packets if p.dst == w.MDNS_GROUP]
        probed = [p.ts for p, _ in dl.probes_for(multicast, self.a.ipv4, INSTANCE)]
        announced = [p.ts for p, _ in dl.announcements(multicast, self.a.ipv4, TYPE_NAME, INSTANCE)]
        answered = {p.dport for p, m in dl.parsed(packets, src=self.a.ipv4, dst=self.b.ipv4, responses=True)
                    if w.find(m.answers, TYPE_NAME, w.TYPE_PTR)}
        return probed, announced, ports, answered

    def test_announcements_and_answers_keep_their_timing(self):
        for step in ("-1h", "+1h"):
            with self.subTest(step=step):
                probed, announced, ports, answered = self.run_with_step(step)
                self.assertEqual(len(probed), 3, f"probes: {probed}")
                self.assertEqual(len(announced), 3, f"announcements within 6 s: {announced}")
                # Probes 250 ms apart, the first announcement 250 ms after the last probe
                # (RFC 6762 sections 8.1 and 8.3): a step forward must not fire a step early.
                self.assertAlmostEqual(announced[0] - probed[0], 0.75, delta=0.15, msg=f"probes {probed}")
                gaps = [b - a for a, b in zip(announced, announced[1:])]
                # One second, then two; the tolerance absorbs scheduling on a loaded machine.
                self.assertAlmostEqual(gaps[0], 1.0, delta=0.25, msg=f"gaps {gaps}")
                self.assertAlmostEqual(gaps[1], 2.0, delta=0.25, msg=f"gaps {gaps}")
                self.assertEqual(sorted(answered), sorted(ports), "a legacy unicast query went unanswered")


if __name__ == "__main__":
    unittest.main()
