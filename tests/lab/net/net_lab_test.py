"""The engine's network layer on lab hosts, driven by netlab_probe.

Host A has eth0 on network 0 (with host B, and a second IPv4 address) and eth1
on network 1 (with host C).  The probe on A opens the sockets through the
interface manager and reports what it receives, sends and hears from the
change handling.  Checked:
  - one socket per interface and family, also with two IPv4 addresses;
  - multicast and unicast datagrams from B and C reach the socket of their
    interface once, with that interface as arrival index, judged local;
  - a datagram longer than the receive buffer is a receive error, not data;
  - a send on interface 0 goes out once per interface and family (captured
    on both bridges) and comes back recognised as A's own;
  - a unicast send reaches the peer once;
  - address added/removed and link down/up close and open sockets and fire
    Added/Removed.
"""

import json
import os
import struct
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))
import lab  # noqa: E402

SECOND_ADDR = "198.18.0.101"
EXTRA_ADDR = "198.18.0.150"

# Sends each datagram of argv[1]: a JSON list of [family, dst, ifname, payload hex].
SENDER = r"""
import json, socket, struct, sys
for fam, dst, ifname, payload in json.loads(sys.argv[1]):
    idx = socket.if_nametoindex(ifname)
    data = bytes.fromhex(payload)
    if fam == 4:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                     socket.inet_aton("0.0.0.0") * 2 + struct.pack("=I", idx))
        s.sendto(data, (dst, 5353))
    else:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
        s.sendto(data, (dst, 5353, 0, idx))
    s.close()
"""

failures = []


def check(cond, what):
    print(("ok   " if cond else "FAIL ") + what, flush=True)
    if not cond:
        failures.append(what)


def query(tag):
    """A DNS query for "<tag>.local" type A, class IN."""
    name = b"".join(bytes([len(label)]) + label.encode() for label in (tag, "local")) + b"\0"
    return struct.pack("!6H", 0, 0, 1, 0, 0, 0) + name + struct.pack("!2H", 1, 1)


def send_from(host, batch):
    rows = [[fam, dst, ifname, payload.hex()] for fam, dst, ifname, payload in batch]
    host.run([lab.PYTHON, "-c", SENDER, json.dumps(rows)], check=True, timeout=10)


class Probe:
    def __init__(self, host, *args):
        self.proc = host.popen([lab.binary("netlab_probe"), *args], stdin=subprocess.PIPE)
        self.wait_for(lambda e: e["event"] == "ready", "ready")

    def events(self):
        out = []
        for line in self.proc.output_lines():
            line = line.strip()
            if line.startswith("{"):
                out.append(json.loads(line))
        return out

    def wait_for(self, pred, what, timeout=10, start=0):
        deadline = time.monotonic() + timeout
        while True:
            for e in self.events()[start:]:
                if pred(e):
                    return e
            if not self.proc.running():
                raise lab.LabError(f"probe exited before {what}: {self.proc.errors()[-2000:]}")
            if time.monotonic() > deadline:
                raise lab.LabError(f"timed out waiting for {what}; events: {self.events()[start:]}")
            time.sleep(0.05)

    def command(self, line):
        self.proc.popen.stdin.write(line + "\n")
        self.proc.popen.stdin.flush()

    def sockets(self):
        return [e for e in self.events() if e["event"] == "sockets"][-1]["list"]

    def mark(self):
        return len(self.events())


def socket_keys(sockets):
    return sorted((s["if"], s["family"]) for s in sockets)


def received(probe, name, start=0):
    return [e for e in probe.events()[start:] if e["event"] == "recv" and e["name"] == name + ".local."]


def receive_checks(probe, a, b, c, strict_socket):
    """Datagrams from B (network 0) and C (network 1) reach A once each, for the
    interface they arrived on. strict_socket: also on that interface's own socket
    (true with SO_BINDTODEVICE; without it unicast lands on the last bound socket
    and only the arrival index routes it)."""
    a0, a1 = a.interface(0), a.interface(1)
    c1 = c.interface(1)
    mode = "" if strict_socket else " (no device binding)"
    start = probe.mark()
    plan = [  # (tag, sender, family, dst, sender's ifname, A's interface)
        ("b-mc4", b, 4, "224.0.0.251", "eth0", a0),
        ("b-uc4", b, 4, a0.ipv4, "eth0", a0),
        ("b-uc4second", b, 4, SECOND_ADDR, "eth0", a0),
        ("b-mc6", b, 6, "ff02::fb", "eth0", a0),
        ("b-uc6", b, 6, a0.ipv6_link_local, "eth0", a0),
        ("c-mc4", c, 4, "224.0.0.251", c1.name, a1),
        ("c-uc4", c, 4, a1.ipv4, c1.name, a1),
        ("c-mc6", c, 6, "ff02::fb", c1.name, a1),
        ("c-uc6", c, 6, a1.ipv6_link_local, c1.name, a1),
    ]
    for host in (b, c):
        send_from(host, [(fam, dst, ifname, query(tag)) for tag, h, fam, dst, ifname, _ in plan if h is host])
    # After the last datagram of each sender, something whose arrival proves the rest passed.
    send_from(b, [(4, "224.0.0.251", "eth0", b"\xab" * 2000), (4, "224.0.0.251", "eth0", query("b-after"))])
    probe.wait_for(lambda e: e.get("name") == "b-after.local.", "b-after", start=start)
    time.sleep(0.3)
    for tag, host, fam, dst, _, itf in plan:
        got = received(probe, tag, start)
        handled = [e for e in got if e["if"] != 0]
        check(len(handled) == 1, f"{tag}{mode}: handled once ({got})")
        if handled:
            e = handled[0]
            # Multicast is always handled on the socket of its interface (the copy on another
            # socket is dropped); unicast without device binding wherever it landed.
            on_socket = e["sock_if"] == itf.ifindex or not (strict_socket or e["multicast"])
            check(on_socket and e["arrival"] == itf.ifindex and e["if"] == itf.ifindex,
                  f"{tag}{mode}: for {itf.name} by its arrival index ({e['sock_if']})")
            check(e["local"] and not e["own"], f"{tag}{mode}: local, not own")
            check(e["multicast"] == dst.startswith(("224.", "ff02")), f"{tag}{mode}: multicast flag")
    errors = [e for e in probe.events()[start:] if e["event"] == "recv_error"]
    check(any(e["status"] == "truncated" for e in errors),
          f"2000-byte datagram reported as a receive error{mode}: {errors}")
    check(not [e for e in probe.events()[start:] if e["event"] == "recv" and e["len"] >= 1500],
          "no part of the long datagram was handed over")


def main():
    lab.skip_unless_available()
    with lab.Lab(3, names=["hosta", "hostb", "hostc"]) as net:
        a, b, c = net.hosts
        net.connect(a, 1)
        net.connect(c, 1)
        c.link_down(cable=True)  # C sits on network 1 only
        a.add_address(f"{SECOND_ADDR}/24")
        a0, a1 = a.interface(0), a.interface(1)
        c1 = c.interface(1)

        probe = Probe(a)
        # -- sockets -------------------------------------------------------
        sockets = probe.sockets()
        check(socket_keys(sockets) == sorted([(a0.ifindex, 4), (a0.ifindex, 6), (a1.ifindex, 4), (a1.ifindex, 6)]),
              f"one socket per interface and family: {sockets}")
        eth0v4 = [s for s in sockets if s["if"] == a0.ifindex and s["family"] == 4]
        check(len(eth0v4) == 1 and eth0v4[0]["addresses"] == 2 and eth0v4[0]["addr"] == a0.ipv4,
              "eth0's IPv4 socket serves both of its addresses")

        receive_checks(probe, a, b, c, strict_socket=True)

        # -- sending -------------------------------------------------------
        cap0 = net.capture(net=0, bpf="udp port 5353")
        cap1 = net.capture(net=1, bpf="udp port 5353")
        start = probe.mark()
        probe.command("send 0 0 a-all")
        sent = probe.wait_for(lambda e: e["event"] == "sent" and e["tag"] == "a-all", "sent a-all", start=start)
        check(sent["ok"], f"send on every interface reports success: {sent}")
        probe.command(f"send {a0.ifindex} 4 a-uc {b.ipv4}")
        sent = probe.wait_for(lambda e: e["event"] == "sent" and e["tag"] == "a-uc", "sent a-uc", start=start)
        check(sent["ok"], f"unicast send reports success: {sent}")
        probe.command(f"send {a1.ifindex} 6 a-v6-on-eth1")
        probe.wait_for(lambda e: e["event"] == "sent" and e["tag"] == "a-v6-on-eth1", "sent v6", start=start)
        time.sleep(0.5)
        marker = query("a-all")[12:]
        for cap, itf, label in ((cap0, a0, "network 0"), (cap1, a1, "network 1")):
            pkts = [p for p in lab.mdns_packets(cap.stop()) if p.src_mac == itf.mac and marker in p.payload]
            dsts = sorted(p.dst for p in pkts)
            check(dsts == ["224.0.0.251", "ff02::fb"], f"a-all on {label}: once per family ({dsts})")
        uc = [p for p in lab.mdns_packets(cap0.packets()) if query("a-uc")[12:] in p.payload]
        check([(p.src, p.dst, p.dport) for p in uc] == [(a0.ipv4, b.ipv4, 5353)], f"a-uc to B once: {uc}")
        v6only = [p for p in lab.mdns_packets(cap0.packets() + cap1.packets()) if query("a-v6-on-eth1")[12:] in p.payload]
        check([p.dst for p in v6only] == ["ff02::fb"] and v6only[0].src_mac == a1.mac,
              f"family filter: only IPv6 on eth1 ({v6only})")
        own = received(probe, "a-all", start)
        check(sorted((e["sock_if"], e["src"].count(":") > 0) for e in own) ==
              sorted([(a0.ifindex, False), (a0.ifindex, True), (a1.ifindex, False), (a1.ifindex, True)]),
              f"A's own multicast came back once per socket: {own}")
        check(own and all(e["own"] for e in own), "and is recognised as A's own")

        # -- address changes -----------------------------------------------
        fds_before = {(s["if"], s["family"]): s["fd"] for s in probe.sockets()}
        start = probe.mark()
        a.add_address(f"{EXTRA_ADDR}/24")
        added = probe.wait_for(lambda e: e["event"] == "added" and e["if"] == a0.ifindex and e["family"] == 4,
                               "added after address add", start=start)
        check(added["scope"] == "address", f"a further address on a served link is told as such: {added}")
        time.sleep(0.3)
        fds_after = {(s["if"], s["family"]): s["fd"] for s in probe.sockets()}
        check(fds_after == fds_before, "a further address keeps the interface's sockets")
        start = probe.mark()
        a.del_address(f"{EXTRA_ADDR}/24")
        probe.wait_for(lambda e: e["event"] == "removed" and e["if"] == a0.ifindex and e["family"] == 4,
                       "removed after address delete", start=start)

        start = probe.mark()
        a.link_down("eth1")
        for fam in (4, 6):
            probe.wait_for(lambda e, fam=fam: e["event"] == "removed" and e["if"] == a1.ifindex and e["family"] == fam,
                           f"removed v{fam} after link down", start=start)
        probe.wait_for(lambda e: e["event"] == "sockets" and a1.ifindex not in [s["if"] for s in e["list"]],
                       "eth1's sockets closed", start=start)
        print("ok   link down: eth1's sockets closed, Removed for both families")
        start = probe.mark()
        a.link_up("eth1")
        for fam in (4, 6):
            probe.wait_for(lambda e, fam=fam: e["event"] == "added" and e["if"] == a1.ifindex and e["family"] == fam,
                           f"added v{fam} after link up", timeout=15, start=start)
        ups = [e for e in probe.events()[start:] if e["event"] == "added" and e["if"] == a1.ifindex]
        check([e["scope"] for e in ups][:1] == ["interface"], f"the link that came back is told as a new link: {ups}")
        probe.wait_for(lambda e: e["event"] == "sockets" and
                       sorted(s["family"] for s in e["list"] if s["if"] == a1.ifindex) == [4, 6],
                       "eth1's sockets open again", start=start)
        print("ok   link up: eth1's sockets open again, Added for both families")
        start = probe.mark()
        send_from(c, [(4, "224.0.0.251", c1.name, query("c-again")), (6, "ff02::fb", c1.name, query("c-again6"))])
        for tag in ("c-again", "c-again6"):
            e = probe.wait_for(lambda e, tag=tag: e.get("name") == tag + ".local.", tag, start=start)
            check(e["sock_if"] == a1.ifindex and e["if"] == a1.ifindex, f"{tag}: received on eth1 after link up")

        probe.command("quit")
        rc, _, err = probe.proc.wait(10)
        check(rc == 0, f"probe exits cleanly ({rc}) {err[-500:]}")
        stray = [e for e in probe.events() if e["event"] == "error"]
        check(not stray, f"no errors reported: {stray}")

        # -- without SO_BINDTODEVICE (kernels before 5.7 without CAP_NET_RAW) --
        probe = Probe(a, "--no-bind-to-device")
        check(socket_keys(probe.sockets()) == sorted([(a0.ifindex, 4), (a0.ifindex, 6), (a1.ifindex, 4),
                                                      (a1.ifindex, 6)]), "fallback: the same sockets")
        receive_checks(probe, a, b, c, strict_socket=False)
        probe.command("quit")
        rc, _, err = probe.proc.wait(10)
        check(rc == 0, f"fallback probe exits cleanly ({rc}) {err[-500:]}")

    if failures:
        print(f"\nFAIL: {len(failures)} checks")
        return 1
    print("\nOK")
    return 0


if __name__ == "__main__":
    sys.exit(main())
