"""Cold-browse benchmark. For each N: N lab hosts each advertise one instance of one
type with `dovex advertise`; once their announcements are over (the eighth comes about
127 s after the start, RFC 6762 section 8.3), one more host runs our `dovex browse` until
it has reported all N, then python3-zeroconf's ServiceBrowser (zc_browser.py) on the same
host against the same responders. For both it prints the time from the browser's first
question on the wire to the last instance reported, the mDNS packets on the bridge in
that window per instance found, and the browser process's CPU time (start-up included);
then one line per N:

  browse: N=200 ours X ms zeroconf Y ms, packets per instance ours P zeroconf Q, browser CPU ours C ms zeroconf D ms

The protocol's floor for X is about 125 ms: the 5 ms to the first question plus the
responders' longest shared-answer delay of 120 ms (RFC 6762 section 6). Figures are noisy
on a loaded machine."""

import json
import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "dovex"))
import dovexlab as d  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_coldbrowse._tcp"
SERVICE = TYPE + ".local"
ANNOUNCEMENTS_OVER_S = 130


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    ticks = os.sysconf("SC_CLK_TCK")
    return (int(fields[11]) + int(fields[12])) / ticks


def first_question(packets, src, after):
    for p in packets:
        if p.src != src or p.ts < after:
            continue
        m = w.try_parse(p.payload)
        if m is not None and not w.is_response(m) and any(
                w.norm(q.name) == w.norm(SERVICE) and q.type == w.TYPE_PTR for q in m.questions):
            return p.ts
    return None


def window_packets(packets, start, end):
    return sum(1 for p in packets if start <= p.ts <= end)


def browse_ours(host, n):
    started = time.time()
    browser = d.Browser(host, TYPE)
    last = None
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        if len(set(browser.instances("added"))) >= n:
            last = time.time()
            break
        time.sleep(0.002)
    cpu = cpu_seconds(browser.pid)
    found = len(set(browser.instances("added")))
    browser.stop()
    return started, last, found, cpu


def browse_zeroconf(host, n):
    started = time.time()
    proc = host.popen([lab.PYTHON, os.path.join(_here, "zc_browser.py"), SERVICE + ".", str(n), host.ipv4])
    done = d.wait_until(lambda: [json.loads(l) for l in proc.output().splitlines() if '"done"' in l], 90,
                        "zeroconf browser")[0]
    adds = [json.loads(l) for l in proc.output().splitlines() if '"n"' in l]
    proc.wait(10)
    last = adds[-1]["t"] if done["done"] >= n and adds else None
    return started, last, done["done"], done["cpu"]


def run(n):
    t_begin = time.monotonic()
    with lab.Lab(n + 1, machine_id=True, wait_ipv6=False) as net:
        browser_host, peers = net.hosts[0], net.hosts[1:]
        ads = [d.Advertiser(h, TYPE, name=f"Instance {i}", port=9) for i, h in enumerate(peers)]
        for ad in ads:
            ad.wait_event("added", timeout=120)
        quiet = ANNOUNCEMENTS_OVER_S - (time.time() - min(ad.started for ad in ads))
        if quiet > 0:
            time.sleep(quiet)
        cap = net.capture(bpf="udp port 5353")
        results = {}
        ours = browse_ours(browser_host, n)
        time.sleep(2)  # past the responders' one-second rule before the next browser asks
        theirs = browse_zeroconf(browser_host, n)
        time.sleep(0.5)
        packets = cap.stop()
        for label, (started, last, found, cpu) in (("ours", ours), ("zeroconf", theirs)):
            first = first_question(packets, browser_host.ipv4, started)
            if last is None or first is None:
                print(f"  N={n} {label}: found {found} of {n} (first question {first})")
                results[label] = None
                continue
            count = window_packets(packets, first, last)
            results[label] = ((last - first) * 1000, count / found, cpu * 1000)
            print(f"  N={n} {label}: all {found} found {results[label][0]:.0f} ms after the first question, "
                  f"{count} packets ({results[label][1]:.2f} per instance), CPU {results[label][2]:.0f} ms")
        for ad in ads:
            ad.proc.kill()
    print(f"  N={n}: {time.monotonic() - t_begin:.0f} s")
    return results


def main() -> int:
    ok, reason = lab.lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {reason}")
        return 0
    counts = [int(a) for a in " ".join(sys.argv[1:]).split()] or [50, 200]
    failed = False
    for n in counts:
        r = run(n)
        if r.get("ours") is None or r.get("zeroconf") is None:
            failed = True
            print(f"browse: N={n} incomplete: ours {r.get('ours')} zeroconf {r.get('zeroconf')}")
            continue
        (x, p, c), (y, q, dz) = r["ours"], r["zeroconf"]
        print(f"browse: N={n} ours {x:.0f} ms zeroconf {y:.0f} ms, packets per instance ours {p:.2f} "
              f"zeroconf {q:.2f}, browser CPU ours {c:.0f} ms zeroconf {dz:.0f} ms")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
