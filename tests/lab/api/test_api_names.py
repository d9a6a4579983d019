"""Names from real peers and the library's own long fields, through `dovex devices`:

- peers the library did not write (`dovex advertise` with hand-written TXT items) named
  "Dot.Name" and "Back\\slash" are listed with their fields (the resolver escapes the label
  when it builds the full name, RFC 6763 section 4.3);
- a host advertising a 300-byte UTF-8 name, and one with a 250-byte name and a 300-byte
  version, are still listed by their peers with their GUIDs; both fields arrive as valid
  UTF-8 cut at a character boundary, and the advertising `dovex devices` warns;
- hostile instance names sent raw (dots, backslashes, control bytes, 63 bytes) keep the
  library running and its peers listed.

Everything runs inside lab hosts."""

import os
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
sys.path.insert(0, os.path.join(_here, "..", "dovex"))
import devicelab as dl  # noqa: E402
import dovexlab  # noqa: E402
import lab  # noqa: E402

TYPE = "_zel-qa._tcp"

# instance -> (GUID, TXT items as given to `dovex advertise`, the device expected)
NAMED = {
    "Dot.Name": ("dot-1", ["AN=Dotted Desk", "V=1.2", "P=4242", "MI1=02:00:00:00:0D:01&10.9.0.1", "S=`Abcdef"],
                 {"advertised_name": "Dotted Desk", "version": "1.2", "port": 4242, "services": ["100"],
                  "addresses": {"02:00:00:00:0D:01": "10.9.0.1"}}),
    "Back\\slash": ("back-1", ["AN=Slashed", "V=2", "P=4343", "MI1=02:00:00:00:0B:01&10.9.0.2", "S=`aBcdef"],
                    {"advertised_name": "Slashed", "version": "2", "port": 4343, "services": ["101"],
                     "addresses": {"02:00:00:00:0B:01": "10.9.0.2"}}),
}

UTF8_NAME = "\u00e9" * 150              # 300 bytes of two-byte characters
LONG_NAME = "n" * 200 + "\u20ac" * 17   # 251 bytes, ending in three-byte characters
LONG_VERSION = "v" * 300

# Raw peers: instance label -> (GUID, listed?). RFC 6763 section 4.1.1 forbids control
# characters in instance names, and the query entry point refuses them, so that peer is never
# resolved; the others are listed under their exact names.
HOSTILE = {
    (".\\" * 31) + ".": ("hostile-dots", True),               # 63 bytes of dots and backslashes
    "a.b\\c" + "\u00fc" * 29: ("hostile-utf8", True),         # 63 bytes
    "ctl\x01\x1b[2J\x7fend": ("hostile-ctl", False),
}


def announcement(host: "lab.Host", instance: str, guid: str, mac_last: int) -> bytes:
    items = [b"G=" + guid.encode(), b"AN=Raw", b"P=1", b"MI1=02:00:00:00:0E:%02X&10.9.1.%d" % (mac_last, mac_last),
             b"S=`abcdef"]
    return dl.announcement(host, instance, items)


def main() -> int:
    lab.skip_unless_available()
    check = dl.Checks()
    with lab.Lab(4, names=["ours", "peers", "utf", "long"]) as net:
        ours, peers, utf, long_ = net.hosts
        d = dl.Devices(ours, dl.guid(1), "Ours")
        adverts = [dovexlab.Advertiser(peers, TYPE, name=instance, port=9, txt=[f"G={guid}", *items])
                   for instance, (guid, items, _) in NAMED.items()]
        for ad in adverts:
            ad.wait_event("added")
        table = d.wait_for(lambda t: dl.present(t, [g for g, _, _ in NAMED.values()]), 20,
                           "the peers named Dot.Name and Back\\slash")
        by = {x["guid"]: x for x in table}
        for instance, (guid, _, want) in NAMED.items():
            got = by[guid]
            check(got["name"] == instance, f"{instance}: listed under its own name ({got['name']!r})")
            check(all(got[k] == v for k, v in want.items()), f"{instance}: its fields ({got})")

        # Long fields of the library's own: a 300-byte UTF-8 name given later on standard
        # input, and a long name with a long version from the start.
        u = dl.Devices(utf, dl.guid(2), "Short")
        lv = dl.Devices(long_, dl.guid(3), LONG_NAME, version=LONG_VERSION)
        d.wait_for(lambda t: dl.present(t, [dl.guid(2), dl.guid(3)]), 20, "the hosts with long fields")
        u.command("name " + UTF8_NAME)
        table = d.wait_for(lambda t: any(x["guid"] == dl.guid(2) and x["advertised_name"] != "Short" for x in t), 20,
                           "the 300-byte name")
        for guid, name, version in ((dl.guid(2), UTF8_NAME, "NonTarvoLite"), (dl.guid(3), LONG_NAME, LONG_VERSION)):
            got = next(x for x in table if x["guid"] == guid)
            sent_name, sent_version = got["advertised_name"], got["version"]
            # Invalid UTF-8 would have been printed as U+FFFD.
            check("\ufffd" not in sent_name + sent_version and name.startswith(sent_name)
                  and version.startswith(sent_version) and sent_name and sent_version,
                  f"{guid}: name and version arrive as valid UTF-8 prefixes "
                  f"({len(sent_name.encode())} and {len(sent_version.encode())} bytes)")
            check(got["present"] and got["addresses"], f"{guid}: listed with its addresses")
        long_dev = next(x for x in table if x["guid"] == dl.guid(3))
        check(len(long_dev["advertised_name"].encode()) + len(long_dev["version"].encode()) > 300,
              "the long name and version share the room that G, P, MI and S leave")

        # Hostile instance names, sent raw from the peers' host.
        payloads = [announcement(peers, label, guid, i + 1) for i, (label, (guid, _)) in enumerate(HOSTILE.items())]
        dovexlab.send(peers, payloads * 3, gap=0.1)
        listed = [guid for guid, ok in HOSTILE.values() if ok]
        table = d.wait_for(lambda t: dl.present(t, listed), 20, "the hostile peers whose names are allowed")
        time.sleep(1.5)
        table = d.table()
        by = {x["guid"]: x for x in table}
        for label, (guid, ok) in HOSTILE.items():
            if ok:
                check(by[guid]["name"] == label, f"{guid}: listed under its exact name ({by[guid]['name']!r})")
            else:
                check(guid not in by, f"{guid}: a name with control characters is not resolved")
        check(dl.present(table, [dl.guid(2), dl.guid(3)] + [g for g, _, _ in NAMED.values()]),
              "every other peer is still listed")

        for ad in adverts:
            ad.stop_cleanly()
        results = {"ours": d.stop(), "utf": u.stop(), "long": lv.stop()}
    for who, (rc, _, err) in results.items():
        check(rc == 0, f"dovex devices on {who} ended with 0 ({rc}: {err[-300:]})")
    check("warning: peers see the advertised name cut from 300 to 252 bytes (" in results["utf"][2],
          "the 300-byte name is warned about after 'name'")
    check(f"warning: peers see the advertised name cut from 251 to {len(long_dev['advertised_name'].encode())} bytes, "
          f"the version cut from 300 to {len(long_dev['version'].encode())} bytes" in results["long"][2],
          "the long name and version are warned about at the start, with what peers see")
    check("warning" not in results["ours"][2], "no warning for fields that fit")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
