"""Helpers of the engine lab tests: the probe on a host, a raw UDP sender for
the peers (Python sockets inside a lab host), and DNS message bytes."""

import os
import re
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lab  # noqa: E402

# argv: src_ip sport dst_ip dport hexpayload [hexpayload...]; one datagram each,
# sent out of the interface that holds src_ip (multicast included).
SENDER = r"""
import socket, sys, time
src, sport, dst, dport = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((src, sport))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(src))
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_LOOP, 0)
for h in sys.argv[5:]:
    if h.startswith("sleep:"):
        time.sleep(float(h[6:]))
        continue
    s.sendto(bytes.fromhex(h), (dst, dport))
"""

GROUP = "224.0.0.251"


def send(host, src, payloads, sport=5353, dst=GROUP, dport=5353):
    """Sends each payload (bytes, or a float: seconds to wait) from src:sport."""
    args = [p.hex() if isinstance(p, (bytes, bytearray)) else f"sleep:{p}" for p in payloads]
    host.python(SENDER, src, str(sport), dst, str(dport), *args, check=True, timeout=30)


# --- DNS bytes (RFC 1035 section 4.1) ------------------------------------

def header(flags, qd=0, an=0, ns=0, ar=0, ident=0):
    return struct.pack("!HHHHHH", ident, flags, qd, an, ns, ar)


RESPONSE = 0x8400  # QR, AA
QUERY = 0x0000
TC = 0x0200


def name(text):
    out = b""
    for label in text.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def a_record(owner, address, ttl=120, flush=False):
    rrclass = 0x0001 | (0x8000 if flush else 0)
    rdata = bytes(int(x) for x in address.split("."))
    return name(owner) + struct.pack("!HHIH", 1, rrclass, ttl, len(rdata)) + rdata


def question(owner, qtype=1):
    return name(owner) + struct.pack("!HH", qtype, 1)


def response(*records):
    return header(RESPONSE, an=len(records)) + b"".join(records)


# --- the probe -------------------------------------------------------------

class Probe:
    """enginelab_probe on a host; commands on stdin, lines on stdout."""

    def __init__(self, host, trace_path=None, env=None):
        e = dict(env or {})
        if trace_path:
            e["TMDNS_TRACE"] = f"5:{trace_path}"
        self.trace_path = trace_path
        self.host = host
        self.proc = host.popen([lab.binary("enginelab_probe")], env=e, stdin=subprocess.PIPE)
        self.ready = self.wait(r"^READY .*$")

    def cmd(self, line):
        self.proc.popen.stdin.write(line + "\n")
        self.proc.popen.stdin.flush()

    def lines(self):
        return self.proc.output_lines()

    def mark(self):
        """Position for wait/after: the number of lines so far."""
        return len(self.lines())

    def after(self, mark, pattern=None):
        rx = re.compile(pattern) if pattern else None
        return [l for l in self.lines()[mark:] if rx is None or rx.search(l)]

    def wait(self, pattern, after=0, timeout=10.0):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for l in self.lines()[after:]:
                m = rx.search(l)
                if m:
                    return m
            if not self.proc.running():
                raise lab.LabError(f"probe exited ({self.proc.returncode}) before {pattern!r}\n"
                                   f"stderr: {self.proc.errors()[-3000:]}")
            if time.monotonic() > deadline:
                raise lab.LabError(f"timed out waiting for {pattern!r}; output:\n"
                                   + "\n".join(self.lines()[after:][-40:]))
            time.sleep(0.02)

    def ask(self, line, pattern, timeout=10.0):
        m = self.mark()
        self.cmd(line)
        return self.wait(pattern, after=m, timeout=timeout)

    def trace(self):
        if not self.trace_path or not os.path.exists(self.trace_path):
            return ""
        with open(self.trace_path, errors="replace") as f:
            return f.read()

    def quit(self):
        self.cmd("quit")
        return self.proc.wait(timeout=15)


def fields(line):
    """key=value pairs of a probe line."""
    return dict(p.split("=", 1) for p in line.split()[1:] if "=" in p)
