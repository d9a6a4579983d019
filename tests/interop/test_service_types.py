"""Service types as real LANs have them, between dovex and python3-zeroconf on lab hosts:

- `dovex browse --type _spotify-connect._tcp` (a 15-character service name, RFC 6763
  section 7.2) finds a zeroconf instance of that type, and so does the upper-case spelling
  `_SPOTIFY-CONNECT._TCP` (names compare without letter case);
- `dovex advertise --type _companion-link._tcp,_pair` (14 characters, one subtype) is found
  by zeroconf browsing the type and browsing the subtype's name;
- `dovex advertise --type _printer._sub._http._tcp` (the subtype spelled as its name, as
  avahi writes it, RFC 6763 section 7.1) publishes _http._tcp with the subtype _printer:
  `dovex browse` finds it by the type, by `_http._tcp,_printer` and by `_printer._sub._http._tcp`."""

import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
from peers import ZeroconfPeer, dl, lab  # noqa: E402


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True, names=["ours", "zc", "watch"]) as net:
        ours, zc, watch = net.hosts
        spotify = ZeroconfPeer(zc, "publish", "_spotify-connect._tcp.local.", "ZC Speaker", "7010")
        spotify.wait("registered")
        for spelling in ("_spotify-connect._tcp", "_SPOTIFY-CONNECT._TCP"):
            browse = dl.Browser(ours, spelling)
            found = browse.wait_of("browse", "added", instance="ZC Speaker", timeout=10)
            assert found["type"].lower() == "_spotify-connect._tcp", found
            browse.stop_cleanly()

        link = dl.Advertiser(ours, "_companion-link._tcp,_pair", name="Ours Link", port=7011)
        link.wait_event("added")
        by_type = ZeroconfPeer(watch, "browse", "_companion-link._tcp.local.", "_companion-link._tcp.local.")
        by_sub = ZeroconfPeer(watch, "browse", "_pair._sub._companion-link._tcp.local.", "_companion-link._tcp.local.")
        for peer in (by_type, by_sub):
            seen = peer.wait("added", timeout=15)
            assert seen["name"] == "Ours Link._companion-link._tcp.local." and seen["port"] == 7011, seen
            peer.stop()

        other = dl.Browser(watch, "_scanner._sub._http._tcp")  # a subtype the printer does not have
        printer = dl.Advertiser(ours, "_printer._sub._http._tcp", name="Ours Printer", port=7012)
        printer.wait_event("added")
        for spelling in ("_http._tcp", "_http._tcp,_printer", "_printer._sub._http._tcp"):
            browse = dl.Browser(watch, spelling)
            found = browse.wait_of("browse", "added", instance="Ours Printer", timeout=10)
            assert found["type"] == "_http._tcp", found
            browse.stop_cleanly()
        for proc in (link, printer):
            proc.stop_cleanly()
        rc, out, err, _ = other.stop()
        assert rc == 0, err
        assert '"Ours Printer"' not in out, "a subtype it was not given"
        spotify.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
