"""Interface selection on a host that runs containers: host A has a docker0 bridge
(172.17.0.1/16) with a container's veth in it besides its LAN link eth0; host B, its peer
on the LAN, lists A's device with `dovex devices --json`.

- By default container plumbing is left out: no mDNS datagram on docker0, and B lists A
  with eth0's hardware and IPv4 address only; `dovex advertise --interface docker0` is
  refused as not selected.
- A refused MDNSDOVEX_INTERFACES value is a level-1 trace line and the default.
- With MDNSDOVEX_INTERFACES=eth0,docker0 both are used: A speaks mDNS on docker0 and B
  lists docker0's addresses too."""

import json
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402

BRIDGE_ADDRESS = "172.17.0.1"
BOTH = {"MDNSDOVEX_INTERFACES": "eth0,docker0"}


def add_container_bridge(net: "lab.Lab", host: "lab.Host") -> None:
    """docker0 with an address, and a container (a namespace of the lab) linked into it by a
    veth pair, as Docker sets them up."""
    container = f"{net.prefix}-ctr"
    subprocess.run(["ip", "netns", "add", container], check=True)
    host.ip("link", "add", "docker0", "type", "bridge")
    host.ip("addr", "add", f"{BRIDGE_ADDRESS}/16", "dev", "docker0")
    host.ip("link", "add", "vethc0ffee", "type", "veth", "peer", "name", "eth0", "netns", container)
    host.ip("link", "set", "vethc0ffee", "master", "docker0", "up")
    host.ip("link", "set", "docker0", "up")
    for args in (["link", "set", "lo", "up"], ["link", "set", "eth0", "up"],
                 ["addr", "add", "172.17.0.2/16", "dev", "eth0"]):
        subprocess.run(["ip", "-n", container, *args], check=True)
    deadline = time.monotonic() + 10
    while json.loads(host.ip("-j", "link", "show", "docker0"))[0].get("operstate") != "UP":
        if time.monotonic() > deadline:
            raise lab.LabError("docker0 never came up")
        time.sleep(0.1)


def mac_of(host: "lab.Host", ifname: str) -> str:
    return json.loads(host.ip("-j", "link", "show", ifname))[0]["address"].upper()


class BridgeCapture:
    """tcpdump on docker0 inside host A: what A sends into the container network."""

    def __init__(self, net: "lab.Lab", host: "lab.Host", tag: str):
        self.path = os.path.join(net.dir, f"docker0-{tag}.pcap")
        self.proc = host.popen(["tcpdump", "-i", "docker0", "-w", self.path, "-U", "-n", "-s", "0", "-Z", "root",
                                "--immediate-mode", "udp", "port", "5353"])
        self.proc.wait_for_output("listening on", stream="stderr")

    def stop(self):
        time.sleep(0.05)
        self.proc.stop(signal.SIGTERM)
        return lab.mdns_packets(lab.read_pcap(self.path))


def refused_interface(host: "lab.Host", env=None) -> tuple[int, str]:
    cp = host.run([lab.binary("dovex"), "advertise", "--type", "_bridged._tcp", "--interface", "docker0"],
                  env=env, timeout=10, input="stop\n")
    return cp.returncode, cp.stderr


def main() -> int:
    lab.skip_unless_available()
    check = dl.Checks()
    with lab.Lab(2, names=["dockerhost", "peer"]) as net:
        a, b = net.hosts
        add_container_bridge(net, a)
        eth0_mac, bridge_mac = mac_of(a, "eth0"), mac_of(a, "docker0")
        ga, gb = dl.guid(1), dl.guid(2)

        # -- the default: container plumbing left out --------------------------------------
        cap = BridgeCapture(net, a, "default")
        da = dl.Devices(a, ga, "Docker Host")
        db = dl.Devices(b, gb, "Peer")
        table = db.wait_for(lambda t: any(d["guid"] == ga and d["present"] and d["addresses"] for d in t), 15,
                            "B to list A")
        time.sleep(2)  # announcements go on; anything sent on docker0 would be seen by now
        addresses = db.device(ga)["addresses"]
        check(addresses == {eth0_mac: a.ipv4}, f"B lists A with eth0 only: {addresses} ({table})")
        check(not any(ip.startswith("172.17.") for ip in addresses.values()), "no 172.17 address listed")
        rc, err = refused_interface(a)
        check(rc == 2 and "is not selected" in err, f"dovex --interface docker0 is refused ({rc}): {err.strip()}")
        for d in (da, db):
            rc, _, err = d.stop()
            check(rc == 0, f"clean stop ({rc}) {err[-300:]}")
        on_bridge = cap.stop()
        check(on_bridge == [], f"no mDNS datagram on docker0 ({len(on_bridge)})")

        # -- a refused value: the default, and a clear line ---------------------------------
        trace = os.path.join(net.dir, "refused.trace")
        cp = a.run([lab.binary("dovex"), "browse", "--type", "_bridged._tcp"], timeout=10, input="stop\n",
                   env={"MDNSDOVEX_INTERFACES": "eth0,,docker0", "TMDNS_TRACE": f"1:{trace}"})
        with open(trace, errors="replace") as f:
            lines = [line for line in f if "MDNSDOVEX_INTERFACES" in line]
        check(cp.returncode == 0 and len(lines) == 1 and
              'MDNSDOVEX_INTERFACES="eth0,,docker0" is refused: entry 2 is empty; using the default interface '
              'selection' in lines[0], f"a refused value is one level-1 line ({cp.returncode}): {lines}")

        # -- MDNSDOVEX_INTERFACES=eth0,docker0: both used -----------------------------------
        cap = BridgeCapture(net, a, "both")
        da = dl.Devices(a, ga, "Docker Host", env=BOTH)
        db = dl.Devices(b, gb, "Peer")
        db.wait_for(lambda t: any(d["guid"] == ga and len(d["addresses"]) == 2 for d in t), 15,
                    "B to list A with two adapters")
        addresses = db.device(ga)["addresses"]
        check(addresses == {eth0_mac: a.ipv4, bridge_mac: BRIDGE_ADDRESS},
              f"B lists A with eth0 and docker0: {addresses}")
        rc, err = refused_interface(a, env=BOTH)
        check(rc == 0, f"dovex --interface docker0 is accepted once selected ({rc}): {err.strip()}")
        for d in (da, db):
            rc, _, err = d.stop()
            check(rc == 0, f"clean stop ({rc}) {err[-300:]}")
        on_bridge = cap.stop()
        check(any(p.src == BRIDGE_ADDRESS for p in on_bridge), f"A speaks mDNS on docker0 ({len(on_bridge)})")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
