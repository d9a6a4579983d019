"""A host program that only dlopens libMDNSDovex_Api.so and uses its exports, with two
other lab hosts running `dovex devices`: results of the exports, devices and callbacks,
initialize after uninitialize, exports from several threads and from inside the
callback, and dlclose while browsing with no thread left behind."""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402


def main() -> int:
    lab.skip_unless_available()
    library = os.environ.get("TMDNS_BIN_MDNSDovex_Api")
    with lab.Lab(3) as net:
        host, p1, p2 = net.hosts
        peers = [dl.Devices(p1, dl.guid(11), "Peer One", services=[99]),
                 dl.Devices(p2, dl.guid(12), "Peer Two", services=[105])]
        cp = host.run([lab.binary("api_host"), library, dl.guid(10), "Host", "2"], timeout=90)
        print(cp.stdout)
        # A leak report lists its first leaks first; the end holds the summary.
        print(cp.stderr[:12000], file=sys.stderr)
        if len(cp.stderr) > 12000:
            print(cp.stderr[-3000:], file=sys.stderr)
        for p in peers:
            p.stop()
        if cp.returncode != 0 or "FAIL" in cp.stdout:
            print(f"FAIL: api_host exited {cp.returncode}")
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
