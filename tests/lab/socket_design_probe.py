"""Proof of the receive-socket design for mDNS on Linux, before the engine's
network layer is built on it.

Host A has two interfaces: eth0 on network 0 (with host B, and a second IPv4
address) and eth1 on network 1 (with host C).  On A we open, per interface and
family, one UDP socket bound to the wildcard address on port 5353 and check
that each socket receives exactly the multicast and unicast datagrams that
arrived on its own interface, once each, with the arrival interface in the
PKTINFO control message.  The recipe (RFC 6762 section 5 and 11: one socket
per interface, answers stay on the link):

    SO_REUSEADDR, SO_BINDTODEVICE(ifname), bind 0.0.0.0:5353
    IP_ADD_MEMBERSHIP 224.0.0.251 on the interface, IP_MULTICAST_ALL = 0,
    IP_MULTICAST_IF, IP_PKTINFO
    -- and for IPv6 --
    SO_REUSEADDR, SO_BINDTODEVICE(ifname), IPV6_V6ONLY, bind [::]:5353
    IPV6_JOIN_GROUP ff02::fb on the ifindex, IPV6_MULTICAST_ALL = 0,
    IPV6_MULTICAST_IF, IPV6_RECVPKTINFO

Variants that leave options out show which of them are needed; their outcome
is printed as findings.  The recipe (as root and as uid 65534) and the
fallback without SO_BINDTODEVICE (route by PKTINFO) are asserted.
"""

import collections
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

# Runs on host A: opens the sockets of one variant, receives for `duration`
# seconds, prints one JSON object.  argv[1] is the variant's JSON.
PROBE = r"""
import errno, json, select, socket, struct, sys, time
IP_PKTINFO, IP_MULTICAST_ALL, IPV6_MULTICAST_ALL = 8, 49, 29
IPV6_RECVPKTINFO, IPV6_PKTINFO = 49, 50
cfg = json.loads(sys.argv[1])
socks, errors = {}, {}
def opt(s, level, name, value, what):
    try:
        s.setsockopt(level, name, value)
    except OSError as e:
        raise OSError(e.errno, f"{what}: {errno.errorcode.get(e.errno, e.errno)}")
for c in cfg["sockets"]:
    fam = socket.AF_INET if c["family"] == 4 else socket.AF_INET6
    s = socket.socket(fam, socket.SOCK_DGRAM)
    idx = socket.if_nametoindex(c["ifname"])
    try:
        if c.get("reuseaddr", True):
            opt(s, socket.SOL_SOCKET, socket.SO_REUSEADDR, 1, "SO_REUSEADDR")
        if c.get("bindtodevice", True):
            opt(s, socket.SOL_SOCKET, socket.SO_BINDTODEVICE, c["ifname"].encode(), "SO_BINDTODEVICE")
        if fam == socket.AF_INET:
            group = socket.inet_aton("224.0.0.251")
            local = socket.inet_aton(c["addr"])
            try:
                s.bind(("0.0.0.0", 5353))
            except OSError as e:
                raise OSError(e.errno, "bind: " + errno.errorcode.get(e.errno, str(e.errno)))
            if c.get("join", True):
                opt(s, socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP, group + local, "IP_ADD_MEMBERSHIP")
            if c.get("mcast_all0", True):
                opt(s, socket.IPPROTO_IP, IP_MULTICAST_ALL, 0, "IP_MULTICAST_ALL")
            opt(s, socket.IPPROTO_IP, socket.IP_MULTICAST_IF, local, "IP_MULTICAST_IF")
            opt(s, socket.IPPROTO_IP, IP_PKTINFO, 1, "IP_PKTINFO")
        else:
            opt(s, socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1, "IPV6_V6ONLY")
            try:
                s.bind(("::", 5353))
            except OSError as e:
                raise OSError(e.errno, "bind: " + errno.errorcode.get(e.errno, str(e.errno)))
            if c.get("join", True):
                opt(s, socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                    socket.inet_pton(socket.AF_INET6, "ff02::fb") + struct.pack("=I", idx),
                    "IPV6_JOIN_GROUP")
            if c.get("mcast_all0", True):
                opt(s, socket.IPPROTO_IPV6, IPV6_MULTICAST_ALL, 0, "IPV6_MULTICAST_ALL")
            opt(s, socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx, "IPV6_MULTICAST_IF")
            opt(s, socket.IPPROTO_IPV6, IPV6_RECVPKTINFO, 1, "IPV6_RECVPKTINFO")
    except OSError as e:
        errors[c["label"]] = e.strerror
        s.close()
        continue
    socks[s.fileno()] = (s, c)
print("READY", flush=True)
got = []
end = time.monotonic() + cfg["duration"]
while time.monotonic() < end:
    r, _, _ = select.select(list(socks), [], [], max(0.0, end - time.monotonic()))
    for fd in r:
        s, c = socks[fd]
        data, anc, flags, src = s.recvmsg(9000, 256)
        ifindex, dst = None, None
        for level, kind, blob in anc:
            if level == socket.IPPROTO_IP and kind == IP_PKTINFO:
                ifindex = struct.unpack("=i", blob[:4])[0]
                dst = socket.inet_ntop(socket.AF_INET, blob[8:12])
            elif level == socket.IPPROTO_IPV6 and kind == IPV6_PKTINFO:
                dst = socket.inet_ntop(socket.AF_INET6, blob[:16])
                ifindex = struct.unpack("=I", blob[16:20])[0]
        got.append({"sock": c["label"], "payload": data.decode(), "src": src[0],
                    "ifindex": ifindex, "dst": dst})
print(json.dumps({"errors": errors, "got": got}), flush=True)
"""

# Sends each datagram of argv[1] (a JSON list of [family, dst, ifname, payload]).
SENDER = r"""
import json, socket, struct, sys
for fam, dst, ifname, payload in json.loads(sys.argv[1]):
    idx = socket.if_nametoindex(ifname)
    if fam == 4:
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                     socket.inet_aton("0.0.0.0") * 2 + struct.pack("=I", idx))
        s.sendto(payload.encode(), (dst, 5353))
    else:
        s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
        s.sendto(payload.encode(), (dst, 5353, 0, idx))
    s.close()
"""

SECOND_ADDR = "198.18.0.101"

Datagram = collections.namedtuple("Datagram", "payload family sender dst out_if arrival")


def plan(a, b, c):
    """The datagrams of one round and the interface of A each arrives on."""
    a0, a1 = a.interface(0), a.interface(1)
    d = []
    for peer, net, a_itf in ((b, 0, a0), (c, 1, a1)):
        p_if = peer.interface(net).name
        tag = peer.name
        d += [Datagram(f"{tag}-mc4", 4, peer, "224.0.0.251", p_if, a_itf.name),
              Datagram(f"{tag}-uc4", 4, peer, a_itf.ipv4, p_if, a_itf.name),
              Datagram(f"{tag}-mc6", 6, peer, "ff02::fb", p_if, a_itf.name),
              Datagram(f"{tag}-uc6", 6, peer, a_itf.ipv6_link_local, p_if, a_itf.name)]
    d.append(Datagram(f"{b.name}-uc4-second", 4, b, SECOND_ADDR, "eth0", "eth0"))
    # A's own multicast comes back to it (IP_MULTICAST_LOOP) on the sending interface.
    for itf in (a0, a1):
        d += [Datagram(f"self-mc4-{itf.name}", 4, a, "224.0.0.251", itf.name, itf.name),
              Datagram(f"self-mc6-{itf.name}", 6, a, "ff02::fb", itf.name, itf.name)]
    return d


def sockets_for(a, **opts):
    out = []
    for itf in (a.interface(0), a.interface(1)):
        for fam in (4, 6):
            out.append(dict(label=f"{itf.name}/v{fam}", family=fam, ifname=itf.name,
                            addr=itf.ipv4, **opts))
    return out


def run_variant(net, variant):
    a, b, c = net.hosts
    cfg = {"sockets": variant["sockets"], "duration": 1.0}
    argv = [lab.PYTHON, "-c", PROBE, json.dumps(cfg)]
    if variant.get("uid") is not None:
        uid = str(variant["uid"])
        argv = ["setpriv", f"--reuid={uid}", f"--regid={uid}", "--clear-groups", *argv]
    probe = a.popen(argv)
    probe.wait_for_output("^READY$")
    datagrams = plan(a, b, c)
    for host in (b, c, a):
        batch = [[d.family, d.dst, d.out_if, d.payload] for d in datagrams if d.sender is host]
        host.run([lab.PYTHON, "-c", SENDER, json.dumps(batch)], check=True, timeout=10)
    rc, out, err = probe.wait(10)
    if rc != 0:
        raise lab.LabError(f"probe failed ({rc}): {err}")
    return datagrams, json.loads(out.splitlines()[-1])


def evaluate(a, datagrams, result, sockets):
    """Per socket: (missing, extra, duplicated, wrong pktinfo) payload lists;
    plus, per family, whether every datagram reached exactly one socket with
    the right PKTINFO interface (what routing by PKTINFO needs)."""
    idx = {itf.name: itf.ifindex for itf in a.interfaces}
    by_payload = {d.payload: d for d in datagrams}
    per_sock = {}
    for s in sockets:
        if s["label"] in result["errors"]:
            continue
        mine = [g for g in result["got"] if g["sock"] == s["label"]]
        got = collections.Counter(g["payload"] for g in mine)
        want = {d.payload for d in datagrams
                if d.family == s["family"] and d.arrival == s["ifname"]}
        per_sock[s["label"]] = dict(
            missing=sorted(want - set(got)),
            extra=sorted(set(got) - want),
            dup=sorted(p for p, n in got.items() if n > 1),
            bad_pktinfo=sorted(g["payload"] for g in mine
                               if g["ifindex"] != idx[by_payload[g["payload"]].arrival]))
    sock_if = {s["label"]: idx[s["ifname"]] for s in sockets}

    def once_per_family(keep):
        ok = {}
        for fam in (4, 6):
            mine = [g for g in result["got"]
                    if g["sock"] in sock_if and g["sock"] not in result["errors"]
                    and [s for s in sockets if s["label"] == g["sock"]][0]["family"] == fam]
            kept = [g for g in mine if keep(g)]
            count = collections.Counter(g["payload"] for g in kept)
            ok[fam] = all(count[d.payload] == 1 for d in datagrams if d.family == fam) and \
                all(g["ifindex"] == idx[by_payload[g["payload"]].arrival] for g in mine)
        return ok

    # Raw: every datagram reached exactly one socket of its family.
    raw = once_per_family(lambda g: True)
    # Routing by PKTINFO: a multicast datagram counts only on the socket of
    # its arrival interface; a unicast one wherever it landed (its PKTINFO
    # names the interface whose state handles it).
    routed = once_per_family(lambda g: not _is_multicast(g["dst"])
                             or g["ifindex"] == sock_if[g["sock"]])
    return per_sock, raw, routed


def _is_multicast(addr):
    return addr.startswith("224.") or addr.lower().startswith("ff")


def exact(per_sock):
    return all(not any(v.values()) for v in per_sock.values())


def describe(per_sock, errors):
    lines = []
    for label, e in sorted(errors.items()):
        lines.append(f"    {label}: socket set-up failed: {e}")
    for label, v in sorted(per_sock.items()):
        problems = [f"{k}={v[k]}" for k in ("missing", "extra", "dup", "bad_pktinfo") if v[k]]
        lines.append(f"    {label}: " + ("exactly its own datagrams, once, PKTINFO right"
                                          if not problems else "; ".join(problems)))
    return "\n".join(lines)


def main():
    lab.skip_unless_available()
    with lab.Lab(3, names=["hosta", "hostb", "hostc"]) as net:
        a, b, c = net.hosts
        net.connect(a, 1)
        # C sits on network 1 only: move its eth0 off network 0 by connecting
        # it to network 1 and taking eth0's cable out.
        net.connect(c, 1)
        c.link_down(cable=True)
        a.add_address(f"{SECOND_ADDR}/24")

        recipe = sockets_for(a)
        foreign = dict(label="foreign/v4", family=4, ifname="eth0", addr=a.ipv4,
                       bindtodevice=False, join=True, mcast_all0=False)
        second = dict(label="eth0-second/v4", family=4, ifname="eth0", addr=SECOND_ADDR)
        variants = [
            dict(name="recipe (root)", sockets=recipe, assert_exact=True),
            dict(name="recipe (uid 65534)", sockets=recipe, uid=65534, assert_exact=True),
            dict(name="without IP(V6)_MULTICAST_ALL=0", sockets=sockets_for(a, mcast_all0=False)),
            dict(name="without SO_BINDTODEVICE", sockets=sockets_for(a, bindtodevice=False),
                 assert_routed=True),
            dict(name="without SO_BINDTODEVICE and MULTICAST_ALL=0",
                 sockets=sockets_for(a, bindtodevice=False, mcast_all0=False)),
            dict(name="without SO_REUSEADDR", sockets=sockets_for(a, reuseaddr=False)),
            dict(name="recipe + another responder's wildcard socket (no device)",
                 sockets=recipe + [foreign]),
            dict(name="another responder's wildcard socket first, then ours without SO_REUSEADDR",
                 sockets=[foreign] + sockets_for(a, reuseaddr=False)),
            dict(name="recipe + a second eth0 socket for the second address",
                 sockets=recipe + [second]),
        ]
        failures = []
        print(f"host A: eth0 idx {a.interface(0).ifindex} {a.interface(0).ipv4} "
              f"+ {SECOND_ADDR} {a.interface(0).ipv6_link_local}; "
              f"eth1 idx {a.interface(1).ifindex} {a.interface(1).ipv4} "
              f"{a.interface(1).ipv6_link_local}")
        for v in variants:
            datagrams, result = run_variant(net, v)
            per_sock, raw, routed = evaluate(a, datagrams, result, v["sockets"])
            ok_exact = exact(per_sock) and not result["errors"]
            print(f"\n== {v['name']}: "
                  f"{'each socket exact' if ok_exact else 'NOT exact per socket'}; "
                  f"each datagram on one socket of its family: v4={raw[4]} v6={raw[6]}; "
                  f"once after routing by PKTINFO: v4={routed[4]} v6={routed[6]}")
            print(describe(per_sock, result["errors"]))
            if v.get("assert_exact") and not ok_exact:
                failures.append(v["name"])
            if v.get("assert_routed") and not (routed[4] and routed[6]):
                failures.append(v["name"] + " (routing by PKTINFO)")
        if failures:
            print(f"\nFAIL: {failures}")
            return 1
        print("\nOK: the recipe gives each interface's socket exactly its own datagrams")
        return 0


if __name__ == "__main__":
    sys.exit(main())
