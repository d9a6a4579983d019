"""Crowded-LAN benchmark, in the lab (nothing here opens an mDNS socket in the machine's
own network namespace).

Host L runs the library as a host application would, `dovex devices` without --watch
(so the tool prints nothing while it runs and its process's CPU time is the library's).
Host W runs `dovex devices --watch --json` as well: it is a real peer present before the
flood, and its tables (read through a pipe as they come) tell when the library lists a
peer. Host F multicasts 5000 fake instances of the service type at 500 a second, each
with PTR, SRV, TXT carrying the library's keys (a GUID and a hardware address of its
own) and an A record (tests/lab/api/fakeflood.py), from its one address, then falls
silent. Host J, a real peer, starts `dovex devices` 5 s after the flood.

Figures: the time from J's start until W lists J; L's CPU time (user + system, from
/proc) from just before the flood until J is listed, per fake instance sent; L's
resident memory growth over the same span; L's thread count after the flood (with the
counts before and during it, which should be the same). The last line:

  crowded: 5000 fake instances at 500/s: new peer listed in X ms, library CPU Y us per instance, RSS growth Z kB, threads T
"""

import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab"))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "api"))
sys.path.insert(0, os.path.join(_root, "bench"))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402
import measure  # noqa: E402

FAKES = 5000
RATE = 500
JOIN_AFTER = 5.0       # seconds between the end of the flood and J's start
LISTING_LIMIT = 30.0   # how long W's tables are watched for J
LIBRARY_SECONDS = 120  # L's --seconds: it runs past the measurement and is stopped then


def main() -> int:
    ok, reason = lab.lab_available()
    if not ok:
        print(f"crowded: SKIP, the lab cannot be built here: {reason}")
        return 0
    os.environ.pop("TMDNS_TRACE", None)
    guid_l, guid_w, guid_j = dl.guid(1), dl.guid(2), dl.guid(3)
    with lab.Lab(4) as net:
        host_l, host_w, host_f, host_j = net.hosts
        library = dl.Devices(host_l, guid_l, "Library", watch=False, seconds=LIBRARY_SECONDS)
        watcher = dl.StreamedDevices(host_w, guid_w, "Watcher", watched=[guid_l, guid_j])
        if watcher.wait_listed(guid_l, 20) is None:
            print("crowded: FAIL, the watcher never listed the library host")
            return 1
        time.sleep(1.0)
        pid = library.proc.pid
        cpu_before, rss_before, threads_before = measure.process_cpu_seconds(pid), *measure.rss_and_threads(pid)

        flooder = dl.flood(host_f, [host_f.ipv4], FAKES, RATE)
        threads_during = threads_before
        while flooder.running():
            threads_during = max(threads_during, measure.rss_and_threads(pid)[1])
            time.sleep(0.5)
        flood_report = flooder.output().strip()
        time.sleep(JOIN_AFTER)

        joined = time.monotonic()
        joiner = dl.Devices(host_j, guid_j, "Joiner", watch=False, seconds=LIBRARY_SECONDS)
        listed = watcher.wait_listed(guid_j, LISTING_LIMIT, since=joined)
        listed_ms = (listed - joined) * 1000 if listed is not None else LISTING_LIMIT * 1000
        time.sleep(1.0)
        cpu_after, (rss_after, threads_after) = measure.process_cpu_seconds(pid), measure.rss_and_threads(pid)
        tables = watcher.tables()
        library_running = library.proc.running()

        library.command("stop")
        joiner.command("stop")
        library.proc.wait(30)
        joiner.proc.wait(30)
        watcher.stop()

    cpu_us = (cpu_after - cpu_before) * 1e6 / FAKES
    print(f"  flood: {flood_report}")
    print(f"  the watcher read {len(tables)} tables; the last lists {tables[-1][1] if tables else 0} devices")
    if listed is None:
        print(f"  the new peer was NOT listed within {LISTING_LIMIT:.0f} s (the figure below is that limit)")
    if not library_running:
        print("  the library host's dovex devices exited during the run")
    print(f"  library host: threads {threads_before} before the flood, at most {threads_during} during it, "
          f"{threads_after} after; CPU {(cpu_after - cpu_before) * 1000:.0f} ms from the flood's start to the end "
          f"of the wait for the new peer; RSS {rss_before} -> {rss_after} kB")
    print(f"crowded: {FAKES} fake instances at {RATE}/s: new peer listed in {listed_ms:.0f} ms, library CPU "
          f"{cpu_us:.0f} us per instance, RSS growth {rss_after - rss_before} kB, threads {threads_after}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
