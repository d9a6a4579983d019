"""Helpers of the public-API lab tests and the demo: `dovex devices --watch --json` on a
lab host, its latest device table, and waiting for a table that satisfies a condition.

Everything runs inside lab hosts (tests/lab/lab.py)."""

from __future__ import annotations

import json
import os
import subprocess
import sys
import time

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(_here))  # tests/lab: lab.py
sys.path.insert(0, os.path.join(os.path.dirname(_here), "dovex"))  # mdnswire.py
import lab  # noqa: E402
import mdnswire as w  # noqa: E402

SERVICE_TYPE = "_zel-qa._tcp.local"


def guid(i: int) -> str:
    return f"00000000-0000-4000-8000-{i:012x}"


class Devices:
    """`dovex devices --watch --json` on a host; standard input is a pipe for commands."""

    def __init__(self, host: "lab.Host", guid: str, name: str, services=(), version: str | None = None,
                 port: int = 0, env=None, watch: bool = True, seconds: int | None = None):
        self.host = host
        self.guid = guid
        argv = [lab.binary("dovex"), "devices", "--json", "--guid", guid, "--name", name]
        if watch:
            argv.append("--watch")
        if seconds is not None:
            argv += ["--seconds", str(seconds)]
        if version is not None:
            argv += ["--version", version]
        if port:
            argv += ["--port", str(port)]
        for s in services:
            argv += ["--service", str(s)]
        self.argv = argv
        self.proc = host.popen(argv, stdin=subprocess.PIPE, env=env)

    def tables(self) -> list[list[dict]]:
        out = []
        for line in self.proc.output_lines():
            line = line.strip()
            if not line:
                continue
            obj = json.loads(line)  # every line is one JSON object
            if obj.get("event") == "devices":
                out.append(obj["devices"])
        return out

    def table(self) -> list[dict]:
        t = self.tables()
        return t[-1] if t else []

    def device(self, guid: str) -> dict | None:
        for d in self.table():
            if d["guid"] == guid:
                return d
        return None

    def wait_for(self, predicate, timeout: float, what: str) -> list[dict]:
        """Waits for a table for which predicate(table) is true; returns it."""
        deadline = time.monotonic() + timeout
        while True:
            tables = self.tables()
            if tables and predicate(tables[-1]):  # only the latest table counts
                return tables[-1]
            if not self.proc.running():
                raise lab.LabError(f"dovex devices exited ({self.proc.returncode}) before {what}:\n"
                                   f"{self.proc.errors()}")
            if time.monotonic() > deadline:
                raise lab.LabError(f"timed out after {timeout}s waiting for {what}; last table: {self.table()}")
            time.sleep(0.05)

    def command(self, line: str) -> None:
        self.proc.popen.stdin.write(line + "\n")
        self.proc.popen.stdin.flush()

    def stop(self, timeout: float = 15.0):
        return self.proc.stop(timeout=timeout)


class Checks:
    """Named checks of one test: each prints "ok: ..." or "FAIL: ..."; exit_code() is 1 after
    any failure."""

    def __init__(self):
        self.failures = []

    def __call__(self, ok: bool, what: str) -> None:
        print(("ok: " if ok else "FAIL: ") + what, flush=True)
        if not ok:
            self.failures.append(what)

    def exit_code(self) -> int:
        return 1 if self.failures else 0


def announcement(host: "lab.Host", instance: str, items) -> bytes:
    """One datagram announcing a "_zel-qa._tcp" instance of `host` with these TXT items (bytes):
    PTR, SRV, TXT and the host's A record. The instance is one label; its dots and
    backslashes are escaped for the name text (RFC 6763 section 4.3)."""
    full = instance.replace("\\", "\\\\").replace(".", "\\.") + "." + SERVICE_TYPE
    target = f"{host.name}.local"
    answers = [w.record(SERVICE_TYPE, w.TYPE_PTR, 4500, w.ptr_rdata(full)),
               w.record(full, w.TYPE_SRV, 120, w.srv_rdata(7000, target), flush=True),
               w.record(full, w.TYPE_TXT, 4500, w.txt_rdata(items), flush=True),
               w.record(target, w.TYPE_A, 120, bytes(map(int, host.ipv4.split("."))), flush=True)]
    return w.message(0, 0x8400, answers=answers)


def present(table: list[dict], guids) -> bool:
    by = {d["guid"]: d for d in table}
    return all(g in by and by[g]["present"] for g in guids)


class StreamedDevices:
    """`dovex devices --watch --json` on a host, its tables read from a pipe as they come.

    With thousands of devices every table is large and a callback comes with every change:
    written to a file they would grow without limit, read through a pipe the tool waits for
    the reader (its library keeps working meanwhile), so tables that came while one was
    read are never printed. Of each table only the time it was read, the number of devices
    and the presence of the watched GUIDs are kept."""

    def __init__(self, host: "lab.Host", guid: str, name: str, watched=()):
        import threading
        self.host = host
        self.guid = guid
        self.watched = set(watched)
        argv = [lab.binary("dovex"), "devices", "--json", "--watch", "--guid", guid, "--name", name]
        self.proc = host.popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._lock = threading.Lock()
        self._tables = []  # (monotonic time, device count, {watched guid: present})
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def watch(self, guid: str) -> None:
        with self._lock:
            self.watched.add(guid)

    def _read(self) -> None:
        for line in self.proc.popen.stdout:
            try:
                obj = json.loads(line)
            except ValueError:
                continue
            if obj.get("event") != "devices":
                continue
            with self._lock:
                watched = set(self.watched)
            present = {d["guid"]: d["present"] for d in obj["devices"] if d["guid"] in watched}
            with self._lock:
                self._tables.append((time.monotonic(), len(obj["devices"]), present))

    def tables(self):
        with self._lock:
            return list(self._tables)

    def first_listed(self, guid: str, since: float = 0.0):
        """The time of the first table read after `since` that lists guid as present."""
        for at, _, present in self.tables():
            if at >= since and present.get(guid):
                return at
        return None

    def wait_listed(self, guid: str, timeout: float, since: float = 0.0):
        """Waits for a table after `since` listing guid as present; its time, or None."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            at = self.first_listed(guid, since)
            if at is not None:
                return at
            if not self.proc.running():
                raise lab.LabError(f"dovex devices exited ({self.proc.returncode})")
            time.sleep(0.05)
        return self.first_listed(guid, since)

    def absent_in(self, guid: str, since: float, until: float):
        """The times of the tables read in [since, until] that do not list guid as present."""
        return [at for at, _, present in self.tables() if since <= at <= until and not present.get(guid)]

    def stop(self, timeout: float = 15.0) -> tuple[int, str]:
        """Stops the tool; (exit status, standard error)."""
        try:
            self.proc.popen.stdin.write("stop\n")
            self.proc.popen.stdin.flush()
        except OSError:
            pass
        self._reader.join(timeout)
        try:
            rc = self.proc.popen.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            rc = self.proc.popen.wait(5)
        return rc, self.proc.errors()


def flood(host: "lab.Host", sources, count: int = 5000, rate: float = 500.0, records: str = "full",
          tag: str = "Fake") -> "lab.LabProcess":
    """Starts fakeflood.py on the host: `count` fake instances of the service type at `rate` a
    second, sent from the given source addresses in turn (each one of the host's addresses)."""
    return host.popen([lab.PYTHON, os.path.join(_here, "fakeflood.py"), "--sources", ",".join(sources),
                       "--count", str(count), "--rate", str(rate), "--records", records, "--tag", tag])


def add_sources(host: "lab.Host", count: int, first: int = 100) -> list[str]:
    """Adds count - 1 addresses of network 0 to the host's eth0 (198.18.0.FIRST, ...); the
    host's own address and these, count in all."""
    sources = [host.ipv4]
    for k in range(count - 1):
        address = f"198.18.0.{first + k}"
        host.add_address(f"{address}/24")
        sources.append(address)
    return sources
