"""Self-test of the virtual LAN: reachability, multicast, host names, link and
address changes, drops, capture, teardown.  Everything runs inside the lab's
namespaces."""

import os
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

# Receives UDP on port 5353 (joining the group on the interface if a group is
# given) and prints "from <addr> <hex payload>" per datagram until it has seen
# `count` datagrams or `wait` seconds passed.  argv: family group ifname count wait
RECEIVER = r"""
import socket, struct, sys, time
fam, group, ifname, count, wait = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), float(sys.argv[5])
idx = socket.if_nametoindex(ifname)
if fam == "4":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 5353))
    if group != "-":
        s.setsockopt(socket.IPPROTO_IP, socket.IP_ADD_MEMBERSHIP,
                     socket.inet_aton(group) + struct.pack("=II", 0, idx))
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
    s.bind(("::", 5353))
    if group != "-":
        s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_JOIN_GROUP,
                     socket.inet_pton(socket.AF_INET6, group) + struct.pack("=I", idx))
print("READY", flush=True)
end = time.monotonic() + wait
n = 0
while n < count and time.monotonic() < end:
    s.settimeout(max(0.01, end - time.monotonic()))
    try:
        data, src = s.recvfrom(9000)
    except socket.timeout:
        break
    print("from", src[0].split("%")[0], data.hex(), flush=True)
    n += 1
"""

# Sends `count` datagrams with the payload to dst:5353 out of ifname.
# argv: family dst ifname payload-hex count
SENDER = r"""
import socket, struct, sys
fam, dst, ifname, payload, count = sys.argv[1], sys.argv[2], sys.argv[3], bytes.fromhex(sys.argv[4]), int(sys.argv[5])
idx = socket.if_nametoindex(ifname)
if fam == "4":
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF,
                 socket.inet_aton("0.0.0.0") + socket.inet_aton("0.0.0.0") + struct.pack("=I", idx))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 255)
    target = (dst, 5353)
else:
    s = socket.socket(socket.AF_INET6, socket.SOCK_DGRAM)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_IF, idx)
    s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_MULTICAST_HOPS, 255)
    target = (dst, 5353, 0, idx)
for _ in range(count):
    s.sendto(payload, target)
"""


def receive(rx_host, tx_host, family, dst, group=None, payload=b"lab-probe", count=1,
            wait=2.0, lab_obj=None):
    """Starts a receiver on rx_host, sends from tx_host; returns the list of
    (source address, payload) that arrived."""
    rx = rx_host.popen([lab.PYTHON, "-c", RECEIVER, family, group or "-",
                        rx_host.ifname, str(count), str(wait)])
    rx.wait_for_output("^READY$")
    tx_host.run([lab.PYTHON, "-c", SENDER, family, dst, tx_host.ifname,
                 payload.hex(), str(count)], check=True, timeout=10)
    _, out, _ = rx.wait(wait + 5)
    got = []
    for line in out.splitlines():
        if line.startswith("from "):
            _, src, hexdata = line.split()
            got.append((src, bytes.fromhex(hexdata)))
    return got


def read_file(path):
    with open(path) as f:
        return f.read().strip()


def pings(src, dst_addr, timeout=1):
    return src.run(["ping", "-n", "-c1", f"-W{timeout}", dst_addr], timeout=10).returncode == 0


def pings_within(src, dst_addr, seconds=5):
    """True when a ping gets through within `seconds`: right after a link comes back the
    first one can be lost to neighbour resolution on a loaded machine."""
    deadline = time.monotonic() + seconds
    while True:
        if pings(src, dst_addr):
            return True
        if time.monotonic() > deadline:
            return False


class LabSelfTest(unittest.TestCase):
    def setUp(self):
        self.lab = lab.Lab(2)
        self.a, self.b = self.lab.hosts

    def tearDown(self):
        self.lab.close()

    def test_ping_ipv4_and_ipv6_link_local(self):
        self.assertTrue(pings(self.b, self.a.ipv4))
        self.assertTrue(pings(self.a, self.b.ipv4))
        self.assertTrue(self.a.ipv6_link_local.startswith("fe80::"))
        self.assertTrue(pings(self.b, f"{self.a.ipv6_link_local}%{self.b.ifname}"))

    def test_interface_facts_match_inside_view(self):
        out = self.a.python("import socket; print(socket.if_nametoindex('eth0'))",
                            check=True).stdout.strip()
        self.assertEqual(int(out), self.a.ifindex)
        self.assertEqual(self.a.ipv4, "198.18.0.1")
        self.assertEqual(self.b.ipv4, "198.18.0.2")
        self.assertIn("198.18.0.1/24", self.a.addresses())
        self.assertIn(f"{self.a.ipv6_link_local}/64", self.a.addresses())

    def test_multicast_ipv4_and_ipv6_cross_the_bridge(self):
        for family, group in (("4", "224.0.0.251"), ("6", "ff02::fb")):
            with self.subTest(family=family):
                got = receive(self.a, self.b, family, group, group, payload=b"\x00\x01mc")
                src = self.b.ipv4 if family == "4" else self.b.ipv6_link_local
                self.assertEqual(got, [(src, b"\x00\x01mc")])

    def test_host_names_differ_and_are_seen_by_gethostname(self):
        names = [h.python("import socket; print(socket.gethostname())",
                          check=True).stdout.strip() for h in self.lab.hosts]
        self.assertEqual(names, ["host0", "host1"])
        # The machine's own name is untouched.
        self.assertNotIn(os.uname().nodename, names)

    def test_link_down_stops_traffic_and_up_restores_it(self):
        for cable in (False, True):
            with self.subTest(cable=cable):
                self.b.link_down(cable=cable)
                self.assertFalse(pings(self.a, self.b.ipv4))
                self.b.link_up(cable=cable)
                self.assertTrue(pings_within(self.a, self.b.ipv4))
                self.assertTrue(pings_within(self.a, f"{self.b.ipv6_link_local}%eth0"))
                # The multicast route is back, for tools that do not pick an interface.
                self.b.python("import socket; socket.socket(socket.AF_INET, socket.SOCK_DGRAM)"
                              ".sendto(b'x', ('224.0.0.251', 5353))", check=True)

    def test_address_add_and_remove(self):
        self.a.add_address("198.18.0.100/24")
        self.assertTrue(pings(self.b, "198.18.0.100"))
        self.a.del_address("198.18.0.100/24")
        self.assertFalse(pings(self.b, "198.18.0.100"))

    def test_drop_between_hosts_blocks_both_unicast_and_multicast(self):
        with self.lab.drop(self.a, self.b):
            self.assertFalse(pings(self.b, self.a.ipv4))
            self.assertEqual(receive(self.a, self.b, "4", "224.0.0.251", "224.0.0.251",
                                     wait=0.5), [])
        self.assertTrue(pings(self.b, self.a.ipv4))

    def test_drop_udp_port_only(self):
        with self.lab.drop(self.a, udp_port=5353):
            self.assertTrue(pings(self.b, self.a.ipv4))
            self.assertEqual(receive(self.a, self.b, "4", self.a.ipv4, wait=0.5), [])
        self.assertEqual(len(receive(self.a, self.b, "4", self.a.ipv4)), 1)

    def test_drop_percent_drops_a_share(self):
        with self.lab.drop(self.b, self.a, one_way=True, percent=50):
            # b -> a is lossy, a -> b is not.
            # Multicast, so no ARP exchange suffers from the loss.
            got = receive(self.a, self.b, "4", "224.0.0.251", "224.0.0.251",
                          count=200, wait=1.0)
            self.assertTrue(40 <= len(got) <= 160, len(got))
            self.assertEqual(len(receive(self.b, self.a, "4", "224.0.0.251", "224.0.0.251",
                                         count=50)), 50)

    def test_capture_sees_the_datagram(self):
        cap = self.lab.capture(bpf="udp port 5353")
        t0 = time.time()
        self.assertEqual(len(receive(self.a, self.b, "4", "224.0.0.251", "224.0.0.251",
                                     payload=b"\xde\xad\xbe\xef")), 1)
        self.assertEqual(len(receive(self.a, self.b, "6", "ff02::fb", "ff02::fb",
                                     payload=b"\xca\xfe")), 1)
        pkts = cap.stop()
        self.assertEqual([(p.src, p.dst, p.sport != 0, p.dport, p.payload) for p in pkts],
                         [(self.b.ipv4, "224.0.0.251", True, 5353, b"\xde\xad\xbe\xef"),
                          (self.b.ipv6_link_local, "ff02::fb", True, 5353, b"\xca\xfe")])
        self.assertEqual(pkts[0].src_mac, self.b.iface.mac)
        self.assertEqual(pkts[0].dst_mac, "01:00:5e:00:00:fb")
        self.assertTrue(t0 - 1 <= pkts[0].ts <= pkts[1].ts <= time.time() + 1)

    def test_second_network(self):
        ea = self.lab.connect(self.a, 1)
        eb = self.lab.connect(self.b, 1)
        self.assertEqual((ea.name, ea.ipv4, eb.ipv4), ("eth1", "198.19.0.1", "198.19.0.2"))
        self.assertNotEqual(ea.ifindex, self.a.ifindex)
        self.assertTrue(pings(self.b, ea.ipv4))
        self.assertTrue(pings(self.b, f"{ea.ipv6_link_local}%eth1"))
        # The networks are separate segments: a's eth0 link-local address
        # cannot be reached through b's eth1.
        self.assertFalse(pings(self.b, f"{self.a.ipv6_link_local}%eth1"))

    def test_run_times_out(self):
        t = time.monotonic()
        with self.assertRaises(lab.LabError):
            self.a.run(["sleep", "30"], timeout=0.5)
        self.assertLess(time.monotonic() - t, 5)

    def test_output_lines_leave_out_a_line_still_being_written(self):
        p = self.a.popen(["sh", "-c", "printf '{\"a\": 1}\\n{\"b\": '; sleep 30"])
        try:
            deadline = time.monotonic() + 5
            while not p.output().endswith('{"b": ') and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertEqual(p.output(), '{"a": 1}\n{"b": ')
            self.assertEqual(p.output_lines(), ['{"a": 1}'])
        finally:
            p.stop()


class LabLifecycleTest(unittest.TestCase):
    def test_teardown_after_exception_leaves_nothing(self):
        procs = []
        with self.assertRaises(ZeroDivisionError):
            with lab.Lab(2) as net:
                prefix = net.prefix
                procs.append(net.hosts[0].popen(["sleep", "60"]))
                1 / 0
        self.assertEqual([ns for ns in lab._netns_list() if ns.startswith(prefix)], [])
        self.assertIsNotNone(procs[0].popen.poll())
        self.assertFalse(os.path.exists(net.dir))

    def test_teardown_on_sigterm(self):
        # A child Python builds a lab, then gets SIGTERM.
        code = ("import lab, sys, time\n"
                "l = lab.Lab(2)\n"
                "l.hosts[0].popen(['sleep', '60'])\n"
                "print(l.prefix, flush=True)\n"
                "time.sleep(30)\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        p = subprocess.Popen([lab.PYTHON, "-c", code], stdout=subprocess.PIPE, text=True,
                             env=env)
        prefix = p.stdout.readline().strip()
        self.assertTrue(prefix.startswith("tl"))
        self.assertTrue(any(ns.startswith(prefix) for ns in lab._netns_list()))
        p.terminate()
        self.assertEqual(p.wait(10), 128 + 15)
        p.stdout.close()
        self.assertEqual([ns for ns in lab._netns_list() if ns.startswith(prefix)], [])

    def test_cleanup_stale_removes_a_killed_runs_namespaces(self):
        code = ("import lab, time\n"
                "l = lab.Lab(1)\n"
                "print(l.prefix, flush=True)\n"
                "time.sleep(30)\n")
        env = dict(os.environ, PYTHONPATH=os.path.dirname(os.path.abspath(__file__)))
        p = subprocess.Popen([lab.PYTHON, "-c", code], stdout=subprocess.PIPE, text=True,
                             env=env)
        prefix = p.stdout.readline().strip()
        p.kill()  # no chance to clean up
        p.wait(10)
        p.stdout.close()
        self.assertTrue(any(ns.startswith(prefix) for ns in lab._netns_list()))
        with lab.Lab(1) as live:
            lab.cleanup_stale()
            # A parallel run's Lab() may have removed them first; either way
            # they are gone, and a live lab's namespaces are left alone.
            self.assertEqual([ns for ns in lab._netns_list() if ns.startswith(prefix)], [])
            self.assertIn(live.switch_ns, lab._netns_list())
            self.assertTrue(pings(live.hosts[0], live.hosts[0].ipv4))

    def test_private_machine_id(self):
        own = read_file("/etc/machine-id")
        with lab.Lab(2, machine_id=True) as net:
            seen = [h.run("cat /etc/machine-id", check=True).stdout.strip()
                    for h in net.hosts]
            self.assertEqual(seen, [h.machine_id for h in net.hosts])
            self.assertEqual(len(set(seen + [own])), 3)
            self.assertEqual(net.hosts[0].run(["hostname"]).stdout.strip(), "host0")
        self.assertEqual(read_file("/etc/machine-id"), own)

    def test_many_hosts_set_up_quickly(self):
        t = time.monotonic()
        with lab.Lab(10) as net:
            setup = time.monotonic() - t
            self.assertTrue(pings(net.hosts[9], net.hosts[0].ipv4))
        self.assertLess(setup, 5.0)


class PcapReaderTest(unittest.TestCase):
    def test_reads_ethernet_ipv4_udp(self):
        payload = b"\x00\x00\x84\x00"
        udp = struct.pack("!HHHH", 5353, 5353, 8 + len(payload), 0) + payload
        ip = bytes([0x45, 0x00]) + struct.pack("!H", 20 + len(udp)) + bytes([
            0x00, 0x00, 0x40, 0x00,   # id, flags DF, fragment offset 0
            0xff, 0x11, 0x00, 0x00,   # TTL 255, protocol UDP, checksum
            198, 18, 0, 2,            # source
            224, 0, 0, 251,           # destination
        ]) + udp
        frame = bytes([
            0x01, 0x00, 0x5e, 0x00, 0x00, 0xfb,  # destination MAC
            0x02, 0x4c, 0x00, 0x00, 0x00, 0x01,  # source MAC
            0x08, 0x00,                          # ethertype IPv4
        ]) + ip + b"\x00" * 6                    # Ethernet padding
        pcap = struct.pack("<IHHiIII", 0xa1b2c3d4, 2, 4, 0, 0, 65535, 1)  # linktype Ethernet
        pcap += struct.pack("<IIII", 10, 500000, len(frame), len(frame)) + frame
        pcap += struct.pack("<IIII", 11, 0, 100, 100) + frame[:20]  # cut record: ignored
        pkts = list(lab.read_pcap(pcap))
        self.assertEqual(pkts, [lab.Packet(10.5, "198.18.0.2", "224.0.0.251", 5353, 5353,
                                           payload, "02:4c:00:00:00:01",
                                           "01:00:5e:00:00:fb")])


if __name__ == "__main__":
    lab.skip_unless_available()
    unittest.main(verbosity=2)
