"""Answering benchmark: `dovex advertise` against avahi-daemon under the same
load, in one run, in the lab (nothing here opens an mDNS socket in the
machine's own namespace).

Host 0 runs `dovex advertise`; host 1 runs Debian's avahi-daemon as a peer
(its own configuration: no D-Bus, eth0 only, one static service in a per-host
/etc/avahi/services, its runtime directory private to the host); host 2 runs
the querier (answer_querier, a C sender and checker that checks every answer; above
50000 queries/s it shares the load among several processes, so that the highest
steps offer more than either responder answers).
The querier sends legacy unicast queries (source ports other than 5353) so that
each query gets its own answer, free of the one-second multicast rule, at
rising rates; each responder is measured alone (the other one is not running),
its CPU time is read from /proc, the receive buffer its kernel granted from
`ss`, and its wake-ups from the voluntary context switches of its threads.
Last, answer_floor (a C program that reads each query, looks the question up and
writes its answer, with no mDNS logic) runs on host 0 under the same load: what the
kernel costs any responder per answer in this lab. It is a reference, printed
before the closing line, and no part of the ratios.

  answer_bench.py BUILD_DIR"""

import json
import os
import struct
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "dovex"))
import dovexlab as dl  # noqa: E402
sys.path.insert(0, os.path.dirname(_here))
import measure  # noqa: E402
sys.path.insert(0, os.path.join(_root, "tests", "interop"))
import peers  # noqa: E402
from dovexlab import lab, w  # noqa: E402

RATES = [int(r) for r in os.environ.get("ANSWER_RATES", "1000,4000,8000,16000,32000,64000,100000,140000,180000,220000,260000").split(",")]
STEP_SECONDS = 2.0
SOCKETS = 64
TYPE = "_dvxbench._tcp"
PORT = 7100
TXT = ["k=v", "path=/bench"]

def expected_answers(instance_label, host):
    """What the querier expects from the responder on host that advertises instance_label
    (the lab host's name is its host name)."""
    return {"type": TYPE + ".local", "instance": f"{instance_label}.{TYPE}.local", "host": f"{host.name}.local",
            "port": PORT, "txt": TXT, "address": host.ipv4}


def expected_lines(expected):
    """The questions for answer_querier: owner (wire, as asked), type, expected data
    (canonical: names uncompressed and in lower case)."""
    low = lambda n: w.encode_name(n.lower())  # noqa: E731
    txt = b"".join(bytes([len(t)]) + t.encode() for t in expected["txt"])
    rows = [(expected["type"], w.TYPE_PTR, low(expected["instance"])),
            (expected["instance"], w.TYPE_SRV, struct.pack("!HHH", 0, 0, expected["port"]) + low(expected["host"])),
            (expected["instance"], w.TYPE_TXT, txt),
            (expected["host"], w.TYPE_A, bytes(int(x) for x in expected["address"].split(".")))]
    return "".join(f"{w.encode_name(n).hex()} {t} {d.hex()}\n" for n, t, d in rows)


def write_questions(net, expected, responder="ours"):
    """The querier's questions file for one responder; its path."""
    path = os.path.join(net.dir, f"questions-{responder}.txt")
    with open(path, "w") as f:
        f.write(expected_lines(expected))
    return path


def run_load(querier_host, responder_host, pid, questions):
    """Runs every rate step against one responder (questions: its write_questions file);
    returns per-step results."""
    steps = []
    for rate in RATES:
        r0, q0, cpu0, wake0, user0 = (measure.udp_counters(responder_host), measure.udp_counters(querier_host),
                                      measure.cpu_seconds(pid), measure.wakeups(pid), measure.user_seconds(pid))
        cp = querier_host.run([lab.binary("answer_querier"), querier_host.ipv4, str(rate), str(STEP_SECONDS),
                               str(SOCKETS), questions], timeout=30, check=True)
        cpu1, wake1, user1, r1, q1 = (measure.cpu_seconds(pid), measure.wakeups(pid), measure.user_seconds(pid),
                                      measure.udp_counters(responder_host), measure.udp_counters(querier_host))
        drops0 = (r0["RcvbufErrors"], q0["RcvbufErrors"])
        drops1 = (r1["RcvbufErrors"], q1["RcvbufErrors"])
        in0, in1 = r0["InDatagrams"], r1["InDatagrams"]
        r = json.loads(cp.stdout.strip().splitlines()[-1])
        r["drops"] = (drops1[0] - drops0[0], drops1[1] - drops0[1])
        r["rate"] = rate
        r["cpu"] = cpu1 - cpu0
        r["user"] = user1 - user0
        r["answered_per_s"] = r["correct"] / STEP_SECONDS
        r["per_wakeup"] = (in1 - in0) / (wake1 - wake0) if wake1 > wake0 else float("nan")
        steps.append(r)
    return steps


def report(label, steps):
    for s in steps:
        per = (s["cpu"] / s["correct"] * 1e6) if s["correct"] else float("nan")
        print(f"  {label:5} rate {s['rate']:6}/s: sent {s['sent']:6} (at {s['send_rate']:7.0f}/s) "
              f"correct {s['correct']:6} wrong {s['wrong']} late {s['late']} lost {s['lost']:5} "
              f"answered/s {s['answered_per_s']:7.0f} CPU {s['cpu']:.2f} s (user {s['user']:.2f} s) = {per:6.1f} us/answer "
              f"latency p50 {s['p50_ms']:.1f} ms p99 {s['p99_ms']:.1f} ms; "
              f"{s['per_wakeup']:.1f} datagrams/wake-up "
              f"(buffer drops: responder {s['drops'][0]}, querier {s['drops'][1]}; "
              f"querier {s['workers']} worker(s), CPU {s['querier_cpu']:.2f} s)", flush=True)
    answered = sum(s["correct"] for s in steps)
    cpu = sum(s["cpu"] for s in steps)
    user = sum(s["user"] for s in steps)
    best = max(s["answered_per_s"] for s in steps)
    per = (lambda t: t / answered if answered else float("inf"))  # noqa: E731
    return per(cpu), per(user), best, sum(s["wrong"] for s in steps)


def main():
    ok, why = lab.lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {why}")
        return 0
    if not peers.avahi_available():
        print("SKIP: avahi-daemon is not installed (scripts/install-deps.sh installs it)")
        return 0
    os.environ.setdefault("TMDNS_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
    t_begin = time.monotonic()
    print(f"queries: legacy unicast from answer_querier (source ports other than 5353, {SOCKETS} sockets) to "
          f"{w.MDNS_GROUP}:{w.MDNS_PORT}; PTR, SRV, TXT and A in turn; {STEP_SECONDS:.0f} s per rate; "
          f"each responder alone on the LAN", flush=True)
    with lab.Lab(3, machine_id=True, names=["ours", "avahi", "querier"]) as net:
        ours, avahi, querier = net.hosts

        # Ours.
        ad = dl.Advertiser(ours, TYPE, name="Bench Ours", port=PORT, txt=TXT)
        ad.wait_event("added", timeout=15)
        time.sleep(1.2)  # past the second announcement
        ours_questions = write_questions(net, expected_answers("Bench Ours", ours))
        print(f"  ours: receive buffer granted {measure.granted_rcvbuf(ours)} bytes (as the kernel reports it)",
              flush=True)
        ours_steps = run_load(querier, ours, ad.pid, ours_questions)
        ours_cpu, ours_user, ours_best, ours_wrong = report("ours", ours_steps)  # before waiting for avahi's turn
        rc, _, err, _ = ad.stop()
        if rc != 0:
            print(f"dovex advertise exited {rc}: {err}", file=sys.stderr)
            return 1

        # avahi-daemon, a peer on its own host with its own configuration and files.
        daemon = peers.AvahiDaemon(net, avahi, "Bench Avahi", TYPE, PORT, TXT)  # holds the avahi lock
        try:
            time.sleep(1.2)
            print(f"  avahi: receive buffer granted {measure.granted_rcvbuf(avahi)} bytes (as the kernel "
                  f"reports it)", flush=True)
            avahi_steps = run_load(querier, avahi, daemon.proc.pid,
                                   write_questions(net, expected_answers("Bench Avahi", avahi), "avahi"))
        finally:
            daemon.stop()

        # The floor: no mDNS logic, on ours' host, with ours' records.
        floor = ours.popen([lab.binary("answer_floor"), ours.ipv4, ours_questions])
        try:
            floor.wait_for_output(r"^READY$", timeout=10)
            floor_steps = run_load(querier, ours, floor.pid, ours_questions)
        finally:
            floor.stop()

    avahi_cpu, avahi_user, avahi_best, avahi_wrong = report("avahi", avahi_steps)
    floor_cpu, floor_user, floor_best, _ = report("floor", floor_steps)
    print(f"  CPU per answered query: ours {ours_cpu * 1e6:.1f} us (user {ours_user * 1e6:.1f} us), "
          f"avahi {avahi_cpu * 1e6:.1f} us (user {avahi_user * 1e6:.1f} us); "
          f"wrong answers: ours {ours_wrong}, avahi {avahi_wrong}; {time.monotonic() - t_begin:.0f} s")
    print(f"  floor (answer_floor, no mDNS logic): CPU per answered query {floor_cpu * 1e6:.1f} us "
          f"(user {floor_user * 1e6:.1f} us) = {floor_cpu / avahi_cpu if avahi_cpu else float('inf'):.2f} of "
          f"avahi's, answered/s {floor_best:.0f}")
    ratio = ours_cpu / avahi_cpu if avahi_cpu else float("inf")
    print(f"answer: ours/avahi CPU per answered query {ratio:.2f}, answered/s ours {ours_best:.0f} "
          f"avahi {avahi_best:.0f}")
    return 1 if ours_wrong else 0


if __name__ == "__main__":
    sys.exit(main())
