"""python3-zeroconf's ServiceBrowser as the peer browser of the cold-browse benchmark
(run with Debian's /usr/bin/python3 on a lab host):

  zc_browser.py TYPE N ADDRESS

prints {"n": count, "t": wall time} per instance added, and when all N are there (or
after 60 s) {"done": count, "t": ..., "cpu": seconds of CPU used by the process (every
thread's on-CPU time from schedstat, in nanoseconds: os.times() counts 10 ms ticks)}."""

import json
import os
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import measure  # noqa: E402


def main():
    type_, n, address = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    seen = set()
    done = threading.Event()
    lock = threading.Lock()

    def changed(zeroconf, service_type, name, state_change):
        if state_change is not ServiceStateChange.Added:
            return
        with lock:
            seen.add(name)
            print(json.dumps({"n": len(seen), "t": time.time()}), flush=True)
            if len(seen) >= n:
                done.set()

    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    ServiceBrowser(zc, type_, handlers=[changed])
    done.wait(60)
    print(json.dumps({"done": len(seen), "t": time.time(), "cpu": measure.cpu_seconds("self")}), flush=True)
    zc.close()


if __name__ == "__main__":
    main()
