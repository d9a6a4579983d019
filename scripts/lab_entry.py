"""What make demo and make shell share before they build a lab: the build folder (the first
argument, default build/ of the checkout) made known to tests/lab/lab.py, and the checks
that the lab can be built here and that dovex and the library are built, each failure told
as a line a person can act on."""

import os
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "lab"))


def prepare(target: str, needs: str):
    """Returns (the lab module, the path of dovex), or None after printing on standard error
    why `make TARGET` cannot run; `needs` says what it builds ("six virtual hosts")."""
    build = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build"))
    os.environ["TMDNS_BUILD_DIR"] = build
    import lab

    ok, reason = lab.lab_available()
    if not ok:
        print(f"make {target}: the lab cannot be built here: {reason}.\n"
              f"It runs {needs} in network namespaces and needs root on Linux "
              "(ip, unshare, network namespaces).", file=sys.stderr)
        return None
    try:
        dovex = lab.binary("dovex")
    except lab.LabError as e:
        print(f"make {target}: {e}", file=sys.stderr)
        return None
    if not os.path.exists(os.path.join(build, "lib", "libMDNSDovex_Api.so.1")):
        print(f"make {target}: {build}/lib/libMDNSDovex_Api.so.1 is not built", file=sys.stderr)
        return None
    return lab, dovex
