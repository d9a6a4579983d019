"""`dovex browse` and `dovex query` against `dovex advertise` on another lab host:
an instance and its subtype are found, its records read, and it is reported removed
after the advertiser's "stop" and after its SIGTERM; the browse and query stop
cleanly themselves (what they print at their own stop: test_dovex_browse_all.py)."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import dovexlab as d  # noqa: E402
import lab  # noqa: E402

TYPE = "_zel-qa._tcp"


def main() -> int:
    lab.skip_unless_available()
    with lab.Lab(3, machine_id=True) as net:
        a, b, c = net.hosts
        printer = d.Advertiser(a, f"{TYPE},_printer", name="My Printer", port=8080,
                               txt=["path=/x", "flag"])
        other = d.Advertiser(c, TYPE, name="Other", port=9000)
        printer.wait_event("added")
        other.wait_event("added")

        browse = d.Browser(b, TYPE)
        sub = d.Browser(b, f"{TYPE},_printer")
        for name in ("My Printer", "Other"):
            ev = browse.wait_of("browse", "added", instance=name)
            assert ev["type"] == TYPE and ev["domain"] == "local", ev
            assert ev["interface"] == b.ifindex, ev
            assert isinstance(ev["handle"], str) and ev["handle"].isdigit(), ev
        sub.wait_of("browse", "added", instance="My Printer")

        full = f"My Printer.{TYPE}.local"
        srv = d.Querier(b, full, "SRV")
        txt = d.Querier(b, full, "TXT")
        addr = d.Querier(b, f"{a.name}.local", "A")
        ev = srv.wait_of("query", "added")
        assert ev["name"] == full and ev["rrtype"] == 33 and ev["port"] == 8080, ev
        assert ev["target"] == f"{a.name}.local", ev
        assert ev["rdata"].endswith("1f90" + "".join(
            f"{len(l):02x}" + l.encode().hex() for l in (a.name, "local")) + "00"), ev
        ev = txt.wait_of("query", "added")
        assert ev["txt"] == ["path=/x", "flag"], ev
        ev = addr.wait_of("query", "added")
        assert ev["address"] == a.ipv4 and ev["rrtype"] == 1 and ev["rrclass"] == 1, ev

        # The advertiser withdraws: the browses see the instance go.
        rc, _, err, _ = printer.stop("stop")
        assert rc == 0, err
        browse.wait_of("browse", "removed", instance="My Printer", timeout=5)
        sub.wait_of("browse", "removed", instance="My Printer", timeout=5)
        rc, _, err, _ = other.stop("SIGTERM")
        assert rc == 0, err
        browse.wait_of("browse", "removed", instance="Other", timeout=5)

        # Every line was one added or removed; stopping reports nothing.
        for proc in (browse, sub, srv, txt, addr):
            rc, _, err, _ = proc.stop("SIGTERM" if proc is srv else "stop")
            assert rc == 0, (proc.argv, err)
        assert len(browse.instances("added")) == 2, browse.lines()
        assert sorted(browse.instances("removed")) == ["My Printer", "Other"], browse.lines()
        assert [e["state"] for e in srv.of("query")][:1] == ["added"]
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
