"""The public API end to end among three lab hosts, each running `dovex devices`:
they list each other, follow service changes, a new advertised name and an added
adapter with one TXT update each, and show a host that stopped as not present."""

import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dovex"))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

TYPE = "_zel-qa._tcp.local"


def txt_contents_from(packets, ip: str, old: tuple | None = None) -> list[tuple]:
    """Distinct TXT data of our service type sent by ip other than `old`, in order of first
    appearance."""
    seen = []
    for p in lab.mdns_packets(packets):
        if p.src != ip or p.sport != 5353:
            continue
        m = w.try_parse(p.payload)
        if m is None or not w.is_response(m):
            continue
        for rr in w.records(m):
            if rr.type == w.TYPE_TXT and w.norm(rr.name).endswith(w.norm(TYPE)) and rr.ttl > 0:
                items = tuple(rr.data)
                if items not in seen and items != old:
                    seen.append(items)
    return seen


def txt_of(sender: dl.Devices, reader: dl.Devices, guid: str) -> tuple:
    """The TXT items the sender advertises now, as the reader's table shows them."""
    d = reader.device(guid)
    items = [b"AN=" + d["advertised_name"].encode(), b"V=" + d["version"].encode(), b"G=" + guid.encode(),
             b"P=" + str(d["port"]).encode()]
    items += [f"MI{i}={mac}&{ip}".encode() for i, (mac, ip) in enumerate(d["addresses"].items(), 1)]
    flags = "".join(chr(k - 35) if str(k) in d["services"] else chr(k - 3) for k in range(99, 106))
    return tuple(items + [b"S=" + flags.encode()])


def main() -> int:
    lab.skip_unless_available()
    check = dl.Checks()

    with lab.Lab(3) as net:
        a, b, c = net.hosts
        g = [dl.guid(i + 1) for i in range(3)]
        start = time.monotonic()
        da = dl.Devices(a, g[0], "Alpha", services=[100])
        db = dl.Devices(b, g[1], "Bravo", services=[101, 102], version="2.5")
        dc = dl.Devices(c, g[2], "Charlie")
        for me, d in ((0, da), (1, db), (2, dc)):
            others = [x for i, x in enumerate(g) if i != me]
            d.wait_for(lambda t: dl.present(t, others), 15, f"host {me} to list both peers")
        check(True, f"three hosts list each other after {time.monotonic() - start:.1f} s")

        bravo = da.device(g[1])
        check(bravo["advertised_name"] == "Bravo" and bravo["version"] == "2.5", "name and version as advertised")
        check(bravo["services"] == ["101", "102"], f"registered services of Bravo: {bravo['services']}")
        check(bravo["addresses"] == {b.iface.mac.upper(): b.ipv4}, f"addresses of Bravo: {bravo['addresses']}")
        check(bravo["port"] == 0 and bravo["name"] != "", "port and instance name")
        check(all(d["guid"] != g[0] for d in da.table()), "the own advertisement is not listed")

        # A service change restarts the advertisement with new flags.
        db.command("service add 103")
        dc.wait_for(lambda t: any(d["guid"] == g[1] and d["services"] == ["101", "102", "103"] and d["present"]
                                  for d in t), 15, "Charlie to see Bravo's new service")
        check(True, "a service change shows in a peer's table")

        # A new advertised name: one new TXT record on the wire, the peers follow.
        old = txt_of(dc, da, g[2])
        cap = net.capture(bpf="udp port 5353")
        dc.command("name Charlie Two")
        da.wait_for(lambda t: any(d["guid"] == g[2] and d["advertised_name"] == "Charlie Two" for d in t), 10,
                    "Alpha to see Charlie's new name")
        time.sleep(2)
        contents = txt_contents_from(cap.stop(), c.ipv4, old)
        check(len(contents) == 1 and b"AN=Charlie Two" in contents[0],
              f"the new name is sent as one TXT update ({len(contents)} distinct TXT records)")

        # An added adapter on Bravo: one TXT update with a second MI item.
        old = txt_of(db, da, g[1])
        cap = net.capture(bpf="udp port 5353")
        itf = net.connect(b, 1)
        da.wait_for(lambda t: any(d["guid"] == g[1] and len(d["addresses"]) == 2 for d in t), 15,
                    "Alpha to see Bravo's second adapter")
        time.sleep(2)
        contents = txt_contents_from(cap.stop(), b.ipv4, old)
        check(len(contents) == 1 and any(i.startswith(b"MI2=") and i.endswith(itf.ipv4.encode())
                                         for i in contents[0]),
              f"the added adapter is sent as one TXT update ({len(contents)} distinct TXT records)")

        # A host that stops stays listed, not present.
        rc, _, err = dc.stop()
        check(rc == 0, f"dovex devices on Charlie stopped cleanly ({rc}) {err[-300:]}")
        da.wait_for(lambda t: any(d["guid"] == g[2] and not d["present"] for d in t), 10,
                    "Alpha to show Charlie not present")
        check(True, "a stopped host is listed with present false")
        for d in (da, db):
            rc, _, err = d.stop()
            check(rc == 0, f"clean stop ({rc}) {err[-300:]}")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
