"""Receive benchmark of the engine, between two lab hosts (nothing here opens an
mDNS socket in the machine's own network namespace).

Host A ("engine") runs receive_probe, pinned to one core: the engine core with
cache interests in a browsed type, its instances and their hosts; it counts the
cache events it gets.  Host B ("flooder") runs receive_flood_sender, which sends
precomputed datagrams to 224.0.0.251:5353 from port 5353, paced, with sendmmsg.

1. Throughput: a fixed mix of responses (PTR/SRV/TXT/A of the browsed instances,
   names nobody is interested in, goodbyes) at rising rates.  Per rate: datagrams
   sent; handled = datagrams the engine read (the kernel's UDP InDatagrams of A,
   which counts reads, not arrivals); drops = A's UDP RcvbufErrors (the loss the
   engine causes itself by reading too slowly); cache events against the number
   the mix must give; CPU time of the probe (all its threads, from schedstat).
   handled counts every UDP read on A, so it also counts the engine's own keep-alive
   queries heard back (multicast loop) once records near expiry in the long floods.
   A rate with drops runs once more; N is the highest rate without drops.
2. Memory: FLOOD_SECONDS (default 60) of (a) responses for names nobody is
   interested in (each name new) and (b) garbage (random bytes, cut headers,
   compression loops, oversized counts, mangled responses) at FLOOD_RATE
   (default 10000/s); the probe's RSS before and after.  Then, apart: (c) a chain of
   truncated queries (TC set, known answers) from one address.

  receive_bench.py BUILD_DIR
  receive_bench.py --replay-files DIR   the mix and interests for receive_replay"""

import json
import os
import random
import re
import struct
import subprocess
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
_root = os.path.dirname(os.path.dirname(_here))
sys.path.insert(0, os.path.join(_root, "tests", "lab"))
import lab  # noqa: E402
sys.path.insert(0, os.path.dirname(_here))
import measure  # noqa: E402

RATES = [int(r) for r in os.environ.get("RATES", "5000,10000,20000,40000,80000,160000,240000,320000").split(",")]
RATE_SECONDS = float(os.environ.get("RATE_SECONDS", "3"))
FLOOD_SECONDS = float(os.environ.get("FLOOD_SECONDS", "60"))
FLOOD_RATE = int(os.environ.get("FLOOD_RATE", "10000"))
WARMUP_SECONDS = 2.0
SENDER_RATE = 100000  # about what one sender process reaches here
TC_SECONDS = 10.0
TC_RATE = 2000
GROUP = "224.0.0.251"
MDNS_PORT = 5353

TYPE = "_rbench._tcp.local"
INSTANCES = 4
PTR, A, TXT, SRV = 12, 1, 16, 33


# --- DNS bytes (RFC 1035 section 4.1, no compression) --------------------

def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def rr(owner, rrtype, rdata, ttl=120, flush=False):
    rrclass = 0x0001 | (0x8000 if flush else 0)
    return name(owner) + struct.pack("!HHIH", rrtype, rrclass, ttl, len(rdata)) + rdata


def ptr(owner, target, ttl=4500):
    return rr(owner, PTR, name(target), ttl)


def srv(owner, target, port=7000, ttl=120):
    return rr(owner, SRV, struct.pack("!HHH", 0, 0, port) + name(target), ttl, flush=True)


def txt(owner, *strings, ttl=4500):
    return rr(owner, TXT, b"".join(bytes([len(s)]) + s.encode() for s in strings), ttl, flush=True)


def a_rec(owner, address, ttl=120):
    return rr(owner, A, bytes(int(x) for x in address.split(".")), ttl, flush=True)


def response(answers, additional=()):
    return (struct.pack("!HHHHHH", 0, 0x8400, 0, len(answers), 0, len(additional))
            + b"".join(answers) + b"".join(additional))


def instance(k):
    return f"inst-{k}.{TYPE}"


def host_name(k):
    return f"rbench-host-{k}.local"


def interests():
    """(name, type) pairs of the probe's interests: a browser of TYPE resolving every instance."""
    out = [(TYPE, PTR)]
    for k in range(INSTANCES):
        out += [(instance(k), SRV), (instance(k), TXT), (host_name(k), A)]
    return out


def throughput_mix():
    """[(datagram, cache events it yields once the mix has been seen)], in sending order."""
    mix = []
    for k in range(INSTANCES):
        full = response([ptr(TYPE, instance(k))],
                        [srv(instance(k), host_name(k)), txt(instance(k), "path=/x", f"k={k}"),
                         a_rec(host_name(k), f"198.18.0.{100 + k}")])
        mix.append((full, 4))  # PTR, SRV, TXT, A: each refreshed
        mix.append((response([srv(instance(k), host_name(k)), txt(instance(k), "path=/x", f"k={k}")]), 2))
        mix.append((response([a_rec(host_name(k), f"198.18.0.{100 + k}")]), 1))
        # Names nobody is interested in: another type with its instance, host and address.
        other = f"other-{k}._unwatched._tcp.local"
        mix.append((response([ptr("_unwatched._tcp.local", other)],
                             [srv(other, f"nobody-{k}.local"), txt(other, "a=b"),
                              a_rec(f"nobody-{k}.local", f"198.18.0.{150 + k}")]), 0))
        mix.append((response([a_rec(f"printer-{k}.local", f"198.18.0.{200 + k}")]), 0))
        # Goodbyes: of a browsed instance never announced (passed on as a refresh with
        # TTL 1, not stored) and of a name nobody is interested in.
        mix.append((response([ptr(TYPE, f"gone-{k}.{TYPE}", ttl=0)]), 1))
        mix.append((response([ptr("_unwatched._tcp.local", f"gone-{k}._unwatched._tcp.local", ttl=0)]), 0))
    return mix


def uninterested_templates():
    """Responses whose every name is new per datagram (the sender stamps the @ runs)."""
    s = "@@@@@@@@"
    return [
        response([ptr(f"_u{s}._tcp.local", f"x{s}._u{s}._tcp.local")],
                 [srv(f"x{s}._u{s}._tcp.local", f"h{s}.local"), txt(f"x{s}._u{s}._tcp.local", f"id={s}"),
                  a_rec(f"h{s}.local", "198.18.0.99")]),
        response([a_rec(f"n{s}.local", "198.18.0.98"), a_rec(f"m{s}.local", "198.18.0.97")]),
        response([txt(f"t{s}.local", "k=v", f"s={s}", ttl=0)]),  # a goodbye
        # Instances of a type nobody browses whose names differ only by letter case.
        response([ptr("_printer._tcp.local", f"P{s}._printer._tcp.local"),
                   ptr("_printer._tcp.local", f"p{s}._printer._tcp.local")]),
    ]


def garbage(rng, count):
    """Datagrams that must not parse (or parse into nothing of interest)."""
    hdr = lambda flags, qd=0, an=0, ns=0, ar=0: struct.pack("!HHHHHH", 0, flags, qd, an, ns, ar)  # noqa: E731
    valid = [d for d, _ in throughput_mix() if _ == 0]
    out = []
    for i in range(count):
        kind = i % 8
        if kind == 0:  # random bytes
            out.append(bytes(rng.randrange(256) for _ in range(rng.randrange(12, 1400))))
        elif kind == 1:  # a header cut short
            out.append(bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12))))
        elif kind == 2:  # compression loops: a pointer to itself, two pointing at each other
            loops = [
                hdr(0x8400, an=1) + b"\xc0\x0c" + struct.pack("!HHIH", A, 1, 120, 4) + b"\x01\x02\x03\x04",
                hdr(0x0000, qd=2) + b"\xc0\x10\x00\x01\x00\x01" + b"\xc0\x0c\x00\x01\x00\x01",
                hdr(0x8400, an=1) + b"\x01a\xc0\x0c" + struct.pack("!HHIH", A, 1, 120, 4) + b"\x01\x02\x03\x04",
                hdr(0x8400, an=1) + b"\xc0\xff" + struct.pack("!HHIH", A, 1, 120, 4) + b"\x01\x02\x03\x04",
            ]
            out.append(loops[rng.randrange(len(loops))])
        elif kind == 3:  # counts far beyond the records present
            out.append(hdr(0x8400, qd=rng.choice([0, 0xFFFF]), an=0xFFFF, ns=0xFFFF, ar=0xFFFF)
                       + a_rec("big.local", "198.18.0.2"))
        elif kind == 4:  # a name longer than 255 bytes; a label type that does not exist
            long_name = b"".join(b"\x3f" + b"a" * 63 for _ in range(5)) + b"\x00"
            bad = [hdr(0x8400, an=1) + long_name + struct.pack("!HHIH", A, 1, 120, 4) + b"\x01\x02\x03\x04",
                   hdr(0x8400, an=1) + b"\x45abc\x00" + struct.pack("!HHIH", A, 1, 120, 4) + b"\x01\x02\x03\x04"]
            out.append(bad[rng.randrange(len(bad))])
        elif kind == 5:  # rdata lengths that lie
            owner = name("lie.local")
            bad = [hdr(0x8400, an=1) + owner + struct.pack("!HHIH", A, 1, 120, 200) + b"\x01\x02\x03\x04",
                   hdr(0x8400, an=1) + owner + struct.pack("!HHIH", SRV, 1, 120, 2) + b"\x00\x00",
                   hdr(0x8400, an=1) + owner + struct.pack("!HHIH", A, 1, 120, 16) + bytes(16)]
            out.append(bad[rng.randrange(len(bad))])
        elif kind == 6:  # a response of names nobody wants, with a few bytes flipped
            d = bytearray(valid[rng.randrange(len(valid))])
            for _ in range(rng.randrange(1, 9)):
                d[rng.randrange(len(d))] = rng.randrange(256)
            out.append(bytes(d))
        else:  # a response of names nobody wants, cut anywhere
            d = valid[rng.randrange(len(valid))]
            out.append(d[:rng.randrange(1, len(d))])
    return out


def write_datagrams(path, datagrams):
    with open(path, "wb") as f:
        for d in datagrams:
            assert 0 < len(d) <= 1500
            f.write(struct.pack("!H", len(d)) + d)


# --- measurements on host A ----------------------------------------------

def mdns_queue_bytes(host):
    """Bytes waiting in A's sockets on port 5353, and their drops (/proc/net/udp)."""
    queued = drops = 0
    for line in host.run(["cat", "/proc/net/udp"], check=True).stdout.splitlines()[1:]:
        f = line.split()
        if f[1].endswith(":%04X" % MDNS_PORT):
            queued += int(f[4].split(":")[1], 16)
            drops += int(f[-1])
    return queued, drops


class Probe:
    """receive_probe on host A; commands on stdin, one reply line each."""

    def __init__(self, host, core):
        argv = [lab.binary("receive_probe")]
        if core is not None:
            argv = ["taskset", "-c", str(core)] + argv  # taskset execs: the pid stays the probe's
        self.proc = host.popen(argv, stdin=subprocess.PIPE)
        self.pid = int(self.wait(r"^READY pid=(\d+)").group(1))

    def wait(self, pattern, after=0, timeout=15.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for line in self.proc.output_lines()[after:]:
                m = rx.search(line)
                if m:
                    return m
            if not self.proc.running():
                raise lab.LabError(f"receive_probe exited ({self.proc.returncode}) before {pattern!r}; "
                                   f"stderr: {self.proc.errors()[-2000:]}")
            if time.monotonic() > deadline:
                raise lab.LabError(f"receive_probe: timed out waiting for {pattern!r}")
            time.sleep(0.02)

    def ask(self, line, pattern, timeout=15.0):
        mark = len(self.proc.output_lines())
        self.proc.popen.stdin.write(line + "\n")
        self.proc.popen.stdin.flush()
        return self.wait(pattern, after=mark, timeout=timeout)

    def stats(self, timeout=15.0):
        line = self.ask("stats", r"^STATS .*$", timeout=timeout).group(0)
        return {k: int(v) for k, v in (p.split("=", 1) for p in line.split()[1:])}

    def quit(self):
        try:
            self.proc.popen.stdin.write("quit\n")
            self.proc.popen.stdin.flush()
        except (BrokenPipeError, ValueError):
            pass
        return self.proc.wait(timeout=15)


def events(stats):
    return stats["added"] + stats["changed"] + stats["refreshed"]


class Bench:
    def __init__(self, net, cores):
        self.net = net
        self.a, self.b = net.hosts
        self.sender_cores = list(cores[1:]) if cores else []
        self.probe = Probe(self.a, cores[0] if cores else None)
        deadline = time.monotonic() + 15
        while f" {self.a.ifindex}:2" not in self.probe.ask("sockets", r"^SOCKETS.*$").group(0):
            if time.monotonic() > deadline:
                raise lab.LabError("the engine never opened its IPv4 socket on eth0")
            time.sleep(0.2)
        for owner, rrtype in interests():
            self.probe.ask(f"interest 0 {owner} {rrtype}", r"^OK interest$")

    def flood(self, path, rate, seconds, stamp=False):
        """One paced flood from B, then waits until A has read everything queued.  Returns
        what was sent, handled, dropped, and A's CPU time and stats afterwards.  One sender
        process reaches about SENDER_RATE; a higher rate is split over several, each on a core
        of its own when there are cores to spare."""
        udp0, (_, sock_drops0) = measure.udp_counters(self.a), mdns_queue_bytes(self.a)
        cpu0, wake0 = measure.cpu_seconds(self.probe.pid), measure.wakeups(self.probe.pid)
        count = max(1, -(-rate // SENDER_RATE))
        senders = []
        for k in range(count):
            argv = [lab.binary("receive_flood_sender"), self.b.ipv4, GROUP, str(MDNS_PORT), str(rate / count),
                    str(seconds), path] + (["--stamp"] if stamp else [])
            if self.sender_cores:
                argv = ["taskset", "-c", str(self.sender_cores[k % len(self.sender_cores)])] + argv
            senders.append(self.b.popen(argv))
        results = []
        for proc in senders:
            rc, out, err = proc.wait(timeout=seconds + 30)
            if rc != 0:
                raise lab.LabError(f"receive_flood_sender exited {rc}: {err}")
            results.append(json.loads(out.strip().splitlines()[-1]))
        sent = {"sent": sum(r["sent"] for r in results), "seconds": max(r["seconds"] for r in results),
                "errors": sum(r["errors"] for r in results)}
        # Drained: nothing queued on A's mDNS sockets and the read count standing still.
        deadline = time.monotonic() + 10
        last = None
        while time.monotonic() < deadline:
            queued, _ = mdns_queue_bytes(self.a)
            now = measure.udp_counters(self.a)["InDatagrams"]
            if queued == 0 and now == last:
                break
            last = now
            time.sleep(0.1)
        cpu1, wake1 = measure.cpu_seconds(self.probe.pid), measure.wakeups(self.probe.pid)
        udp1, (_, sock_drops1) = measure.udp_counters(self.a), mdns_queue_bytes(self.a)
        stats = self.probe.stats()
        return {
            "rate": rate,
            "sent": sent["sent"],
            "send_rate": sent["sent"] / sent["seconds"] if sent["seconds"] > 0 else 0.0,
            "send_errors": sent["errors"],
            "handled": udp1["InDatagrams"] - udp0["InDatagrams"],
            "drops": udp1["RcvbufErrors"] - udp0["RcvbufErrors"],
            "in_errors": udp1["InErrors"] - udp0["InErrors"],
            "socket_drops": sock_drops1 - sock_drops0,
            "cpu_s": cpu1 - cpu0,
            "wakeups": wake1 - wake0,
            "stats": stats,
        }


def expected_events(mix, sent):
    per_cycle = sum(e for _, e in mix)
    full, rest = divmod(sent, len(mix))
    return full * per_cycle + sum(e for _, e in mix[:rest])


def throughput(bench):
    mix = throughput_mix()
    path = os.path.join(bench.net.dir, "mix.bin")
    write_datagrams(path, [d for d, _ in mix])
    print(f"mix: {len(mix)} responses of {min(len(d) for d, _ in mix)}-{max(len(d) for d, _ in mix)} bytes, "
          f"{sum(1 for _, e in mix if e)} with records of interest ({sum(e for _, e in mix)} cache events), "
          f"{sum(1 for _, e in mix if not e)} without; {RATE_SECONDS:g} s per rate", flush=True)
    # The first pass stores the records (Added); afterwards every one of them is a refresh.
    bench.flood(path, 1000, 1.0)
    steps = []
    over = 0
    for rate in RATES:
        # A rate with drops is run once more: a stall of a few milliseconds that is not the
        # engine's (the core shared with another process) fills the receive buffer too.
        for attempt in (1, 2):
            before = events(bench.probe.stats())
            s = bench.flood(path, rate, RATE_SECONDS)
            s["events"] = events(s["stats"]) - before
            s["expected"] = expected_events(mix, s["sent"])
            per = s["cpu_s"] / s["handled"] * 1e6 if s["handled"] else float("nan")
            s["us_per"] = per
            lost = s["sent"] - s["handled"] - s["drops"]
            print(f"  rate {rate:6}/s{' (again)' if attempt == 2 else '        '}: sent {s['sent']:7} "
                  f"(at {s['send_rate']:7.0f}/s) handled {s['handled']:7} drops {s['drops']:6} "
                  f"lost elsewhere {lost:6} events {s['events']:7} of {s['expected']:7} "
                  f"CPU {s['cpu_s']:.3f} s = {per:5.2f} us/datagram, "
                  f"{s['handled'] / s['wakeups'] if s['wakeups'] else float('nan'):.1f} datagrams/wake-up",
                  flush=True)
            if not s["drops"]:
                break
        steps.append(s)
        over = over + 1 if s["drops"] else 0
        if over >= 2:
            break  # two rates in a row beyond what the engine reads: the rest says nothing new
    good = [s for s in steps if not s["drops"]]
    if good:
        achieved = lambda s: int(min(s["rate"], round(s["send_rate"])))  # noqa: E731
        best = max(good, key=achieved)
        below = [s["rate"] for s in steps if s["drops"] and s["rate"] < best["rate"]]
        if below:
            print(f"  note: drops at the lower rate(s) {below} twice in a row", flush=True)
        n = achieved(best)
        print(f"receive: {n} responses/s without loss, {best['us_per']:.2f} us CPU per datagram", flush=True)
    else:
        print(f"receive: 0 responses/s without loss, {steps[0]['us_per']:.2f} us CPU per datagram", flush=True)
    return steps


def memory(bench):
    rng = random.Random(6762)
    paths = {"a": os.path.join(bench.net.dir, "uninterested.bin"), "b": os.path.join(bench.net.dir, "garbage.bin")}
    write_datagrams(paths["a"], uninterested_templates())
    write_datagrams(paths["b"], garbage(rng, 4000))
    kinds = [("a", "responses for names nobody is interested in", True),
             ("b", "garbage (random bytes, cut headers, compression loops, oversized counts, mangled)", False)]
    print(f"memory: {FLOOD_SECONDS:g} s of each kind at {FLOOD_RATE}/s", flush=True)
    for key, _, stamp in kinds:  # warm up the allocator on both kinds first
        bench.flood(paths[key], FLOOD_RATE, WARMUP_SECONDS, stamp=stamp)
    first = bench.probe.stats()
    last = first
    for key, label, stamp in kinds:
        s = bench.flood(paths[key], FLOOD_RATE, FLOOD_SECONDS, stamp=stamp)
        st = s["stats"]
        print(f"  flood ({key}) {label}: sent {s['sent']} (at {s['send_rate']:.0f}/s) handled {s['handled']} "
              f"drops {s['drops']}; RSS {last['rss_kb']} -> {st['rss_kb']} kB, cache records "
              f"{last['records']} -> {st['records']}, fds {last['fds']} -> {st['fds']}, "
              f"CPU {s['cpu_s']:.2f} s", flush=True)
        last = st
    # Still alive and still handling: a short pass of the mix must give its events.
    mix = throughput_mix()
    path = os.path.join(bench.net.dir, "mix.bin")
    before = events(bench.probe.stats())
    s = bench.flood(path, 1000, 1.0)
    got, want = events(s["stats"]) - before, expected_events(mix, s["sent"])
    print(f"  after the floods: {s['sent']} responses of the mix gave {got} of {want} cache events", flush=True)
    print(f"flood: RSS before {first['rss_kb']} kB, after {last['rss_kb']} kB", flush=True)
    truncated_chain(bench)


def truncated_chain(bench):
    """Queries with TC set from one address, each within 500 ms of the last: every part
    appends its known answers to the one pending query (RFC 6762 section 7.2), and each
    part renews its time stamp.  Shown apart from the two floods above."""
    seconds = min(FLOOD_SECONDS, TC_SECONDS)
    answers = [ptr("_tc._tcp.local", f"known-{i}._tc._tcp.local") for i in range(8)]
    part = (struct.pack("!HHHHHH", 0, 0x0200, 1, len(answers), 0, 0)  # TC, one question
            + name("_tc._tcp.local") + struct.pack("!HH", PTR, 1) + b"".join(answers))
    path = os.path.join(bench.net.dir, "truncated.bin")
    write_datagrams(path, [part])
    before = bench.probe.stats()
    s = bench.flood(path, TC_RATE, seconds)
    st = s["stats"]
    print(f"  flood (c) truncated queries (TC, 8 known answers each) from one address: sent {s['sent']} "
          f"(at {s['send_rate']:.0f}/s) handled {s['handled']} drops {s['drops']}; "
          f"RSS {before['rss_kb']} -> {st['rss_kb']} kB", flush=True)


def write_replay_files(directory):
    """The mix and the interests for receive_replay (no lab needed)."""
    write_datagrams(os.path.join(directory, "mix.bin"), [d for d, _ in throughput_mix()])
    with open(os.path.join(directory, "interests.txt"), "w") as f:
        f.write("".join(f"{owner} {rrtype}\n" for owner, rrtype in interests()))


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--replay-files":
        write_replay_files(sys.argv[2])
        return 0
    ok, why = lab.lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {why}")
        return 0
    os.environ.setdefault("TMDNS_BUILD_DIR", sys.argv[1] if len(sys.argv) > 1 else "build")
    os.environ.pop("TMDNS_TRACE", None)  # tracing would measure the trace writer
    for exe in ("receive_probe", "receive_flood_sender"):
        if not os.access(lab.binary(exe), os.X_OK):
            print(f"bench/receive: {lab.binary(exe)} is not built", file=sys.stderr)
            return 1
    cores = None
    if subprocess.run(["sh", "-c", "command -v taskset"], capture_output=True).returncode == 0:
        allowed = sorted(os.sched_getaffinity(0))
        if len(allowed) >= 2:
            cores = tuple(allowed[-1:-6:-1])  # the engine's core, then the senders' cores
    print(f"engine: receive_probe on lab host A, {'pinned to core %d' % cores[0] if cores else 'not pinned'}; "
          f"senders on host B{', cores %s' % list(cores[1:]) if cores else ''}; datagrams to {GROUP}:{MDNS_PORT}",
          flush=True)
    t0 = time.monotonic()
    with lab.Lab(2, names=["engine", "flooder"]) as net:
        bench = Bench(net, cores)
        print(f"receive buffer granted to the engine's sockets: {measure.granted_rcvbuf(bench.a)} bytes "
              f"(as the kernel reports it)", flush=True)
        try:
            throughput(bench)
            memory(bench)
        finally:
            rc, _, err = bench.probe.quit()
            if rc != 0:
                print(f"receive_probe exited {rc}: {err[-2000:]}", file=sys.stderr)
    print(f"(took {time.monotonic() - t0:.0f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
