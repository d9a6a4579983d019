"""Devices benchmark. N lab hosts each run `dovex devices --watch --json` with their own
GUID and services, all started at the same moment. Printed: the time until host 0's table
lists all N - 1 peers as present, and host 0's thread count, CPU time and RSS then; for
comparison, the engine's cold browse of the same N from host 0 (`dovex browse` started once
the peers are announced: time until it reported N - 1 instances) and the library started
on host 0 in the same situation. The last line:

    devices: N=50 complete in X ms, threads T, CPU C ms, RSS R kB
"""

import json
import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(_here, "..", "..", "tests", "lab"))
sys.path.insert(0, os.path.join(_here, "..", "..", "tests", "lab", "api"))
sys.path.insert(0, os.path.join(_here, ".."))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402
import measure  # noqa: E402


def proc_figures(pid: int) -> tuple[int, float, int]:
    """Threads, CPU milliseconds (user + system) and RSS in kB of a process."""
    rss, threads = measure.rss_and_threads(pid)
    return threads, measure.process_cpu_seconds(pid) * 1000.0, rss


def main() -> int:
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 50
    ok, reason = lab.lab_available()
    if not ok:
        print(f"devices: SKIP, the lab cannot be built here: {reason}")
        return 0
    with lab.Lab(n) as net:
        guids = [dl.guid(i + 1) for i in range(n)]
        started = time.monotonic()
        devices = [dl.Devices(h, guids[i], f"Host {i}", services=[99 + i % 7]) for i, h in enumerate(net.hosts)]
        first = devices[0]
        table = first.wait_for(lambda t: dl.present(t, guids[1:]), 120, f"host 0 to list {n - 1} peers")
        complete_ms = (time.monotonic() - started) * 1000
        threads, cpu_ms, rss = proc_figures(first.proc.pid)
        print(f"  host 0 listed {sum(d['present'] for d in table)} peers {complete_ms:.0f} ms after the start")

        # Threads do not grow with N: another table pass with everything settled.
        time.sleep(2)
        threads_later, _, _ = proc_figures(first.proc.pid)

        first.stop()
        time.sleep(1)
        browse_started = time.monotonic()
        browse = net.hosts[0].popen([lab.binary("dovex"), "browse", "--type", "_zel-qa._tcp", "--json"])
        deadline = browse_started + 60
        found = set()
        while time.monotonic() < deadline and len(found) < n - 1:
            for line in browse.output_lines():
                try:
                    e = json.loads(line)
                except ValueError:
                    continue
                if e.get("event") == "browse" and e.get("state") == "added":
                    found.add(e.get("instance"))
            time.sleep(0.01)
        browse_ms = (time.monotonic() - browse_started) * 1000
        browse.stop()

        # The library started on host 0 once the peers are announced: the same situation as
        # the cold browse, so the two figures compare the library with the engine alone.
        restarted = time.monotonic()
        again = dl.Devices(net.hosts[0], guids[0], "Host 0 again")
        again.wait_for(lambda t: dl.present(t, guids[1:]), 60, f"host 0 to list {n - 1} peers again")
        again_ms = (time.monotonic() - restarted) * 1000
        again.stop()
        for d in devices[1:]:
            d.stop(timeout=20)
    print(f"  engine cold browse from host 0: {len(found)} of {n - 1} instances in {browse_ms:.0f} ms "
          f"; the library started after the peers announced: {again_ms:.0f} ms "
          f"(library/browse {again_ms / browse_ms:.2f}); a simultaneous start includes the peers' "
          f"probing (3 x 250 ms, RFC 6762 section 8.1)")
    print(f"  host 0 threads {threads} at completion, {threads_later} two seconds later")
    print(f"devices: N={n} complete in {complete_ms:.0f} ms, threads {threads}, CPU {cpu_ms:.0f} ms, RSS {rss} kB")
    return 0


if __name__ == "__main__":
    sys.exit(main())
