"""`dovex browse` on a host with two interfaces: an instance heard on both is reported
once per interface, with that interface's index; a browse bound to one interface (by
name) reports only what is heard there; when the advertiser stops, the instance is
reported removed on each interface it was found on."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402

TYPE = "_twonets._tcp"


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True, names=["one", "both", "watch"]) as net:
        one, both, watch = net.hosts
        watch_eth1 = net.connect(watch, 1)
        net.connect(both, 1)
        only_eth0 = d.Advertiser(one, TYPE, name="On Net 0")
        twice = d.Advertiser(both, TYPE, name="On Both")
        only_eth0.wait_event("added")
        twice.wait_event("added")

        browse = d.Browser(watch, TYPE)
        bound = d.Browser(watch, TYPE, extra=["--interface", "eth1"])
        browse.wait_of("browse", "added", instance="On Net 0", interface=watch.ifindex)
        browse.wait_of("browse", "added", instance="On Both", interface=watch.ifindex)
        browse.wait_of("browse", "added", instance="On Both", interface=watch_eth1.ifindex)
        bound.wait_of("browse", "added", instance="On Both", interface=watch_eth1.ifindex)
        d.wait_until(lambda: len(browse.of("browse", "added")) >= 3, 2, "three added lines")
        seen = sorted((e["instance"], e["interface"]) for e in browse.of("browse", "added"))
        assert seen == sorted([("On Net 0", watch.ifindex), ("On Both", watch.ifindex),
                               ("On Both", watch_eth1.ifindex)]), seen
        assert [e["instance"] for e in bound.of("browse", "added")] == ["On Both"], bound.lines()

        rc, _, err, _ = twice.stop()
        assert rc == 0, err
        browse.wait_of("browse", "removed", instance="On Both", interface=watch.ifindex, timeout=5)
        browse.wait_of("browse", "removed", instance="On Both", interface=watch_eth1.ifindex, timeout=5)
        bound.wait_of("browse", "removed", instance="On Both", timeout=5)
        assert browse.of("browse", "removed", instance="On Net 0") == []

        for proc in (browse, bound, only_eth0):
            proc.stop_cleanly()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
