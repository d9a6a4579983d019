"""An independent reader: python3-zeroconf on another lab host resolves the instance that
`dovex devices` advertises and reads its TXT keys exactly as the library writes them."""

import json
import os
import re
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import devicelab as dl  # noqa: E402
import lab  # noqa: E402

PEER = os.path.join(_here, "..", "..", "interop", "zc_peer.py")
TYPE = "_zel-qa._tcp.local."


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(2) as net:
        ours, reader = net.hosts
        guid = "ABC-Upper"  # a GUID given to Dovex_Initialize is advertised unchanged
        d = dl.Devices(ours, guid, "Desk 7", services=[99, 104], version="4.2", port=8080)
        zc = reader.popen([lab.PYTHON, PEER, "browse", TYPE, TYPE, reader.ipv4])
        zc.wait_for_output(r'"event": "added"', timeout=20)
        found = next(json.loads(line) for line in zc.output_lines() if '"event": "added"' in line)
        zc.stop()
        d.stop()
        txt = found["txt"]
        print("zeroconf read:", json.dumps(found))
        expected = {
            "AN": "Desk 7",
            "V": "4.2",
            "G": guid,
            "P": "8080",
            "MI1": f"{ours.iface.mac.upper()}&{ours.ipv4}",
            "S": "@abcdEf",
        }
        failures = [f"{k}: {txt.get(k)!r} != {v!r}" for k, v in expected.items() if txt.get(k) != v]
        if set(txt) != set(expected):
            failures.append(f"keys {sorted(txt)} != {sorted(expected)}")
        if not re.fullmatch(r"([0-9A-F]{2}:){5}[0-9A-F]{2}&[0-9.]+", txt.get("MI1", "")):
            failures.append("MI1 is not upper-case hex pairs, '&', an IPv4 address")
        if found["port"] in (0, 8080):
            failures.append(f"the SRV port {found['port']} is not the reserved ephemeral port")
        if ours.ipv4 not in found["addresses"]:
            failures.append(f"address {ours.ipv4} not resolved: {found['addresses']}")
        for f in failures:
            print("FAIL:", f)
        return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
