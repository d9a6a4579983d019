"""A crowded or hostile LAN: a lab host multicasts thousands of fake instances of the
library's service type at 500 a second (tests/lab/api/fakeflood.py), then falls silent.
Host L runs `dovex devices --watch` (its tables read through a pipe as they come), host P
is a real peer present before the flood, host J a real peer that starts 5 s after it.

- 5000 fake instances (PTR, SRV, TXT with the library's keys, A) from one address: J is
  listed within 5 s of its start, and P in every table L printed from the flood on.
- The same from 50 addresses of the subnet: J is listed within 10 s.
- 3000 fake instances that never resolve (their PTR alone) from 50 addresses: the discovery
  tables keep at most 1024 of them per interface; `dovex devices` warns once that the
  bound was reached, J is listed within 5 s and P stays.

Each case builds its own lab; run one with `test_api_crowded.py Crowded.test_NAME`."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402

RATE = 500
JOIN_AFTER = 5.0  # seconds between the end of the flood and J's start


class Crowded(unittest.TestCase):
    def flood_and_join(self, fakes: int, sources: int, records: str, join_limit: float) -> str:
        """Runs one case; returns L's standard error."""
        lab.skip_unless_available()
        guid_l, guid_p, guid_j = dl.guid(1), dl.guid(2), dl.guid(3)
        with lab.Lab(4) as net:
            host_l, host_p, host_f, host_j = net.hosts
            observer = dl.StreamedDevices(host_l, guid_l, "Observer", watched=[guid_p, guid_j])
            present = dl.Devices(host_p, guid_p, "Present", watch=False, seconds=600)
            listed_p = observer.wait_listed(guid_p, 20)
            self.assertIsNotNone(listed_p, "the peer present before the flood was never listed")

            addresses = dl.add_sources(host_f, sources)
            flooder = dl.flood(host_f, addresses, fakes, RATE, records)
            rc, out, err = flooder.wait(timeout=fakes / RATE + 30)
            self.assertEqual(rc, 0, err)
            self.assertIn(f'"sent": {fakes}', out)
            time.sleep(JOIN_AFTER)

            joined = time.monotonic()
            joiner = dl.Devices(host_j, guid_j, "Joiner", watch=False, seconds=600)
            listed_j = observer.wait_listed(guid_j, join_limit, since=joined)
            until = time.monotonic()
            tables = observer.tables()
            self.assertTrue(observer.proc.running(), observer.proc.errors())
            self.assertIsNotNone(listed_j, f"the peer that joined after the flood was not listed within "
                                           f"{join_limit:g} s; the last table had {tables[-1][1]} devices")
            self.assertLessEqual(listed_j - joined, join_limit)
            self.assertEqual(observer.absent_in(guid_p, listed_p, until), [],
                             "the peer present before the flood was missing from tables during it")
            rc, errors = observer.stop()
            self.assertEqual(rc, 0, errors)
            present.command("stop")
            joiner.command("stop")
            present.proc.wait(30)
            joiner.proc.wait(30)
        return errors

    def cache_warnings(self, errors: str) -> list[str]:
        return re.findall(r"^dovex devices: warning: the library reached a bound: Qcache: .*$", errors, re.M)

    def test_5000_fakes_from_one_address(self):
        errors = self.flood_and_join(5000, 1, "full", 5.0)
        # The flooder reaches its share of the cache: said once, not at every record turned away.
        warnings = self.cache_warnings(errors)
        self.assertEqual(len(warnings), 1, errors)
        self.assertIn("its fair share", warnings[0])

    def test_5000_fakes_from_50_addresses(self):
        errors = self.flood_and_join(5000, 50, "full", 10.0)
        # 20000 records from 50 senders fill the cache: said once.
        full = [w for w in self.cache_warnings(errors) if "is full" in w]
        self.assertEqual(len(full), 1, errors)

    def test_3000_unresolvable_fakes_reach_the_discovery_bound_once(self):
        errors = self.flood_and_join(3000, 50, "ptr", 5.0)
        warnings = re.findall(r"^dovex devices: warning: the library reached a bound: discovery: .*$", errors, re.M)
        self.assertEqual(len(warnings), 1, errors)
        self.assertIn("1024 instances without TXT data on interface", warnings[0])


if __name__ == "__main__":
    unittest.main(verbosity=2)
