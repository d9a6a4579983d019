#!/usr/bin/python3
"""make demo: the library at work among six virtual hosts for about 30 seconds.

Each host runs `dovex devices` (the public API through libMDNSDovex_Api.so) with its own
GUID, name, version and services. The table of the first host is shown live while the
others join; then one host changes its services, one gains a second network interface,
one changes its advertised name and one leaves. It ends with a summary of what the first
host saw. Everything runs in network namespaces on a private bridge (tests/lab/lab.py),
which is torn down on every exit.

    scripts/demo.py [BUILD_DIR]
"""

import os
import signal
import sys
import time

import lab_entry  # scripts/, beside this file

sys.path.insert(0, os.path.join(lab_entry.ROOT, "tests", "lab", "api"))

HOSTS = [  # name, version, services
    ("Alpha", "1.0", [100]),
    ("Bravo", "1.2", [101, 102]),
    ("Charlie", "2.0", [99]),
    ("Delta", "2.1", [103, 104]),
    ("Echo", "3.0", []),
    ("Foxtrot", "3.1", [105]),
]
JOIN_INTERVAL = 1.5  # seconds between hosts joining


def show(table, started):
    count = f"{len(table)} device" + ("" if len(table) == 1 else "s")
    print(f"\n[{time.monotonic() - started:5.1f} s] Alpha's device table: {count}")
    for d in table:
        addresses = " ".join(f"{m}={ip}" for m, ip in d["addresses"].items())
        print(f"   {'present' if d['present'] else 'absent '}  {d['advertised_name']:<16} v{d['version']:<4} "
              f"services [{','.join(d['services'])}]  {addresses}", flush=True)


def interrupted(signum, frame):
    raise KeyboardInterrupt


def main() -> int:
    # Ctrl-C ends the demo with a line of its own once the lab is torn down (a handler of our
    # own: lab.py leaves it in place).
    signal.signal(signal.SIGINT, interrupted)
    try:
        return run()
    except KeyboardInterrupt:
        print("\nmake demo: stopped by Ctrl-C; the virtual hosts are gone.", file=sys.stderr)
        return 130


def run() -> int:
    prepared = lab_entry.prepare("demo", "six virtual hosts")
    if prepared is None:
        return 1
    lab = prepared[0]
    import devicelab as dl

    print("make demo: six virtual hosts, each running `dovex devices` (libMDNSDovex_Api.so through dlopen).")
    seen = {}  # what Alpha's table showed, and when

    with lab.Lab(len(HOSTS), names=[n.lower() for n, _, _ in HOSTS]) as net:
        started = time.monotonic()
        guids = [dl.guid(i + 1) for i in range(len(HOSTS))]
        devices = []
        last = None

        def watch(seconds):
            nonlocal last
            end = time.monotonic() + seconds
            while time.monotonic() < end:
                table = devices[0].table()
                if table != last:
                    last = table
                    show(table, started)
                    note(table)
                time.sleep(0.1)

        def note(table):
            by = {d["guid"]: d for d in table}
            t = time.monotonic() - started
            for i, g in enumerate(guids[1:], 1):
                d = by.get(g)
                if d and d["present"]:
                    seen.setdefault(f"{HOSTS[i][0]} joined", t)
            if "103" in by.get(guids[2], {}).get("services", []):
                seen.setdefault("Charlie's new service 103", t)
            if len(by.get(guids[3], {}).get("addresses", {})) == 2:
                seen.setdefault("Delta's second interface", t)
            if by.get(guids[4], {}).get("advertised_name") == "Echo (renamed)":
                seen.setdefault("Echo's new name", t)
            if guids[5] in by and not by[guids[5]]["present"]:
                seen.setdefault("Foxtrot left (present false)", t)

        for i, (name, version, services) in enumerate(HOSTS):
            devices.append(dl.Devices(net.hosts[i], guids[i], name, services=services, version=version))
            print(f"[{time.monotonic() - started:5.1f} s] {name} joins (services {services or 'none'})", flush=True)
            watch(JOIN_INTERVAL)
        watch(2)
        actions = [
            ("Charlie registers service 103", lambda: devices[2].command("service add 103")),
            ("Delta gains a second interface (network 1)", lambda: net.connect(net.hosts[3], 1)),
            ("Echo changes its advertised name", lambda: devices[4].command("name Echo (renamed)")),
            ("Foxtrot leaves", lambda: devices[5].stop()),
        ]
        times = {}
        for what, act in actions:
            print(f"\n[{time.monotonic() - started:5.1f} s] {what}", flush=True)
            times[what] = time.monotonic() - started
            act()
            watch(4)
        for d in devices[:5]:
            d.stop()
        total = time.monotonic() - started

    print(f"\nSummary ({total:.0f} s, lab torn down):")
    expected = [f"{n} joined" for n, _, _ in HOSTS[1:]] + [
        "Charlie's new service 103", "Delta's second interface", "Echo's new name", "Foxtrot left (present false)"]
    missing = 0
    for what in expected:
        if what in seen:
            print(f"  seen by Alpha at {seen[what]:5.1f} s: {what}")
        else:
            print(f"  NOT seen by Alpha: {what}")
            missing += 1
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
