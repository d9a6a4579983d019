"""Cold-browse benchmark. For each N: N lab hosts each advertise one instance of one
type with `dovex advertise`; once their announcements are over (the eighth comes about
127 s after the start, RFC 6762 section 8.3), another host runs our `dovex browse` until
it has reported all N, then a third host python3-zeroconf's ServiceBrowser (zc_browser.py)
against the same responders. Each browser is a fresh process on a host that has sent
nothing before, and starts only once the bridge has been quiet for a few seconds (past the
responders' one-second windows), so neither hears answers given to the other.

For both it prints the time from the browser's first question on the wire to the last
instance reported, the mDNS packets on the bridge (both families) in that window per
instance found, and the browser process's CPU time (every thread, schedstat nanoseconds,
start-up included); besides, what the window held by family and kind and everything the
browse caused until the bridge went quiet again. tcpdump's own drop count must be 0, or
the packet counts are not valid. Then one line per N:

  browse: N=200 ours X ms zeroconf Y ms, packets per instance ours P zeroconf Q, browser CPU ours C ms zeroconf D ms

The protocol's floor for X with a multicast (QM) question is about 125 ms: the 5 ms to
the first question plus the responders' longest shared-answer delay of 120 ms (RFC 6762
section 6). A first question with the unicast-response bit (zeroconf's) is answered at
once, by unicast, so that floor does not bind it. Figures are noisy on a loaded machine."""

import json
import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "dovex"))
sys.path.insert(0, os.path.dirname(_here))
import measure  # noqa: E402
import dovexlab as d  # noqa: E402
from dovexlab import lab, w  # noqa: E402

TYPE = "_coldbrowse._tcp"
SERVICE = TYPE + ".local"
ANNOUNCEMENTS_OVER_S = 130
QUIET_S = 3


def first_question(packets, mac, after):
    """When the browser (its interface's MAC: either family) first asked for the type."""
    for p in packets:
        if p.src_mac != mac or p.ts < after:
            continue
        m = w.try_parse(p.payload)
        if m is not None and not w.is_response(m) and any(
                w.norm(q.name) == w.norm(SERVICE) and q.type == w.TYPE_PTR for q in m.questions):
            return p.ts
    return None


def kinds(packets, t0):
    """Counts by family and kind (IPv4/IPv6, QM/QU questions, multicast/unicast responses),
    each with the range of its times in ms after t0."""
    out = {}
    for p in packets:
        m = w.try_parse(p.payload)
        if m is None:
            kind = "?"
        elif w.is_response(m):
            kind = "responses" + ("" if p.dst in (w.MDNS_GROUP, "ff02::fb") else " (unicast)")
        else:
            kind = "questions" + (" (QU)" if any(q.qu for q in m.questions) else "")
        out.setdefault(("v6 " if ":" in p.src else "v4 ") + kind, []).append((p.ts - t0) * 1000)
    return ", ".join(f"{len(v)} {k} at {min(v):.0f}..{max(v):.0f} ms" for k, v in sorted(out.items()))


def wait_quiet(cap, quiet_s=QUIET_S, limit_s=60):
    """Returns once no mDNS datagram has crossed the bridge for quiet_s seconds."""
    deadline = time.time() + limit_s
    while time.time() < deadline:
        packets = cap.packets()
        last = packets[-1].ts if packets else 0
        if time.time() - last >= quiet_s:
            return
        time.sleep(0.2)
    print(f"  the bridge was not quiet for {quiet_s} s within {limit_s} s")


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
    cpu = measure.cpu_seconds(browser.pid)
    found = len(set(browser.instances("added")))
    browser.stop()
    return started, last, found, cpu


def browse_zeroconf(host, n):
    started = time.time()
    proc = host.popen([lab.PYTHON, os.path.join(_here, "zc_browser.py"), SERVICE + ".", str(n), host.ipv4])
    done = d.wait_until(lambda: [json.loads(l) for l in proc.output_lines() if '"done"' in l], 90,
                        "zeroconf browser")[0]
    adds = [json.loads(l) for l in proc.output_lines() if '"n"' in l]
    proc.wait(10)
    last = adds[-1]["t"] if done["done"] >= n and adds else None
    return started, last, done["done"], done["cpu"]


def run(n):
    t_begin = time.monotonic()
    # Two browser hosts that have sent nothing yet, so that neither browser hears what was
    # said for the other; each browser is a fresh process.
    with lab.Lab(n + 2, machine_id=True, wait_ipv6=False) as net:
        browser_hosts, peers = {"ours": net.hosts[0], "zeroconf": net.hosts[1]}, net.hosts[2:]
        ads = [d.Advertiser(h, TYPE, name=f"Instance {i}", port=9) for i, h in enumerate(peers)]
        for ad in ads:
            ad.wait_event("added", timeout=120)
        quiet = ANNOUNCEMENTS_OVER_S - (time.time() - min(ad.started for ad in ads))
        if quiet > 0:
            time.sleep(quiet)
        cap = net.capture(bpf="udp port 5353", buffer_kib=65536)
        runs, rcvbuf = {}, {}
        for label, browse in (("ours", browse_ours), ("zeroconf", browse_zeroconf)):
            # The lab quiet before each browser: nothing left over from the announcements
            # or from the other browser's questions, and past the responders' one-second
            # windows for the answers they gave it.
            time.sleep(1.5)
            wait_quiet(cap)
            before = measure.udp_counters(browser_hosts[label])["RcvbufErrors"]
            runs[label] = browse(browser_hosts[label], n)
            rcvbuf[label] = measure.udp_counters(browser_hosts[label])["RcvbufErrors"] - before
        time.sleep(0.5)
        packets = cap.stop()
        lost = cap.dropped()
        results = {}
        ends = [r[0] for r in runs.values()][1:] + [packets[-1].ts + 1 if packets else 0]
        for (label, (started, last, found, cpu)), end in zip(runs.items(), ends):
            first = first_question(packets, browser_hosts[label].iface.mac, started)
            if last is None or first is None:
                print(f"  N={n} {label}: found {found} of {n} (first question {first})")
                results[label] = None
                continue
            window = [p for p in packets if first <= p.ts <= last]
            before = [p for p in packets if started <= p.ts < first]
            # Everything from its first question until the next browser started (or the
            # capture ended): the bridge was quiet before, so all of it is this browse's doing.
            caused = [p for p in packets if first <= p.ts < end]
            results[label] = ((last - first) * 1000, len(window) / found, cpu * 1000)
            print(f"  N={n} {label}: all {found} found {results[label][0]:.0f} ms after the first question "
                  f"({(first - started) * 1000:.0f} ms after the process started), CPU {results[label][2]:.1f} ms; "
                  f"{len(window)} packets until then ({results[label][1]:.2f} per instance: {kinds(window, first)}; "
                  f"{len(before)} before its first question; {rcvbuf[label]} lost on the browser's host for a full "
                  f"receive buffer); {len(caused)} until the next quiet "
                  f"({len(caused) / found:.2f} per instance: {kinds(caused, first)})")
        print(f"  N={n}: capture {len(packets)} packets, {lost} dropped by the kernel")
        results["dropped"] = lost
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
            print(f"bench/browse: N={n} incomplete: not every instance found by both", file=sys.stderr)
            continue
        (x, p, c), (y, q, dz) = r["ours"], r["zeroconf"]
        if r["dropped"] != 0:
            failed = True
            print(f"  N={n}: the capture dropped {r['dropped']} packets: the packet counts below are not valid")
        print(f"browse: N={n} ours {x:.0f} ms zeroconf {y:.0f} ms, packets per instance ours {p:.2f} "
              f"zeroconf {q:.2f}, browser CPU ours {c:.1f} ms zeroconf {dz:.1f} ms")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
