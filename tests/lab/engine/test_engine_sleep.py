"""The engine through a sleep, with a private D-Bus daemon playing logind on host B
(sleep_probe): PrepareForSleep(true) puts the goodbye of every advertisement on the
wire before the engine releases its delay lock, and reports every browse's instance
removed; PrepareForSleep(false) probes and announces again and reports the instances
added again once the peer answers. Host A runs `dovex advertise` as that peer."""

import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "dovex"))
import dovexlab as d  # noqa: E402
import mdnswire as w  # noqa: E402
import lab  # noqa: E402

ADVERTS = 3
BROWSES = 2


def main() -> int:
    lab.skip_unless_available()
    if not os.access("/usr/bin/dbus-daemon", os.X_OK):
        print("SKIP: dbus-daemon is not installed")
        return 77
    with lab.Lab(2, machine_id=True) as net:
        a, b = net.hosts
        peer = d.Advertiser(a, "_peer._tcp", name="Peer", port=9)
        peer.wait_event("added")
        cap = net.capture(bpf="udp port 5353")
        cp = b.run([lab.binary("sleep_probe"), "_peer._tcp", str(ADVERTS), str(BROWSES), "0", "--resume"],
                   timeout=90)
        packets = cap.stop()
        steps = {}
        for line in cp.stdout.splitlines():
            event = json.loads(line)
            steps[event["event"]] = event
        assert cp.returncode == 0, (cp.stdout, cp.stderr)
        for name in ("started", "released", "removed", "resumed"):
            assert steps[name]["ok"], steps
        released = steps["released"]["wall"]
        assert steps["released"]["ms"] < 4500, steps["released"]  # within logind's 5 s

        # Each advertisement's goodbye (its PTR with TTL 0) left B before the lock went.
        goodbyes = {}
        for p, m in d.parsed(packets, src=b.ipv4, responses=True):
            for rr in w.find(m.answers, "_sleep._tcp.local", w.TYPE_PTR):
                if rr.ttl == 0:
                    goodbyes.setdefault(w.norm(rr.data), p.ts)
        assert len(goodbyes) == ADVERTS, goodbyes
        late = {k: t for k, t in goodbyes.items() if t > released}
        assert not late, (late, released)

        # After the wake-up the instances are claimed again: probes for each, after the
        # resumption, and the browses found the peer again (the "resumed" step).
        resumed_at = released
        probed = set()
        for p, m in d.parsed(packets, src=b.ipv4, responses=False):
            if p.ts <= resumed_at:
                continue
            for q in m.questions:
                if q.type == w.TYPE_ANY and "_sleep._tcp" in q.name:
                    probed.add(w.norm(q.name))
        assert len(probed) == ADVERTS, probed
        peer.stop()
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
