"""`dovex devices` on a lab host: bad usage exits 2 with one line; --seconds prints one
table and exits 0; without --guid the machine id is advertised as a lower-case GUID; --json tables have the documented fields; SIGTERM and "stop" end it
cleanly; standard input commands are checked."""

import json
import os
import signal
import subprocess
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import devicelab as dl  # noqa: E402
import lab  # noqa: E402


def main() -> int:
    lab.skip_unless_available()
    check = dl.Checks()

    dovex = lab.binary("dovex")
    with lab.Lab(2, machine_id=True) as net:
        a, b = net.hosts
        for argv in (["stray"], ["--port", "-1"], ["--port", "70000"], ["--service", "x"], ["--seconds", "1.5"],
                     ["--nope"]):
            cp = a.run([dovex, "devices", *argv], timeout=10)
            check(cp.returncode == 2 and len(cp.stderr.strip().splitlines()) == 1,
                  f"dovex devices {' '.join(argv)}: exit {cp.returncode}, {cp.stderr.strip()!r}")

        # No --guid: the peer advertises its /etc/machine-id as a lower-case GUID.
        m = b.machine_id
        machine_guid = f"{m[:8]}-{m[8:12]}-{m[12:16]}-{m[16:20]}-{m[20:]}".lower()
        peer = dl.Devices(b, "", "Peer", services=[104], version="7")
        cp = a.run([dovex, "devices", "--json", "--seconds", "2", "--guid", dl.guid(1)], timeout=20)
        lines = [json.loads(line) for line in cp.stdout.splitlines() if line.strip()]
        check(cp.returncode == 0 and len(lines) == 1 and lines[0]["event"] == "devices",
              f"--seconds prints one table and exits 0 ({cp.returncode}, {len(lines)} lines)")
        dev = lines[0]["devices"][0] if lines and lines[0]["devices"] else {}
        check(set(dev) == {"present", "name", "advertised_name", "version", "guid", "port", "services", "addresses"}
              and dev["guid"] == machine_guid and dev["services"] == ["104"] and dev["version"] == "7",
              f"the JSON device: {dev}")

        cp = a.run([dovex, "devices", "--seconds", "2", "--guid", dl.guid(1)], timeout=20)
        check(cp.returncode == 0 and cp.stdout.startswith("1 device") and "Peer" in cp.stdout,
              f"the text table: {cp.stdout!r}")

        w = dl.Devices(a, dl.guid(1), "Watcher")
        w.wait_for(lambda t: dl.present(t, [machine_guid]), 10, "the peer")
        w.command("service add nonsense")
        w.command("frobnicate")
        w.command("name")
        w.command("stop")
        rc, out, err = w.proc.wait(timeout=15)
        check(rc == 0, f"'stop' ends it with 0 ({rc})")
        # Each bad command once, on standard error, naming its fault; the output holds tables only.
        errors = err.strip().splitlines()
        check(len(errors) == 3 and "'nonsense' is no service id" in errors[0]
              and "unknown command 'frobnicate'" in errors[1] and "name needs the new NAME" in errors[2],
              f"bad commands are reported and ignored: {errors}")
        check(all(json.loads(x)["event"] == "devices" for x in out.splitlines() if x.strip()),
              "standard output carries the tables only")

        rc, _, err = peer.proc.stop(signal.SIGTERM)
        check(rc == 0, f"SIGTERM uninitializes and exits 0 ({rc}) {err[-300:]}")
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
