"""Hostile TXT records of "_zel-qa._tcp" peers, sent raw from a lab host, while `dovex
devices` runs on another: missing, empty, huge and repeated keys, MI values without "&" or
with junk, a P that is not a number, S with any bytes, twenty MI items (the unit tests read 200). Nothing crashes, the
table shows what the merge rules give, and a valid peer is still listed afterwards."""

import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
sys.path.insert(0, os.path.join(_here, "..", "dovex"))
import devicelab as dl  # noqa: E402
import dovexlab  # noqa: E402
import lab  # noqa: E402

# instance -> TXT items; the expected device (or None: never listed)
PEERS = {
    "junk": ([b"G=bad-1", b"AN=", b"AN=Junk", b"P=notanumber", b"MI1=no-ampersand", b"MI2=&", b"MI3=x&y&z",
              b"S=\x00\xff\x7f@A", b"V"],
             {"advertised_name": "Junk", "version": "", "port": 0, "services": ["99", "100"],
              "addresses": {"no-ampersand": "", "": "", "x": "y&z"}}),
    # One datagram must stay within the link's 1500 bytes: 20 address items and a long name.
    "many": ([b"G=many-1", b"AN=" + b"n" * 250, b"P=65536"] +
             [b"MI%d=02:00:00:00:%02X:%02X&10.0.%d.%d" % (i, i // 256, i % 256, i // 256, i % 256)
              for i in range(1, 21)],
             {"advertised_name": "n" * 250, "port": 65536, "services": [], "addresses": 20}),
    "no-guid": ([b"AN=NoGuid", b"MI1=02:00:00:00:01:01&10.1.1.1"], None),
    "empty-guid": ([b"G=", b"MI1=02:00:00:00:01:02&10.1.1.2"], None),
    "bare-guid": ([b"G", b"MI1=02:00:00:00:01:03&10.1.1.3"], None),
    "no-mi": ([b"G=no-mi-1", b"AN=NoMI"], None),
    "empty": ([], None),
}


def main() -> int:
    lab.skip_unless_available()
    failures = []
    with lab.Lab(3) as net:
        ours, sender, valid = net.hosts
        d = dl.Devices(ours, dl.guid(1), "Ours")
        time.sleep(0.5)
        payloads = [dl.announcement(sender, name, items) for name, (items, _) in PEERS.items()]
        dovexlab.send(sender, payloads * 4, gap=0.1)
        table = d.wait_for(lambda t: dl.present(t, ["bad-1", "many-1"]), 15, "the hostile peers that qualify")
        time.sleep(1)
        table = d.table()
        by = {x["guid"]: x for x in table}
        for name, (_, want) in PEERS.items():
            if want is None:
                continue
            got = by.get(f"{name}-1") or by.get("bad-1" if name == "junk" else "many-1")
            for key, value in want.items():
                have = got[key]
                if key == "addresses" and isinstance(value, int):
                    have = len(have)
                if have != value:
                    failures.append(f"{name}: {key} is {have!r}, expected {value!r}")
        listed = sorted(by)
        if listed != ["bad-1", "many-1"]:
            failures.append(f"listed GUIDs {listed}, expected only bad-1 and many-1")

        # Still working: a valid peer appears.
        v = dl.Devices(valid, dl.guid(2), "Valid")
        d.wait_for(lambda t: dl.present(t, [dl.guid(2)]), 15, "the valid peer after the hostile ones")
        v.stop()
        rc, _, err = d.stop()
        if rc != 0:
            failures.append(f"dovex devices exited {rc}: {err[-500:]}")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
