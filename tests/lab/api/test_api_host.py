"""A host program that only dlopens libMDNSDovex_Api.so and uses its exports, with two
other lab hosts running `dovex devices`: results of the exports, devices and callbacks,
initialize after uninitialize, exports from several threads and from inside the
callback, and dlclose while browsing with no thread left behind. The names of the running
library's threads are checked against the thread table of docs/architecture.md."""

import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import devicelab as dl  # noqa: E402
import lab  # noqa: E402


ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def documented_threads():
    """{name: runs always} from the thread table of docs/architecture.md."""
    threads = {}
    with open(os.path.join(ROOT, "docs", "architecture.md"), encoding="utf-8") as f:
        for line in f:
            cells = [c.strip() for c in line.strip().strip("|").split("|")]
            if len(cells) != 6 or not cells[0].startswith("`"):
                continue
            for name in re.findall(r"`([^`]+)`", cells[0]):
                threads[name] = cells[5] == "yes"
    return threads


def check_thread_names(stdout):
    """Every thread the library runs is documented; every documented "yes" thread runs."""
    m = re.search(r"^library threads: (.*)$", stdout, re.M)
    if not m:
        print("FAIL: api_host printed no thread names")
        return False
    running = set(m.group(1).split())
    documented = documented_threads()
    if not documented:
        print("FAIL: no thread table found in docs/architecture.md")
        return False
    undocumented = sorted(running - set(documented))
    missing = sorted(n for n, always in documented.items() if always and n not in running)
    if undocumented:
        print(f"FAIL: threads not in docs/architecture.md: {undocumented}")
    if missing:
        print(f"FAIL: documented threads not running: {missing}")
    if not undocumented and not missing:
        print(f"ok: the library's threads {sorted(running)} are the documented ones")
    return not undocumented and not missing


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
        if not check_thread_names(cp.stdout):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
