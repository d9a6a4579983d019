"""`dovex browse --all --resolve` against independent publishers on other lab hosts:
python3-zeroconf and avahi-daemon (a static service) answer the service type enumeration
(RFC 6763 section 9), so their types are listed and browsed, and each instance is reported
with the host, port, TXT items and addresses that the publisher put on the wire."""

import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
from peers import AvahiDaemon, ZeroconfPeer, avahi_available, dl, lab  # noqa: E402


def resolution(proc, instance):
    return dl.wait_until(lambda: proc.of("resolve", "resolved", instance=instance), 15,
                         f"{instance} resolved")[0]


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True, names=["ours", "zc", "avahi"]) as net:
        ours, zc, av = net.hosts
        zpub = ZeroconfPeer(zc, "publish", "_zcres._tcp.local.", "ZC Res", "7101")
        zpub.wait("registered")
        daemon = None
        if avahi_available():
            daemon = AvahiDaemon(net, av, "Avahi Res", "_avres._tcp", 7102, txt=["via=avahi", "flag"])
        else:
            print("avahi-daemon is not installed: the avahi part is skipped")
        try:
            browse = dl.DovexProcess(ours, [dl.dovex(), "browse", "--all", "--resolve", "--json"])
            browse.wait_of("type", "added", type="_zcres._tcp", timeout=15)
            ev = resolution(browse, "ZC Res")
            # zeroconf names the instance itself as the SRV target and gives it the A record.
            assert (ev["type"], ev["host"], ev["port"]) == ("_zcres._tcp", "ZC Res._zcres._tcp.local", 7101), ev
            assert ev["txt"] == ["peer=zeroconf"] and ev["addresses"] == [zc.ipv4], ev
            if daemon:
                browse.wait_of("type", "added", type="_avres._tcp", timeout=15)
                ev = resolution(browse, "Avahi Res")
                assert (ev["type"], ev["host"], ev["port"]) == ("_avres._tcp", "avahi.local", 7102), ev
                assert ev["txt"] == ["via=avahi", "flag"] and ev["addresses"] == [av.ipv4], ev

            # The same through a browse of one type.
            one = dl.DovexProcess(ours, [dl.dovex(), "browse", "--type", "_zcres._tcp", "--resolve", "--json"])
            ev = resolution(one, "ZC Res")
            assert (ev["port"], ev["txt"], ev["addresses"]) == (7101, ["peer=zeroconf"], [zc.ipv4]), ev
            for proc in (one, browse):
                proc.stop_cleanly("SIGINT")
            assert not [e for e in browse.lines() if e.get("state") == "removed"], browse.lines()
        finally:
            if daemon:
                daemon.stop()
            zpub.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
