"""A host with two IPv4 addresses, seen by `dovex query --rrtype A` on another host.

Host B announces both addresses of one name in one response, cache-flush set, and
again as announcements repeat (RFC 6762 section 8.3): A reports both and removes
neither.  Then B announces one of them only: A removes the other one second later
(RFC 6762 section 10.2), and keeps the one announced."""

import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402

NAME = "twoaddr.local"
FIRST, SECOND = "198.18.0.50", "198.18.0.51"


def a_rdata(address):
    return bytes(int(x) for x in address.split("."))


def announcement(*addresses):
    return w.message(0, 0x8400, answers=[w.record(NAME, w.TYPE_A, 120, a_rdata(x), flush=True) for x in addresses])


class TwoAddresses(dl.LabCase):
    def test_both_addresses_are_kept_and_the_one_no_longer_announced_goes_a_second_later(self):
        query = dl.Querier(self.a, NAME, "A")
        time.sleep(0.5)
        start = time.monotonic()
        dl.send(self.b, [announcement(FIRST, SECOND)])
        query.wait_of("query", "added", count=2, timeout=5)
        self.assertEqual(sorted(e["address"] for e in query.of("query", "added")), [FIRST, SECOND])

        # Announced again 1 s and 3 s after the first, then 5 s of nothing new.
        for at in (1.0, 3.0):
            time.sleep(max(0.0, start + at - time.monotonic()))
            dl.send(self.b, [announcement(FIRST, SECOND)])
        time.sleep(max(0.0, start + 5.0 - time.monotonic()))
        self.assertEqual(query.of("query", "removed"), [], "a host with two addresses must not flap")
        self.assertEqual(len(query.of("query", "added")), 2)

        # Only the second address from now on.
        dl.send(self.b, [announcement(SECOND)])
        sent = time.monotonic()
        removed = query.wait_of("query", "removed", timeout=5)
        seen = time.monotonic()
        self.assertEqual(removed["address"], FIRST)
        # One second after the announcement, with the lab's latency (the sender's start
        # counts before `sent`, the output's polling after `seen`).
        self.assertGreater(seen - sent, 0.8)
        self.assertLess(seen - sent, 1.8)
        time.sleep(1.0)
        self.assertEqual([e["address"] for e in query.of("query", "removed")], [FIRST])
        self.assertEqual(len(query.of("query", "added")), 2)
        query.stop_cleanly()


if __name__ == "__main__":
    unittest.main(verbosity=2)
