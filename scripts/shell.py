#!/usr/bin/python3
"""make shell: a shell on a lab host, to try dovex and the library without opening mDNS sockets
on the machine's own network.

Three virtual hosts on a private bridge (tests/lab/lab.py): the shell runs on the first, with
BUILD_DIR/bin first on PATH; the other two run `dovex devices` with their own names, machine ids
and services, so there is something to find. When standard input is a terminal the shell is
interactive; otherwise the commands that standard input holds run there as one script, with an
empty standard input of their own (so that `dovex`, which reads commands from a standard input
that is no terminal, does not take the lines after its own). The lab is torn down when the
shell ends, however it ends (exit, end of the script, a signal, a crash of this script).

    scripts/shell.py [BUILD_DIR]
"""

import os
import signal
import subprocess
import sys

import lab_entry  # scripts/, beside this file

NAMES = ["alpha", "bravo", "charlie"]
PEERS = [  # advertised name, version, services, for the second and third host
    ("Bravo", "2.0", [100, 101]),
    ("Charlie", "3.1", [102]),
]


def main() -> int:
    prepared = lab_entry.prepare("shell", "three virtual hosts")
    if prepared is None:
        return 1
    lab, dovex = prepared
    bin_dir = os.path.dirname(dovex)
    interactive = sys.stdin.isatty()
    script = None if interactive else sys.stdin.read()

    with lab.Lab(len(NAMES), names=NAMES, machine_id=True) as net:
        you = net.hosts[0]
        for host, (name, version, services) in zip(net.hosts[1:], PEERS):
            argv = [dovex, "devices", "--watch", "--name", name, "--version", version]
            for s in services:
                argv += ["--service", str(s)]
            host.popen(argv)
        peers = ", ".join(f"{h.name} ({h.ipv4}) as \"{p[0]}\"" for h, p in zip(net.hosts[1:], PEERS))
        print(f"make shell: lab {net.prefix}: host {you.name} ({you.ifname} {you.ipv4}), {bin_dir} first on PATH; "
              f"{peers} run `dovex devices`.", file=sys.stderr)
        if interactive:
            print("  Try:  dovex devices --seconds 3\n"
                  "        dovex browse --all --resolve --seconds 3\n"
                  "        dovex advertise --type _http._tcp --port 8080     (Ctrl-C ends it)\n"
                  "  The virtual hosts are removed when this shell exits (exit or Ctrl-D).", file=sys.stderr)
        env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ.get("PATH", ""),
                   PS1=f"[lab {you.name}] \\w\\$ ")
        shell = ["bash", "--norc", "-i"] if interactive else ["bash", "-c", script, "make-shell"]
        # The shell's own signals are its business: Ctrl-C at its prompt must not end the lab.
        # (A handler, not SIG_IGN, which the shell and its commands would inherit.) SIGTERM and
        # SIGHUP still tear the lab down (lab.py's handlers); the shell dies with this script.
        previous = {sig: signal.signal(sig, lambda *_: None) for sig in (signal.SIGINT, signal.SIGQUIT)}
        try:
            status = you.attach(shell, env=env, stdin=None if interactive else subprocess.DEVNULL)
        finally:
            for sig, handler in previous.items():
                signal.signal(sig, handler)
    if interactive:
        print("make shell: the lab is torn down.", file=sys.stderr)
    return status if status >= 0 else 128 - status


if __name__ == "__main__":
    sys.exit(main())
