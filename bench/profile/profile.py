"""Where the receive and answer paths spend their time, in the lab (nothing here opens an
mDNS socket in the machine's own namespace).  Prints a text summary: the top symbols of a
perf cpu-clock profile of the engine's process, system calls and wake-ups per datagram.

  profile.py BUILD_DIR answer RATE [SECONDS]    dovex advertise under answer_querier's load
  profile.py BUILD_DIR receive RATE [SECONDS]   receive_probe under the receive benchmark's mix
  profile.py BUILD_DIR answer-callgrind RATE [SECONDS]
                                                dovex advertise under callgrind and the same load:
                                                instructions of the receive thread per answer

The answer load is the answer benchmark's (legacy unicast PTR/SRV/TXT/A in turn); the receive
load is the receive benchmark's mix of responses.  Wake-ups are the voluntary context switches
of the process's threads; datagrams are the host's UDP InDatagrams.

answer-callgrind counts the instructions (Ir) of dovex's receive thread (HandleTarvomDnsProc
and all it calls, the announcements at start included) over the whole run, and the answers
the querier got; a rate above what dovex answers under valgrind (a few thousand per second)
fills every receive batch, as saturation does.  CALLGRIND_OUT=PATH keeps the callgrind file."""

import json
import os
import re
import shutil
import subprocess
import sys
import threading
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab", "dovex"))
sys.path.insert(0, os.path.join(_root, "bench", "answer"))
sys.path.insert(0, os.path.join(_root, "bench", "receive"))
sys.path.insert(0, os.path.join(_root, "bench"))
import dovexlab as dl  # noqa: E402
from dovexlab import lab  # noqa: E402
import answer_bench as ab  # noqa: E402
import measure  # noqa: E402
import receive_bench as rb  # noqa: E402

SYSCALLS = ["raw_syscalls:sys_enter", "syscalls:sys_enter_recvmmsg", "syscalls:sys_enter_recvmsg",
            "syscalls:sys_enter_sendto", "syscalls:sys_enter_sendmmsg", "syscalls:sys_enter_sendmsg",
            "syscalls:sys_enter_poll", "syscalls:sys_enter_ioctl", "syscalls:sys_enter_clock_gettime",
            "syscalls:sys_enter_futex"]
TOP = 30


def perf_profile(pid, seconds, outdir, counters):
    """perf record (cpu-clock) and perf stat (system calls) of pid for `seconds`, with
    counters() read right before and after; returns (report text, {event: count}, before,
    after)."""
    data = os.path.join(outdir, "perf.data")
    before = counters()
    rec = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "4000", "-p", str(pid), "-o", data,
                            "--", "sleep", str(seconds)], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    stat = subprocess.run(["perf", "stat", "-x", ",", "-e", ",".join(SYSCALLS), "-p", str(pid), "--", "sleep",
                           str(seconds)], capture_output=True, text=True)
    after = counters()
    rec.wait()
    counts = {}
    for line in stat.stderr.splitlines():
        parts = line.split(",")
        if len(parts) > 2 and parts[0].strip().isdigit():
            counts[parts[2]] = int(parts[0])
    dsos = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "dso"],
                          capture_output=True, text=True).stdout
    dso_lines = [l.strip() for l in dsos.splitlines() if l.strip() and not l.startswith("#")][:6]
    report = subprocess.run(["perf", "report", "-i", data, "--stdio", "--no-children", "--sort", "symbol",
                             "--percent-limit", "0.5"], capture_output=True, text=True).stdout
    lines = [re.sub(r"\s+-\s+-\s*$", "", l).rstrip() for l in report.splitlines()
             if l.strip() and not l.startswith("#")]
    return "by object: " + "; ".join(" ".join(l.split()) for l in dso_lines) + "\n" + "\n".join(lines[:TOP]), counts, before, after


def busiest_threads(before, after, seconds, count=4):
    """The threads that used the most CPU between two thread_cpu_seconds readings, as text."""
    used = sorted(((after[t] - before.get(t, 0.0), t) for t in after), reverse=True)[:count]
    return ", ".join(f"{t} {u / seconds * 100:.0f}%" for u, t in used)


def summary(title, datagrams, wakeups, cpu_s, seconds, report, counts, threads=None):
    print(f"== {title}")
    print(f"datagrams received {datagrams} in {seconds:g} s ({datagrams / seconds:.0f}/s); "
          f"CPU {cpu_s:.2f} s = {cpu_s / datagrams * 1e6 if datagrams else float('nan'):.2f} us per datagram")
    if threads:
        print(f"busiest threads (thread id, share of one core): {threads}")
    print(f"wake-ups (voluntary context switches) {wakeups}: "
          f"{datagrams / wakeups if wakeups else float('nan'):.1f} datagrams per wake-up")
    print("system calls per datagram:")
    for event in SYSCALLS:
        if event in counts:
            name = event.split(":")[1].replace("sys_enter_", "").replace("sys_enter", "all")
            print(f"  {name:14} {counts[event]:9} = {counts[event] / datagrams if datagrams else 0:.3f}")
    print(f"top symbols (perf cpu-clock, self time, {TOP} at most):")
    print(report)


def advertise_for_answers(net, timeout, settle):
    """`dovex advertise` on the first host, announced and settled, and the querier's file of
    questions with the answers expected from it."""
    ours = net.hosts[0]
    ad = dl.Advertiser(ours, ab.TYPE, name="Bench Ours", port=ab.PORT, txt=ab.TXT)
    ad.wait_event("added", timeout=timeout)
    time.sleep(settle)
    return ad, ab.write_questions(net, ab.expected_answers("Bench Ours", ours))


def answer(net, rate, seconds):
    ours, _, querier = net.hosts
    ad, path = advertise_for_answers(net, 15, 1.2)
    load = querier.popen([lab.binary("answer_querier"), querier.ipv4, str(rate), str(seconds + 2), str(ab.SOCKETS),
                          path])
    time.sleep(1.0)  # the load runs
    report, counts, (in0, wake0, cpu0, thr0), (in1, wake1, cpu1, thr1) = perf_profile(
        ad.pid, seconds, net.dir, lambda: (measure.udp_counters(ours)["InDatagrams"], measure.wakeups(ad.pid),
                                           measure.cpu_seconds(ad.pid), measure.thread_cpu_seconds(ad.pid)))
    load.wait(timeout=30)
    print(f"load: {load.output().strip()}")
    summary(f"answer path: dovex advertise, legacy unicast queries at {rate}/s", in1 - in0, wake1 - wake0,
            cpu1 - cpu0, seconds, report, counts, busiest_threads(thr0, thr1, seconds))
    ad.stop()


def answer_callgrind(net, rate, seconds):
    ours, _, querier = net.hosts
    out = os.path.join(net.dir, "callgrind.out")
    wrapper = os.path.join(net.dir, "dovex-callgrind")
    with open(wrapper, "w") as f:
        f.write(f"#!/bin/sh\nexec valgrind -q --tool=callgrind --callgrind-out-file={out} "
                f"'--toggle-collect=*HandleTarvomDnsProc*' {lab.binary('dovex')} \"$@\"\n")
    os.chmod(wrapper, 0o755)
    os.environ["TMDNS_BIN_dovex"] = wrapper
    try:
        ad, path = advertise_for_answers(net, 60, 1.5)
        in0 = measure.udp_counters(ours)["InDatagrams"]
        cp = querier.run([lab.binary("answer_querier"), querier.ipv4, str(rate), str(seconds), str(ab.SOCKETS),
                          path], timeout=60, check=True)
        in1 = measure.udp_counters(ours)["InDatagrams"]
        rc, _, err, _ = ad.stop(timeout=60)
    finally:
        os.environ.pop("TMDNS_BIN_dovex", None)
    load = json.loads(cp.stdout.strip().splitlines()[-1])
    print(f"load: {cp.stdout.strip()}")
    if rc != 0 or not os.path.exists(out):
        print(f"dovex under callgrind ended with {rc}: {err}", file=sys.stderr)
        return
    if os.environ.get("CALLGRIND_OUT"):
        shutil.copy(out, os.environ["CALLGRIND_OUT"])
    annotate = subprocess.run(["callgrind_annotate", "--inclusive=yes", out], capture_output=True, text=True).stdout
    total = 0
    for line in annotate.splitlines():
        m = re.match(r"\s*([\d,]+) \(100\.0%\)\s+PROGRAM TOTALS", line)
        if m:
            total = int(m.group(1).replace(",", ""))
    answered = load["correct"] + load["late"]
    print(f"== answer path under callgrind: dovex advertise, legacy unicast queries at {rate}/s for {seconds:g} s")
    print(f"datagrams received {in1 - in0}; answered {answered}; receive thread Ir {total} = "
          f"{total / answered if answered else float('nan'):.0f} per answer")
    print("\n".join(annotate.splitlines()[:60]))


def receive(net, rate, seconds):
    bench = rb.Bench(net, None)
    path = os.path.join(net.dir, "mix.bin")
    rb.write_datagrams(path, [d for d, _ in rb.throughput_mix()])
    result = {}
    load = threading.Thread(target=lambda: result.update(bench.flood(path, rate, seconds + 2)))
    load.start()
    time.sleep(1.0)
    a, pid = bench.a, bench.probe.pid
    report, counts, (in0, wake0, cpu0), (in1, wake1, cpu1) = perf_profile(
        pid, seconds, net.dir, lambda: (measure.udp_counters(a)["InDatagrams"], measure.wakeups(pid),
                                        measure.cpu_seconds(pid)))
    load.join()
    print(f"load: sent {result.get('sent')} at {result.get('send_rate', 0):.0f}/s, receive buffer drops "
          f"{result.get('drops')}")
    summary(f"receive path: receive_probe, the receive benchmark's mix at {rate}/s", in1 - in0, wake1 - wake0,
            cpu1 - cpu0, seconds, report, counts)
    bench.probe.quit()


def main():
    if len(sys.argv) < 4 or sys.argv[2] not in ("answer", "answer-callgrind", "receive"):
        print(__doc__, file=sys.stderr)
        return 2
    ok, why = lab.lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {why}")
        return 0
    os.environ.setdefault("TMDNS_BUILD_DIR", sys.argv[1])
    os.environ.pop("TMDNS_TRACE", None)
    rate = int(sys.argv[3])
    seconds = float(sys.argv[4]) if len(sys.argv) > 4 else 3.0
    if sys.argv[2] == "answer":
        with lab.Lab(3, machine_id=True, names=["ours", "other", "querier"]) as net:
            answer(net, rate, seconds)
    elif sys.argv[2] == "answer-callgrind":
        with lab.Lab(3, machine_id=True, names=["ours", "other", "querier"]) as net:
            answer_callgrind(net, rate, seconds)
    else:
        with lab.Lab(2, names=["engine", "flooder"]) as net:
            receive(net, rate, seconds)
    return 0


if __name__ == "__main__":
    sys.exit(main())
