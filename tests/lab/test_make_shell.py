"""`make shell`: the commands on standard input run on the first of three lab hosts (its own
host name and address, the build's dovex first on PATH), where `dovex devices` finds the two
other hosts by the names and services they advertise, and does not take the commands after it
as its own; a shell that fails fails make; and no namespace of the lab is left behind,
after the end of the commands and after a SIGHUP to the whole process group (a terminal that
closes)."""

import json
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import lab  # noqa: E402

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
COMMANDS = """hostname
ip -4 -o addr show eth0
command -v dovex
dovex devices --seconds 4 --json
exit 3
"""


def make_shell(build):
    env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
    return ["make", "-C", ROOT, "--no-print-directory", "shell", f"BUILD={build}", "JOBS=2"], env


def prefix_of(stderr):
    m = re.search(r"make shell: lab (tl\d+x\d+):", stderr)
    assert m, stderr
    return m.group(1)


def left_behind(prefix):
    names = subprocess.run(["ip", "netns", "list"], capture_output=True, text=True).stdout.split()
    return [n for n in names if n.startswith(prefix + "-")]


def main() -> int:
    lab.skip_unless_available()
    build = lab.build_dir()
    argv, env = make_shell(build)

    cp = subprocess.run(argv, input=COMMANDS, capture_output=True, text=True, env=env, timeout=120)
    prefix = prefix_of(cp.stderr)
    # make fails (status 2) with the shell's status.
    assert cp.returncode == 2 and "Error 3" in cp.stderr, (cp.returncode, cp.stdout, cp.stderr)
    lines = cp.stdout.splitlines()
    assert "alpha" in lines, cp.stdout
    assert re.search(r"\beth0\s+inet 198\.18\.0\.1/24", cp.stdout), cp.stdout
    assert os.path.join(build, "bin", "dovex") in lines, cp.stdout
    tables = [json.loads(line) for line in lines if line.startswith("{")]
    assert len(tables) == 1, cp.stdout
    seen = {d["advertised_name"]: (d["present"], d["services"]) for d in tables[0]["devices"]}
    assert seen == {"Bravo": (True, ["100", "101"]), "Charlie": (True, ["102"])}, seen
    assert left_behind(prefix) == [], left_behind(prefix)

    # A closed terminal: SIGHUP to make, the script and the shell at once, while a command runs.
    p = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=env, start_new_session=True)
    p.stdin.write("sleep 60\n")
    p.stdin.close()
    err = ""
    deadline = time.monotonic() + 60
    while "make shell: lab" not in err:
        assert time.monotonic() < deadline and p.poll() is None, err
        err += os.read(p.stderr.fileno(), 4096).decode()
    prefix = prefix_of(err)
    time.sleep(1)
    assert left_behind(prefix), "the lab runs"
    os.killpg(p.pid, signal.SIGHUP)
    p.wait(timeout=30)
    assert left_behind(prefix) == [], left_behind(prefix)
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
