"""`dovex browse` and `dovex query` against independent peers on other lab hosts:
instances published by python3-zeroconf and by avahi-daemon (a static service) are
found, their SRV, TXT and A records read, and they are reported removed after the
peers' goodbyes; while ours browses, zeroconf and avahi-browse (through avahi-daemon on a
private system bus) on other hosts still find and resolve our own advertisement."""

import os
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
from peers import AvahiDaemon, ZeroconfPeer, avahi_available, avahi_browse_available, dl, lab  # noqa: E402


def resolve(host, instance, type_):
    """SRV, TXT and the target's A record of an instance, through `dovex query`."""
    full = f"{instance}.{type_}.local"
    srv_q = dl.Querier(host, full, "SRV")
    txt_q = dl.Querier(host, full, "TXT")
    srv = srv_q.wait_of("query", "added")
    txt = txt_q.wait_of("query", "added")
    a_q = dl.Querier(host, srv["target"], "A")
    a = a_q.wait_of("query", "added")
    for q in (srv_q, txt_q, a_q):
        rc, _, err, _ = q.stop()
        assert rc == 0, err
    return srv, txt, a


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(4, machine_id=True, names=["ours", "zc", "avahi", "watch"]) as net:
        ours, zc, av, watch = net.hosts
        zpub = ZeroconfPeer(zc, "publish", "_zcpeer._tcp.local.", "ZC Peer", "7001")
        zpub.wait("registered")
        zbrowse = dl.Browser(ours, "_zcpeer._tcp")
        zbrowse.wait_of("browse", "added", instance="ZC Peer", timeout=10)
        srv, txt, a = resolve(ours, "ZC Peer", "_zcpeer._tcp")
        assert srv["port"] == 7001, srv
        assert "peer=zeroconf" in txt["txt"], txt
        assert a["address"] == zc.ipv4, a

        # Our advertisement, seen by zeroconf on a fourth host while ours browses.
        ad = dl.Advertiser(ours, "_oursinterop._tcp", name="Ours", port=7003, txt=["k=v"])
        ad.wait_event("added")
        watcher = ZeroconfPeer(watch, "browse", "_oursinterop._tcp.local.", "_oursinterop._tcp.local.")
        seen = watcher.wait("added", timeout=15)
        assert seen["name"] == "Ours._oursinterop._tcp.local." and seen["port"] == 7003, seen
        assert seen["txt"] == {"k": "v"} and ours.ipv4 in seen["addresses"], seen

        if avahi_available():
            with_bus = avahi_browse_available()
            daemon = AvahiDaemon(net, av, "Peer Avahi", "_avpeer._tcp", 7002, txt=["via=avahi"], dbus=with_bus)
            try:
                abrowse = dl.Browser(ours, "_avpeer._tcp")
                abrowse.wait_of("browse", "added", instance="Peer Avahi", timeout=10)
                srv, txt, a = resolve(ours, "Peer Avahi", "_avpeer._tcp")
                assert srv["port"] == 7002, srv
                assert txt["txt"] == ["via=avahi"], txt
                assert a["address"] == av.ipv4, a
                if with_bus:
                    # Our advertisement, resolved by avahi-browse while ours browses:
                    # =;eth0;IPv4;Ours;_oursinterop._tcp;local;HOST;ADDRESS;7003;"k=v"
                    watch_av = daemon.browse("_oursinterop._tcp")
                    line = watch_av.wait_for_output(r"^=;eth0;IPv4;Ours;_oursinterop\._tcp;local;.*$",
                                                    timeout=15)
                    fields = line.group(0).split(";")
                    # avahi resolves the host name to either of our addresses (IPv4, or the
                    # IPv6 link-local one).
                    address_ok = fields[7] == ours.ipv4 or fields[7].startswith("fe80:")
                    assert address_ok and fields[8] == "7003" and fields[9] == '"k=v"', fields
                    watch_av.stop()
                else:
                    print("avahi-browse is not installed: its part is skipped")
            finally:
                daemon.stop()
            abrowse.wait_of("browse", "removed", instance="Peer Avahi", timeout=5)
            rc, _, err, _ = abrowse.stop()
            assert rc == 0, err
        else:
            print("avahi-daemon is not installed: the avahi part is skipped")

        zpub.stop()
        zbrowse.wait_of("browse", "removed", instance="ZC Peer", timeout=5)
        watcher.stop()
        for proc in (zbrowse, ad):
            proc.stop_cleanly()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
