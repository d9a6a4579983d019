"""Helpers of the dovex lab and interop tests: the `dovex advertise` process on a
lab host, raw mDNS senders on a host, and reading captures.

Everything here runs inside lab hosts (tests/lab/lab.py); nothing opens an mDNS
socket in the machine's own namespace."""

from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
import unittest

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
sys.path.insert(0, os.path.dirname(_here))  # tests/lab: lab.py
import lab  # noqa: E402
import mdnswire as w  # noqa: E402


def dovex() -> str:
    return lab.binary("dovex")


class LabCase(unittest.TestCase):
    """A test class on one lab of HOSTS hosts (own machine ids), built once for the
    class: self.net, self.hosts, and self.a, self.b for the first two."""
    HOSTS = 2

    @classmethod
    def setUpClass(cls):
        lab.skip_unless_available()
        cls.net = lab.Lab(cls.HOSTS, machine_id=True)
        cls.hosts = cls.net.hosts
        cls.a = cls.hosts[0]
        cls.b = cls.hosts[1] if cls.HOSTS > 1 else None

    @classmethod
    def tearDownClass(cls):
        cls.net.close()


class ScenarioCase(LabCase):
    """A LabCase whose one scenario runs in setUpClass (cls._scenario()); each test then
    checks one property of what it recorded. The lab goes when the scenario fails."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        try:
            cls._scenario()
        except BaseException:
            cls.net.close()
            raise

    @classmethod
    def _scenario(cls):
        raise NotImplementedError


def wait_until(predicate, timeout: float, what: str, step: float = 0.02):
    """Polls predicate until it returns something true; LabError after timeout."""
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() > deadline:
            raise lab.LabError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(step)


class DovexProcess:
    """A `dovex SUBCOMMAND --json ...` process on a host, its standard input a pipe
    for commands, its standard output one JSON object per line."""

    def __init__(self, host: "lab.Host", argv, env=None):
        self.host = host
        self.argv = list(argv)
        self.started = time.time()
        self.proc = host.popen(self.argv, stdin=subprocess.PIPE, env=env)

    @property
    def pid(self) -> int:
        return self.proc.pid

    def lines(self) -> list[dict]:
        out = []
        for line in self.proc.output_lines():
            line = line.strip()
            if line:
                out.append(json.loads(line))  # every line must be one JSON object
        return out

    def of(self, event: str, state: str | None = None, **fields) -> list[dict]:
        """The lines of one event (and state), whose fields equal the given ones."""
        return [e for e in self.lines() if e.get("event") == event
                and (state is None or e.get("state") == state)
                and all(e.get(k) == v for k, v in fields.items())]

    def wait_of(self, event: str, state: str, count: int = 1, timeout: float = 10.0,
                **fields) -> dict:
        def got():
            evs = self.of(event, state, **fields)
            if len(evs) >= count:
                return evs[count - 1]
            if not self.proc.running():
                raise lab.LabError(f"dovex exited ({self.proc.returncode}) before '{state}': "
                                   f"{self.proc.output()}\n{self.proc.errors()}")
            return None
        return wait_until(got, timeout, f"'{event}' '{state}' #{count} {fields} from {self.argv}")

    def wait_line(self, event: str, count: int = 1, timeout: float = 5.0) -> dict:
        def got():
            evs = [e for e in self.lines() if e.get("event") == event]
            return evs[count - 1] if len(evs) >= count else None
        return wait_until(got, timeout, f"'{event}' line from {self.argv}")

    def command(self, line: str) -> None:
        self.proc.popen.stdin.write(line + "\n")
        self.proc.popen.stdin.flush()

    def stop(self, how: str = "stop", timeout: float = 10.0):
        """Ends the run by the command "stop", SIGTERM, SIGINT or SIGHUP; returns
        (returncode, stdout, stderr, exit time)."""
        if how == "stop":
            self.command("stop")
        elif how == "SIGTERM":
            self.proc.send_signal(signal.SIGTERM)
        elif how == "SIGINT":
            self.proc.send_signal(signal.SIGINT)
        elif how == "SIGHUP":
            self.proc.send_signal(signal.SIGHUP)
        else:
            raise ValueError(how)
        rc, out, err = self.proc.wait(timeout)
        return rc, out, err, time.time()

    def stop_cleanly(self, how: str = "stop", timeout: float = 10.0) -> None:
        """stop(), and the run must have ended with status 0."""
        rc, _, err, _ = self.stop(how, timeout)
        assert rc == 0, f"{' '.join(self.argv[:2])} ended with {rc}: {err}"

    def rss_kib(self) -> int:
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise lab.LabError("no VmRSS")


class Advertiser(DovexProcess):
    """`dovex advertise --json ...` on a host."""

    def __init__(self, host: "lab.Host", type_: str, name: str | None = None, port: int = 0,
                 txt=(), extra=(), env=None):
        argv = [dovex(), "advertise", "--json", "--type", type_]
        if name is not None:
            argv += ["--name", name]
        if port:
            argv += ["--port", str(port)]
        for item in txt:
            argv += ["--txt", item]
        argv += list(extra)
        super().__init__(host, argv, env=env)

    def events(self, state: str | None = None) -> list[dict]:
        return self.of("advertise", state)

    def wait_event(self, state: str, count: int = 1, timeout: float = 10.0) -> dict:
        return self.wait_of("advertise", state, count, timeout)


class Browser(DovexProcess):
    """`dovex browse --json --type TYPE ...` on a host."""

    def __init__(self, host: "lab.Host", type_: str, extra=(), env=None):
        super().__init__(host, [dovex(), "browse", "--json", "--type", type_, *extra], env=env)

    def instances(self, state: str = "added") -> list[str]:
        return [e["instance"] for e in self.of("browse", state)]


class Querier(DovexProcess):
    """`dovex query --json --name NAME --rrtype TYPE ...` on a host."""

    def __init__(self, host: "lab.Host", name: str, rrtype: str, extra=(), env=None):
        super().__init__(host, [dovex(), "query", "--json", "--name", name, "--rrtype", rrtype,
                                *extra], env=env)


# A sender of raw datagrams on a host: payloads as hex on standard input.
_SENDER = r"""
import socket, struct, sys, time
src, sport, dst, dport, gap = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, sport))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
if src != "0.0.0.0":
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
for line in sys.stdin.read().split():
    s.sendto(bytes.fromhex(line), (dst, dport))
    if gap:
        time.sleep(gap)
print(s.getsockname()[1])
"""


def send(host: "lab.Host", payloads, sport: int = 5353, src: str | None = None,
         dst: str = w.MDNS_GROUP, dport: int = w.MDNS_PORT, gap: float = 0.0) -> int:
    """Sends the datagrams from host (source address src, default the host's
    eth0 address; source port sport, 0 for an ephemeral one). Returns the port."""
    cp = host.run([lab.PYTHON, "-c", _SENDER, src or host.ipv4, str(sport), dst, str(dport),
                   str(gap)], input="\n".join(p.hex() for p in payloads) + "\n", check=True,
                  timeout=60)
    return int(cp.stdout.split()[-1])


def parsed(packets, src: str | None = None, dst: str | None = None, responses: bool | None = None):
    """(packet, message) for each well-formed mDNS datagram of the capture."""
    out = []
    for p in packets:
        if src is not None and p.src != src:
            continue
        if dst is not None and p.dst != dst:
            continue
        m = w.try_parse(p.payload)
        if m is None:
            continue
        if responses is not None and w.is_response(m) != responses:
            continue
        out.append((p, m))
    return out


def probes_for(packets, src: str, instance: str):
    """Our probes: queries from src with an ANY question for the instance and an
    authority SRV record for it (RFC 6762 section 8.1)."""
    out = []
    for p, m in parsed(packets, src=src, responses=False):
        if any(q.type == w.TYPE_ANY and w.norm(q.name) == w.norm(instance) for q in m.questions) \
                and w.find(m.authority, instance, w.TYPE_SRV):
            out.append((p, m))
    return out


def announcements(packets, src: str, service_type: str, instance: str):
    """Responses from src that carry the service PTR to the instance with a
    non-zero TTL in the answer section."""
    out = []
    for p, m in parsed(packets, src=src, responses=True):
        ptrs = [rr for rr in w.find(m.answers, service_type, w.TYPE_PTR)
                if w.norm(rr.data) == w.norm(instance) and rr.ttl > 0]
        if ptrs:
            out.append((p, m))
    return out
