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


def main() -> int:
    lab.skip_unless_available()
    if not peers.avahi_available():
        print("SKIP: avahi-daemon is not installed (scripts/install-deps.sh installs it)")
        return lab.SKIP_RETURN_CODE
    failures = []
    with lab.Lab(3, names=["ours", "full", "bare"]) as net:
        ours, full, bare = net.hosts
        mac = full.iface.mac.upper()
        daemons = [
            peers.AvahiDaemon(net, full, "Avahi Full", "_zel-qa._tcp", 7000,
                              [escape(t) for t in ("AN=Avahi Desk", "V=9.9", "G=avahi-guid", "P=1234",
                                                   f"MI1={mac}&{full.ipv4}", "S=`aBcdef")]),
            peers.AvahiDaemon(net, bare, "Avahi Bare", "_zel-qa._tcp", 7000,
                              ["AN=No Identity", "V=1", "P=1", "S=@abcdef"]),
        ]
        try:
            d = dl.Devices(ours, dl.guid(1), "Ours")
            d.wait_for(lambda t: dl.present(t, ["avahi-guid"]), 20, "the avahi peer as a device")
            time.sleep(2)  # time for the bare record to be resolved as well
            table = d.table()
            d.stop()
        finally:
            for daemon in daemons:
                daemon.stop()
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
