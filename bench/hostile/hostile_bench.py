"""Hostile-load benchmark, in the lab (nothing here opens an mDNS socket in the
machine's own namespace).

Host A ("responder") runs `dovex advertise` with one service instance, pinned to one
core.  Host B ("flooder") sends one plain query for the service type (QM, from port
5353 to 224.0.0.251) FLOOD_RATE times a second for FLOOD_SECONDS, with the receive
benchmark's paced sender (bench/receive).  Host C ("querier") asks its own question
twice a second meanwhile: the instance's SRV record with a unicast reply wanted (QU),
which none of the flood's answers settle for it; a question counts as answered when
the unicast reply reaches C within one second.

Figures: A's CPU time during the flood as a share of one core; the multicast responses
A sent per second (a capture of A's datagrams on the bridge; with one record set on
one interface the one-second rule allows about one a second); the share of C's
questions answered; A's resident memory before and after; the flood's datagrams that
A's socket dropped.

  hostile_bench.py BUILD_DIR"""

import json
import os
import subprocess
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "dovex"))
sys.path.insert(0, os.path.join(_root, "bench", "receive"))
import dovexlab as dl  # noqa: E402
from dovexlab import lab, w  # noqa: E402
import receive_bench as rb  # noqa: E402
sys.path.insert(0, os.path.join(_root, "bench"))
import measure  # noqa: E402

FLOOD_RATE = int(os.environ.get("FLOOD_RATE", "20000"))
FLOOD_SECONDS = float(os.environ.get("FLOOD_SECONDS", "20"))
QUESTION_GAP = 0.5
TYPE = "_dvxhostile._tcp"
INSTANCE = "Hostile Bench"
RECORD_SETS, INTERFACES = 1, 1

# C's questions: QU queries for the SRV, with the ask times kept by the sender itself.
_QUERIER = r"""
import socket, sys, time
src, gap, count, payload = sys.argv[1], float(sys.argv[2]), int(sys.argv[3]), bytes.fromhex(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, 5353))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
for i in range(count):
    s.sendto(payload, ("224.0.0.251", 5353))
    time.sleep(gap)
"""


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ok, why = lab.lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {why}")
        return 0
    os.environ.setdefault("TMDNS_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
    os.environ.pop("TMDNS_TRACE", None)
    core = None
    if subprocess.run(["sh", "-c", "command -v taskset"], capture_output=True).returncode == 0:
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) >= 2:
            core = allowed[-1]
    type_name = TYPE + ".local"
    instance = f"{INSTANCE}.{type_name}"
    print(f"flood: {FLOOD_RATE}/s of one QM query for {type_name} PTR for {FLOOD_SECONDS:g} s; responder "
          f"{'pinned to core %d' % core if core is not None else 'not pinned'}; another host asks the SRV "
          f"(QU) every {QUESTION_GAP:g} s", flush=True)
    with lab.Lab(3, machine_id=True, names=["responder", "flooder", "querier"]) as net:
        a, b, c = net.hosts
        cap = net.capture(bpf=f"udp port 5353 and (src host {a.ipv4} or src host {c.ipv4})")
        ad = dl.Advertiser(a, TYPE, name=INSTANCE, port=7600, txt=["path=/bench"])
        if core is not None:
            subprocess.run(["taskset", "-a", "-p", "-c", str(core), str(ad.pid)], capture_output=True, check=False)
        ad.wait_event("added", timeout=15)
        time.sleep(3.5)  # past the announcements 1 s and 3 s after the first
        flood_file = os.path.join(net.dir, "flood.bin")
        rb.write_datagrams(flood_file, [w.query([w.question(type_name, w.TYPE_PTR)])])
        rss0 = rss_kib(ad.pid)
        udp0, cpu0, t0 = measure.udp_counters(a), measure.cpu_seconds(ad.pid), time.time()
        flood = b.popen([lab.binary("receive_flood_sender"), b.ipv4, w.MDNS_GROUP, str(w.MDNS_PORT), str(FLOOD_RATE),
                         str(FLOOD_SECONDS), flood_file])
        time.sleep(1.0)
        count = int((FLOOD_SECONDS - 2.0) / QUESTION_GAP)
        c.run([lab.PYTHON, "-c", _QUERIER, c.ipv4, str(QUESTION_GAP), str(count),
               w.query([w.question(instance, w.TYPE_SRV, qu=True)]).hex()], timeout=FLOOD_SECONDS + 30, check=True)
        rc, out, err = flood.wait(timeout=FLOOD_SECONDS + 30)
        t1, cpu1, udp1 = time.time(), measure.cpu_seconds(ad.pid), measure.udp_counters(a)
        rss1 = rss_kib(ad.pid)
        time.sleep(1.5)
        packets = [p for p in cap.stop() if ":" not in p.src]
        running = ad.proc.running()
        ad.stop()
    if rc != 0:
        print(f"bench/hostile: the flood sender failed: {err}", file=sys.stderr)
        return 1
    sent = json.loads(out.strip().splitlines()[-1])
    seconds = t1 - t0
    cpu_share = (cpu1 - cpu0) / seconds * 100
    ours = dl.parsed(packets, src=a.ipv4, responses=True)
    multicast = [p.ts for p, _ in ours if p.dst == w.MDNS_GROUP and t0 <= p.ts <= t1]
    per_second = len(multicast) / seconds
    questions = [p.ts for p, _ in dl.parsed(packets, src=c.ipv4, responses=False)]
    replies = [p.ts for p, m in ours if p.dst == c.ipv4 and w.find(m.answers, instance, w.TYPE_SRV)]
    latencies = []
    for q in questions:
        got = [t - q for t in replies if q < t <= q + 1.0]
        if got:
            latencies.append(got[0])
    answered = 100.0 * len(latencies) / len(questions) if questions else 0.0
    latencies.sort()
    median = latencies[len(latencies) // 2] * 1000 if latencies else float("nan")
    drops = udp1["RcvbufErrors"] - udp0["RcvbufErrors"]
    print(f"flood: sent {sent['sent']} queries at {sent['sent'] / sent['seconds']:.0f}/s; responder read "
          f"{udp1['InDatagrams'] - udp0['InDatagrams']}, socket drops {drops}; "
          f"{'still running' if running else 'EXITED'}", flush=True)
    print(f"flood: responder CPU {cpu_share:.1f} % of a core; multicast responses {per_second:.2f}/s "
          f"({len(multicast)} in {seconds:.1f} s; at most {RECORD_SETS * INTERFACES}/s = record sets x interfaces); "
          f"RSS {rss0} -> {rss1} kB", flush=True)
    print(f"flood: other querier answered {len(latencies)} of {len(questions)} questions within 1 s "
          f"({answered:.0f} %), median {median:.1f} ms", flush=True)
    print(f"hostile: repeated-query flood {FLOOD_RATE}/s: CPU {cpu_share:.0f} %, multicast responses "
          f"{per_second:.2f}/s, other querier answered {answered:.0f} %", flush=True)
    return 0 if running else 1


if __name__ == "__main__":
    sys.exit(main())
