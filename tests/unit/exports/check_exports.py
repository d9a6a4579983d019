"""libMDNSDovex_Api.so defines exactly the eleven exported functions in its dynamic
symbol table (nm -D --defined-only), and its soname is libMDNSDovex_Api.so.1."""

import subprocess
import sys

EXPECTED = {
    "Dovex_Initialize", "Dovex_Uninitialize", "Dovex_RegisterCallback", "Dovex_DeregisterCallback",
    "Dovex_GetDiscoveredDevices", "Dovex_RegisterService", "Dovex_DeregisterService",
    "Dovex_UpdateAdvertisedName", "Dovex_UpdateVersionName", "Dovex_GetAdvertisedName", "MyFunc",
}


def main() -> int:
    library = sys.argv[1]
    out = subprocess.run(["nm", "-D", "--defined-only", library], capture_output=True, text=True, check=True).stdout
    symbols = {}
    for line in out.splitlines():
        parts = line.split()
        if len(parts) >= 3:
            symbols[parts[2]] = parts[1]
    failures = []
    if set(symbols) != EXPECTED:
        failures.append(f"extra: {sorted(set(symbols) - EXPECTED)[:20]}, missing: {sorted(EXPECTED - set(symbols))}")
    not_code = {s: t for s, t in symbols.items() if s in EXPECTED and t != "T"}
    if not_code:
        failures.append(f"exports that are not functions: {not_code}")
    dynamic = subprocess.run(["readelf", "-d", library], capture_output=True, text=True, check=True).stdout
    if "Library soname: [libMDNSDovex_Api.so.1]" not in dynamic:
        failures.append("soname is not libMDNSDovex_Api.so.1")
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
