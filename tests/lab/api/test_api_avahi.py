"""Against avahi-daemon: a host whose avahi publishes "_zel-qa._tcp" with the library's TXT
keys appears in our device table; one whose record has no G and no MI items does not."""

import os
import sys
import time
from xml.sax.saxutils import escape

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
sys.path.insert(0, os.path.join(_here, "..", "..", "interop"))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402
import peers  # noqa: E402


def start_avahi(net, host, name, txt):
    """avahi-daemon on host with its own configuration and a private services folder. The
    caller holds the machine-wide avahi lock (peers.AvahiDaemon takes it for each daemon, so
    two of them in one process would wait for each other)."""
    services = os.path.join(net.dir, f"{host.name}-services")
    run_dir = os.path.join(net.dir, f"{host.name}-run")
    os.makedirs(services)
    os.makedirs(run_dir)
    with open(os.path.join(services, "zel.service"), "w") as f:
        f.write(peers.AVAHI_SERVICE.format(name=name, type="_zel-qa._tcp", port=7000,
                                           txt="\n".join(f"    <txt-record>{escape(t)}</txt-record>" for t in txt)))
    conf = os.path.join(net.dir, f"{host.name}-avahi.conf")
    with open(conf, "w") as f:
        f.write(peers.AVAHI_CONF)
    host.bind("/etc/avahi/services", services)
    host.bind("/run", run_dir)
    daemon = host.popen(["/usr/sbin/avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot", "--no-rlimits",
                         "--no-proc-title"])
    daemon.wait_for_output(rf'Service "{name}" .* successfully established', timeout=20, stream="stderr")
    return daemon


def main() -> int:
    lab.skip_unless_available()
    if not peers.avahi_available():
        print("SKIP: avahi-daemon is not installed (scripts/install-deps.sh installs it)")
        return lab.SKIP_RETURN_CODE
    failures = []
    with dl.machine_lock(peers.AVAHI_LOCK):
        with lab.Lab(3, names=["ours", "full", "bare"]) as net:
            ours, full, bare = net.hosts
            mac = full.iface.mac.upper()
            start_avahi(net, full, "Avahi Full", ["AN=Avahi Desk", "V=9.9", "G=avahi-guid", "P=1234",
                                                  f"MI1={mac}&{full.ipv4}", "S=`aBcdef"])
            start_avahi(net, bare, "Avahi Bare", ["AN=No Identity", "V=1", "P=1", "S=@abcdef"])
            d = dl.Devices(ours, dl.guid(1), "Ours")
            d.wait_for(lambda t: dl.present(t, ["avahi-guid"]), 20, "the avahi peer as a device")
            time.sleep(2)  # time for the bare record to be resolved as well
            table = d.table()
            d.stop()
    print("table:", table)
    dev = next(x for x in table if x["guid"] == "avahi-guid")
    if (dev["name"], dev["advertised_name"], dev["version"], dev["port"]) != ("Avahi Full", "Avahi Desk", "9.9", 1234):
        failures.append(f"fields of the avahi device: {dev}")
    if dev["services"] != ["101"] or dev["addresses"] != {mac: full.ipv4}:
        failures.append(f"services or addresses: {dev}")
    if len(table) != 1:
        failures.append(f"the record without G and MI became a device: {table}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
