"""A virtual LAN in network namespaces for the tests, benchmarks and demos.

Everything that sends or receives mDNS runs inside the namespaces built here,
never in the machine's own network namespace.

Layout of one run (prefix P, unique per process and Lab):

    P-sw            "switch" namespace: bridge br0 (network 0), br1, ... and
                    one veth end per host interface (n<net>h<host>)
    P-h0, P-h1, ... one namespace per host; its veth end is eth0 (network 0),
                    eth1, ... for further networks; lo is up

Network 0 is 198.18.0.0/24, network k >= 1 is 198.19.(k-1).0/24; host i gets
.(i+1) on each network it is connected to.  IPv6 link-local addresses come up
automatically (DAD is off, so they are usable at once).  Multicast snooping is
off on every bridge, so 224.0.0.251 and ff02::fb flood to every port.

Commands run on a host through ``ip netns exec NS unshare --uts`` with the
host's own host name set, and optionally in a private mount namespace with
per-host files (for example /etc/machine-id) bind-mounted over the real ones.

Usage:

    import lab
    lab.skip_unless_available()        # prints "SKIP: lab unavailable: ..." and exits 77
    with lab.Lab(2) as net:
        a, b = net.hosts
        rx = a.popen([lab.PYTHON, "-c", RECEIVER])
        b.run(["ping", "-c1", "-W2", a.ipv4])
        cap = net.capture()
        ...
        for pkt in cap.stop():
            print(pkt.src, pkt.dport, pkt.payload)

Standard library only; runs under Debian's /usr/bin/python3 as root.
"""

from __future__ import annotations

import atexit
import collections
import contextlib
import ctypes
import fcntl
import ipaddress
import json
import os
import re
import secrets
import shlex
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import weakref
from typing import Iterable, Iterator, Optional, Sequence, Union

PYTHON = "/usr/bin/python3"
SKIP_RETURN_CODE = 77  # ctest's SKIP_RETURN_CODE for lab tests

Command = Union[str, Sequence[str]]

# Namespace names look like "tl<pid>x<counter>-h0"; the pid lets a later run
# recognise and remove what a killed run left behind.
_PREFIX_RE = re.compile(r"^(tl(\d+)x\d+)-")
_counter = 0
_counter_lock = threading.Lock()


class LabError(RuntimeError):
    """A lab operation failed (command error, timeout, bad argument)."""


# ---------------------------------------------------------------------------
# Small process helpers


def _sh(argv: Sequence[str], timeout: float = 20.0, check: bool = True,
        input: Optional[str] = None) -> subprocess.CompletedProcess:
    """Runs a set-up command in the machine's namespace (ip, nft, ...)."""
    try:
        cp = subprocess.run(list(argv), input=input, capture_output=True,
                            text=True, timeout=timeout)
    except subprocess.TimeoutExpired as e:
        raise LabError(f"timed out after {timeout}s: {shlex.join(argv)}") from e
    except FileNotFoundError as e:
        raise LabError(f"command not found: {argv[0]}") from e
    if check and cp.returncode != 0:
        raise LabError(f"failed ({cp.returncode}): {shlex.join(argv)}: "
                       f"{cp.stderr.strip() or cp.stdout.strip()}")
    return cp


_libc = None


def _set_parent_death_signal() -> None:
    """preexec_fn: the child gets SIGKILL when the lab process dies.

    The wrapper chain (ip netns exec -> unshare -> sh -> exec cmd) never forks
    before the final exec, so the setting reaches the command itself."""
    global _libc
    if _libc is None:
        _libc = ctypes.CDLL(None, use_errno=True)
    _libc.prctl(1, signal.SIGKILL, 0, 0, 0)  # PR_SET_PDEATHSIG


def _kill_group(p: subprocess.Popen, sig: int) -> None:
    try:
        os.killpg(p.pid, sig)
    except (ProcessLookupError, PermissionError):
        pass


def _netns_list() -> list[str]:
    cp = _sh(["ip", "netns", "list"], check=False)
    return [line.split()[0] for line in cp.stdout.splitlines() if line.strip()]


def _netns_kill_and_delete(ns: str) -> None:
    """Kills every process still inside namespace ns, then deletes it."""
    for _ in range(3):
        cp = _sh(["ip", "netns", "pids", ns], check=False)
        pids = [int(x) for x in cp.stdout.split() if x.isdigit()]
        if not pids:
            break
        for pid in pids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    _sh(["ip", "netns", "delete", ns], check=False)


def cleanup_stale(prefix: Optional[str] = None) -> list[str]:
    """Deletes leftover lab namespaces (and so their veths and bridges).

    With a prefix: every namespace whose name starts with it.  Without: every
    namespace of this lab's naming scheme whose creating process is gone (a
    run killed by SIGKILL, for example a ctest timeout).  Returns the names
    deleted."""
    deleted = []
    for ns in _netns_list():
        if prefix is not None:
            if not ns.startswith(prefix):
                continue
        else:
            m = _PREFIX_RE.match(ns)
            if not m or _pid_alive(int(m.group(2))):
                continue
        _netns_kill_and_delete(ns)
        deleted.append(ns)
    return deleted


def _pid_alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


# Every engineer's tests on this machine share /etc/avahi: one avahi user at a time.
AVAHI_LOCK = "/tmp/tmdns-avahi.lock"


def _flock_holders(path: str) -> set[int]:
    """Pids holding a flock on path (from /proc/locks)."""
    inode = os.stat(path).st_ino
    holders = set()
    with open("/proc/locks") as f:
        for line in f:
            parts = line.split()
            if "->" in parts:  # a waiter, not a holder
                continue
            if len(parts) >= 6 and parts[1] == "FLOCK" and parts[5].split(":")[-1] == str(inode):
                holders.add(int(parts[4]))
    return holders


def _ancestors() -> set[int]:
    pids, pid = set(), os.getpid()
    while pid > 1:
        pids.add(pid)
        with open(f"/proc/{pid}/stat") as f:
            pid = int(f.read().rsplit(")", 1)[1].split()[1])
    return pids


@contextlib.contextmanager
def machine_lock(path: str):
    """Holds the machine-wide lock at path (flock) unless a process that started this one,
    for example `flock PATH ctest`, holds it already: waiting for it then would never end."""
    with open(path, "a") as f:
        try:
            fcntl.flock(f, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            if _flock_holders(path) & _ancestors():
                yield
                return
            # Held by another run: wait in the kernel's queue (a holder that started us
            # would have had it before we began, so this wait always ends).
            fcntl.flock(f, fcntl.LOCK_EX)
        try:
            yield
        finally:
            fcntl.flock(f, fcntl.LOCK_UN)


def avahi_lock():
    """The machine-wide lock around any use of avahi-daemon."""
    return machine_lock(AVAHI_LOCK)


def lab_available() -> tuple[bool, str]:
    """Whether this machine can build a lab: (True, "") or (False, reason)."""
    if os.geteuid() != 0:
        return False, "not running as root"
    for tool in ("ip", "unshare", "hostname", "sysctl"):
        if shutil.which(tool) is None:
            return False, f"'{tool}' not found"
    probe = f"tlprobe{os.getpid()}"
    cp = _sh(["ip", "netns", "add", probe], check=False)
    if cp.returncode != 0:
        return False, f"ip netns add failed: {cp.stderr.strip()}"
    try:
        cp = _sh(["ip", "netns", "exec", probe, "unshare", "--uts", "sh", "-c",
                  "hostname tlprobe && ip link add tlbr type bridge && hostname"],
                 check=False)
        if cp.returncode != 0 or cp.stdout.strip() != "tlprobe":
            return False, ("cannot create a UTS namespace or bridge in a netns: "
                           f"{cp.stderr.strip()}")
    finally:
        _sh(["ip", "netns", "delete", probe], check=False)
    return True, ""


def skip_unless_available() -> None:
    """Exits with the ctest skip code when the lab cannot be built here."""
    ok, reason = lab_available()
    if not ok:
        print(f"SKIP: lab unavailable: {reason}", flush=True)
        sys.exit(SKIP_RETURN_CODE)


def build_dir() -> str:
    """The build tree (TMDNS_BUILD_DIR, set by ctest; default ./build)."""
    return os.environ.get("TMDNS_BUILD_DIR") or os.path.abspath("build")


def binary(target: str) -> str:
    """Path of a built program: TMDNS_BIN_<target> (set by ctest for DEPENDS
    targets), else <build dir>/bin/<target>.  Raises LabError if missing."""
    path = os.environ.get(f"TMDNS_BIN_{target}") or os.path.join(build_dir(), "bin", target)
    if not os.access(path, os.X_OK):
        raise LabError(f"program {target} not built (looked at {path})")
    return path


# ---------------------------------------------------------------------------
# Teardown on every exit path

_live_labs: "weakref.WeakSet[Lab]" = weakref.WeakSet()
_handlers_installed = False


def _close_all_labs() -> None:
    for lab in list(_live_labs):
        try:
            lab.close()
        except Exception as e:  # keep tearing down the others
            print(f"lab: teardown error: {e}", file=sys.stderr)


def _on_signal(signum, frame) -> None:
    # Tear down first, then leave as the signal would have (128 + signal).
    signal.signal(signum, signal.SIG_DFL)
    _close_all_labs()
    raise SystemExit(128 + signum)


_TEARDOWN_SIGNALS = {signal.SIGTERM, signal.SIGINT, signal.SIGHUP}


def _install_exit_handlers() -> None:
    global _handlers_installed
    if _handlers_installed:
        return
    _handlers_installed = True
    atexit.register(_close_all_labs)
    if threading.current_thread() is threading.main_thread():
        for sig in _TEARDOWN_SIGNALS:
            cur = signal.getsignal(sig)
            if cur in (signal.SIG_DFL, signal.default_int_handler, None):
                signal.signal(sig, _on_signal)


# ---------------------------------------------------------------------------
# Processes on hosts


class LabProcess:
    """A background process on a host, owned by the lab (killed at teardown).

    By default stdout and stderr go to files in the lab's directory (so a
    chatty process never blocks on a full pipe); read them with output() /
    errors() or wait for a line with wait_for_output()."""

    def __init__(self, host: "Host", popen: subprocess.Popen, argv: list[str],
                 stdout_path: Optional[str], stderr_path: Optional[str]):
        self.host = host
        self.popen = popen
        self.argv = argv
        self.stdout_path = stdout_path
        self.stderr_path = stderr_path
        self._result: Optional[tuple[int, str, str]] = None

    @property
    def pid(self) -> int:
        return self.popen.pid

    @property
    def returncode(self) -> Optional[int]:
        return self.popen.poll()

    def running(self) -> bool:
        return self.popen.poll() is None

    def send_signal(self, sig: int) -> None:
        if self.running():
            self.popen.send_signal(sig)

    def output(self) -> str:
        """Everything written to stdout so far (file mode only)."""
        return _read_text(self.stdout_path)

    def output_lines(self) -> list[str]:
        """The complete lines written to stdout so far (file mode only). A last line without
        its newline is left out: it is still being written (a writer's buffer can fill and
        go out in the middle of a line)."""
        return self.output().split("\n")[:-1]

    def errors(self) -> str:
        """Everything written to stderr so far (file mode only)."""
        return _read_text(self.stderr_path)

    def wait_for_output(self, pattern: str, timeout: float = 10.0,
                        stream: str = "stdout") -> re.Match:
        """Waits until the regex matches the process's stdout (or stderr)."""
        rx = re.compile(pattern, re.M)
        deadline = time.monotonic() + timeout
        while True:
            text = self.output() if stream == "stdout" else self.errors()
            m = rx.search(text)
            if m:
                return m
            if not self.running():
                text = self.output() if stream == "stdout" else self.errors()
                m = rx.search(text)
                if m:
                    return m
                raise LabError(f"process exited ({self.returncode}) before "
                               f"{pattern!r} on {stream}: {shlex.join(self.argv)}\n"
                               f"stderr: {self.errors()[-2000:]}")
            if time.monotonic() > deadline:
                raise LabError(f"timed out waiting for {pattern!r} on {stream} "
                               f"of {shlex.join(self.argv)}\n"
                               f"stderr: {self.errors()[-2000:]}")
            time.sleep(0.02)

    def wait(self, timeout: float = 10.0) -> tuple[int, str, str]:
        """Waits for exit; returns (returncode, stdout, stderr)."""
        if self._result is not None:
            return self._result
        try:
            out, err = self.popen.communicate(timeout=timeout)
        except subprocess.TimeoutExpired as e:
            raise LabError(f"process still running after {timeout}s: "
                           f"{shlex.join(self.argv)}") from e
        if self.stdout_path:
            out = self.output()
        if self.stderr_path:
            err = self.errors()
        self._result = (self.popen.returncode, out or "", err or "")
        return self._result

    def stop(self, sig: int = signal.SIGTERM, timeout: float = 5.0) -> tuple[int, str, str]:
        """Sends sig, waits up to timeout, then kills the process group.

        Returns (returncode, stdout, stderr); a signalled exit is -signal."""
        if self._result is not None:
            return self._result
        if self.running():
            self.popen.send_signal(sig)
        try:
            return self.wait(timeout)
        except LabError:
            _kill_group(self.popen, signal.SIGKILL)
            return self.wait(5.0)

    def kill(self) -> None:
        _kill_group(self.popen, signal.SIGTERM)
        try:
            self.popen.wait(2.0)
        except subprocess.TimeoutExpired:
            _kill_group(self.popen, signal.SIGKILL)
            try:
                self.popen.wait(5.0)
            except subprocess.TimeoutExpired:
                pass
        for f in (self.popen.stdout, self.popen.stderr, self.popen.stdin):
            if f:
                try:
                    f.close()
                except OSError:
                    pass


def _read_text(path: Optional[str]) -> str:
    if not path:
        return ""
    try:
        with open(path, "r", errors="replace") as f:
            return f.read()
    except FileNotFoundError:
        return ""


# ---------------------------------------------------------------------------
# Hosts and interfaces


class Interface:
    """One interface of a host: ``name`` inside the host, ``port`` on the bridge."""

    def __init__(self, host: "Host", name: str, net: int, ipv4: str,
                 prefixlen: int, port: str, mac: str):
        self.host = host
        self.name = name
        self.net = net
        self.ipv4 = ipv4
        self.prefixlen = prefixlen
        self.port = port
        self.mac = mac
        self.ifindex = 0
        self.ipv6_link_local = ""

    def __repr__(self) -> str:
        return (f"Interface({self.host.name}:{self.name} idx={self.ifindex} "
                f"{self.ipv4}/{self.prefixlen} {self.ipv6_link_local})")


class Host:
    """A lab host: its own network, UTS and (optionally) mount namespace."""

    def __init__(self, lab: "Lab", index: int, name: str):
        self.lab = lab
        self.index = index
        self.name = name  # gethostname() inside
        self.ns = f"{lab.prefix}-h{index}"
        self.interfaces: list[Interface] = []
        self.binds: dict[str, str] = {}  # target path -> source file/dir
        self.machine_id: Optional[str] = None

    # First interface (eth0 on network 0), the one most tests use.
    @property
    def iface(self) -> Interface:
        return self.interfaces[0]

    @property
    def ifname(self) -> str:
        return self.iface.name

    @property
    def ifindex(self) -> int:
        return self.iface.ifindex

    @property
    def ipv4(self) -> str:
        return self.iface.ipv4

    @property
    def ipv6_link_local(self) -> str:
        return self.iface.ipv6_link_local

    def interface(self, name_or_net: Union[str, int]) -> Interface:
        """The interface with that name, or the one on that network number."""
        for itf in self.interfaces:
            if itf.name == name_or_net or itf.net == name_or_net:
                return itf
        raise LabError(f"{self.name} has no interface {name_or_net!r}")

    def __repr__(self) -> str:
        return f"Host({self.name} ns={self.ns} {self.interfaces})"

    # -- running commands --------------------------------------------------

    def bind(self, target: str, source: str) -> None:
        """Makes commands started from now on see source at target (a file or
        directory bind mount in a private mount namespace).  The target must
        exist on the machine."""
        if not os.path.exists(target):
            raise LabError(f"bind target {target} does not exist")
        self.binds[target] = source

    def wrap(self, cmd: Command) -> list[str]:
        """The argv that runs cmd on this host (string -> sh -c)."""
        argv = ["sh", "-c", cmd] if isinstance(cmd, str) else list(cmd)
        if not argv:
            raise LabError("empty command")
        setup = ""
        unshare = ["unshare", "--uts"]
        if self.binds:
            unshare.append("--mount")
            for target, source in self.binds.items():
                setup += f"mount --bind {shlex.quote(source)} {shlex.quote(target)} && "
        setup += f"hostname {shlex.quote(self.name)} && exec \"$@\""
        return ["ip", "netns", "exec", self.ns, *unshare,
                "sh", "-c", setup, "sh", *argv]

    def run(self, cmd: Command, timeout: float = 30.0, check: bool = False,
            input: Optional[str] = None, env: Optional[dict] = None,
            cwd: Optional[str] = None) -> subprocess.CompletedProcess:
        """Runs cmd on the host, waits (killing it after timeout) and returns
        the CompletedProcess with text stdout/stderr.  check=True raises
        LabError on a non-zero exit."""
        argv = self.wrap(cmd)
        p = subprocess.Popen(argv, stdin=subprocess.PIPE if input is not None else subprocess.DEVNULL,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True, env=self._env(env), cwd=cwd,
                             start_new_session=True,
                             preexec_fn=_set_parent_death_signal)
        try:
            out, err = p.communicate(input=input, timeout=timeout)
        except subprocess.TimeoutExpired:
            _kill_group(p, signal.SIGKILL)
            out, err = p.communicate()
            raise LabError(f"{self.name}: timed out after {timeout}s: "
                           f"{_show(cmd)}\nstdout: {out[-2000:]}\nstderr: {err[-2000:]}")
        except BaseException:
            _kill_group(p, signal.SIGKILL)
            p.wait()
            raise
        cp = subprocess.CompletedProcess(cmd, p.returncode, out, err)
        if check and cp.returncode != 0:
            raise LabError(f"{self.name}: failed ({cp.returncode}): {_show(cmd)}\n"
                           f"stdout: {out[-2000:]}\nstderr: {err[-2000:]}")
        return cp

    def popen(self, cmd: Command, env: Optional[dict] = None,
              cwd: Optional[str] = None, stdin=subprocess.DEVNULL,
              stdout=None, stderr=None, text: bool = True) -> LabProcess:
        """Starts cmd in the background on the host.  stdout/stderr default to
        files in the lab directory; pass subprocess.PIPE to stream them.  The
        lab kills the process (and its process group) at teardown."""
        argv = self.wrap(cmd)
        n = self.lab._next_id()
        out_path = err_path = None
        if stdout is None:
            out_path = os.path.join(self.lab.dir, f"{self.name}.{n}.out")
            stdout = open(out_path, "w")
        if stderr is None:
            err_path = os.path.join(self.lab.dir, f"{self.name}.{n}.err")
            stderr = open(err_path, "w")
        try:
            p = subprocess.Popen(argv, stdin=stdin, stdout=stdout, stderr=stderr,
                                 text=text, env=self._env(env), cwd=cwd,
                                 start_new_session=True,
                                 preexec_fn=_set_parent_death_signal)
        finally:
            if out_path:
                stdout.close()
            if err_path:
                stderr.close()
        proc = LabProcess(self, p, list(cmd) if not isinstance(cmd, str) else [cmd],
                          out_path, err_path)
        self.lab._procs.append(proc)
        return proc

    def attach(self, cmd: Command, env: Optional[dict] = None, stdin=None) -> int:
        """Runs cmd on the host in the foreground, with this process's standard output and
        error and (unless stdin says otherwise) input: a shell for a person or a script.
        Returns its exit status (negative: the signal that ended it).  It gets SIGKILL
        should this process die."""
        p = subprocess.Popen(self.wrap(cmd), env=self._env(env), stdin=stdin, preexec_fn=_set_parent_death_signal)
        try:
            return p.wait()
        except BaseException:
            _kill_group(p, signal.SIGKILL)
            p.kill()
            p.wait()
            raise

    def python(self, code: str, *args: str, **kw) -> subprocess.CompletedProcess:
        """Runs a Python snippet on the host with Debian's interpreter."""
        return self.run([PYTHON, "-c", code, *args], **kw)

    def _env(self, env: Optional[dict]) -> dict:
        e = dict(os.environ)
        if env:
            e.update(env)
        return e

    # -- network manipulation ---------------------------------------------

    def ip(self, *args: str) -> str:
        """Runs `ip` inside the host's namespace; returns stdout."""
        return _sh(["ip", "-n", self.ns, *args]).stdout

    def link_down(self, ifname: Optional[str] = None, cable: bool = False) -> None:
        """Takes the interface down inside the host (addresses stay configured,
        routes and the link-local address go), or with cable=True the switch
        port, so the host only sees its carrier drop."""
        itf = self.interface(ifname) if ifname else self.iface
        if cable:
            self.lab._switch_ip("link", "set", itf.port, "down")
        else:
            self.ip("link", "set", itf.name, "down")

    def link_up(self, ifname: Optional[str] = None, cable: bool = False,
                wait: bool = True, wait_ipv6: bool = True) -> None:
        """Brings the interface (or its switch port) back; with wait, returns
        once frames pass again and (wait_ipv6) the link-local address is back."""
        itf = self.interface(ifname) if ifname else self.iface
        if cable:
            self.lab._switch_ip("link", "set", itf.port, "up")
        else:
            self.ip("link", "set", itf.name, "up")
            # Taking the link down removed the routes through it.
            if self.lab._mcast_route and itf.name == "eth0":
                _sh(["ip", "-n", self.ns, "route", "replace", "224.0.0.0/4", "dev", "eth0"])
        if wait:
            self.lab._wait_ready([itf])
        if wait and wait_ipv6:
            self._wait_link_local(itf)

    def add_address(self, cidr: str, ifname: Optional[str] = None) -> None:
        """Adds an address (e.g. "198.18.0.100/24" or "fe80::1234/64")."""
        itf = self.interface(ifname) if ifname else self.iface
        args = ["addr", "add", cidr, "dev", itf.name]
        if ":" in cidr:
            args.append("nodad")
        self.ip(*args)

    def del_address(self, cidr: str, ifname: Optional[str] = None) -> None:
        itf = self.interface(ifname) if ifname else self.iface
        self.ip("addr", "del", cidr, "dev", itf.name)

    def addresses(self, ifname: Optional[str] = None) -> list[str]:
        """The interface's addresses as "addr/prefixlen" strings."""
        itf = self.interface(ifname) if ifname else self.iface
        data = json.loads(self.ip("-j", "addr", "show", "dev", itf.name) or "[]")
        out = []
        for link in data:
            for a in link.get("addr_info", []):
                out.append(f"{a['local']}/{a['prefixlen']}")
        return out

    def _read_interface(self, itf: Interface) -> None:
        data = json.loads(self.ip("-j", "addr", "show", "dev", itf.name))
        link = data[0]
        itf.ifindex = int(link["ifindex"])
        itf.ipv6_link_local = ""
        for a in link.get("addr_info", []):
            if a.get("family") == "inet6" and a.get("scope") == "link" \
                    and not a.get("tentative"):
                itf.ipv6_link_local = a["local"]
                break

    def _wait_link_local(self, itf: Interface, timeout: float = 5.0) -> None:
        deadline = time.monotonic() + timeout
        while True:
            self._read_interface(itf)
            if itf.ipv6_link_local:
                return
            if time.monotonic() > deadline:
                raise LabError(f"{self.name}:{itf.name}: no usable IPv6 link-local "
                               f"address after {timeout}s")
            time.sleep(0.01)


def _show(cmd: Command) -> str:
    return cmd if isinstance(cmd, str) else shlex.join(cmd)


# ---------------------------------------------------------------------------
# Packet drops (nftables, bridge family, in the switch namespace)


class Drop:
    """An active drop rule; remove() lifts it."""

    def __init__(self, lab: "Lab", rules: list[str]):
        self.lab = lab
        self.rules = rules

    def remove(self) -> None:
        self.lab._remove_drop(self)

    def __enter__(self) -> "Drop":
        return self

    def __exit__(self, *exc) -> None:
        self.remove()


# ---------------------------------------------------------------------------
# Capture


Packet = collections.namedtuple(
    "Packet", "ts src dst sport dport payload src_mac dst_mac")
Packet.__doc__ = ("A UDP datagram from a capture: ts (float seconds), src and dst "
                  "(IP address strings), sport, dport, payload (bytes), MACs.")


class Capture:
    """tcpdump on a bridge in the switch namespace, writing a pcap file."""

    def __init__(self, lab: "Lab", net: int, bpf: str, path: str,
                 buffer_kib: Optional[int] = None):
        self.lab = lab
        self.net = net
        self.path = path
        argv = ["ip", "netns", "exec", lab.switch_ns, "tcpdump", "-i", f"br{net}",
                "-w", path, "-U", "-n", "-s", "0", "-Z", "root",
                "--immediate-mode", "-q"]
        if buffer_kib:
            # A burst from many hosts at once overflows tcpdump's default buffer (2 MiB).
            argv += ["-B", str(buffer_kib)]
        if bpf:
            argv += shlex.split(bpf)
        self._err_path = path + ".log"
        with open(self._err_path, "w") as err:
            self.popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL,
                                          stdout=subprocess.DEVNULL, stderr=err,
                                          start_new_session=True,
                                          preexec_fn=_set_parent_death_signal)
        lab._captures.append(self)
        deadline = time.monotonic() + 10
        while "listening on" not in _read_text(self._err_path):
            if self.popen.poll() is not None or time.monotonic() > deadline:
                self._terminate()
                raise LabError(f"tcpdump did not start: {_read_text(self._err_path)}")
            time.sleep(0.01)
        self._stopped = False

    def packets(self) -> list[Packet]:
        """The UDP datagrams captured so far (the capture keeps running)."""
        return list(read_pcap(self.path))

    def stop(self) -> list[Packet]:
        """Stops tcpdump (flushing the file) and returns the UDP datagrams."""
        if not self._stopped:
            # Let datagrams already on their way reach the capture.
            time.sleep(0.05)
            self._terminate()
            self._stopped = True
        return self.packets()

    def dropped(self) -> Optional[int]:
        """The packets tcpdump said it lost (its summary once stopped); None before that."""
        found = re.findall(r"(\d+) packets? dropped by (?:kernel|interface)", _read_text(self._err_path))
        return sum(int(x) for x in found) if found else None

    def _terminate(self) -> None:
        if self.popen.poll() is None:
            self.popen.send_signal(signal.SIGINT)
            try:
                self.popen.wait(5)
            except subprocess.TimeoutExpired:
                _kill_group(self.popen, signal.SIGKILL)
                self.popen.wait(5)


# ---------------------------------------------------------------------------
# The lab


class Lab:
    """A virtual LAN of n_hosts hosts on network 0 (198.18.0.0/24).

    Arguments:
      n_hosts     number of hosts, each with eth0 on network 0
      prefix      name prefix of this run's namespaces (default: unique)
      names       host names (default host0, host1, ...)
      machine_id  True: each host gets a private random /etc/machine-id (and
                  /var/lib/dbus/machine-id) through a bind mount; host.machine_id
                  holds the 32 hex digits
      wait_ipv6   wait until each interface's IPv6 link-local address is usable
      mcast_route add 224.0.0.0/4 via eth0 on each host, so tools that do not
                  set IP_MULTICAST_IF (dig) can send to 224.0.0.251

    Use as a context manager; close() is also called at exit and on SIGTERM,
    SIGINT and SIGHUP.  Drive one Lab from one thread."""

    def __init__(self, n_hosts: int, prefix: Optional[str] = None,
                 names: Optional[Sequence[str]] = None, machine_id: bool = False,
                 wait_ipv6: bool = True, mcast_route: bool = True):
        global _counter
        if not 1 <= n_hosts <= 250:
            raise LabError(f"n_hosts must be 1..250, got {n_hosts}")
        if names is not None and len(names) != n_hosts:
            raise LabError("names must give one name per host")
        with _counter_lock:
            n = _counter
            _counter += 1
        self.prefix = prefix or f"tl{os.getpid()}x{n}"
        self.switch_ns = f"{self.prefix}-sw"
        self.dir = tempfile.mkdtemp(prefix=f"{self.prefix}.")
        self.hosts = [Host(self, i, names[i] if names else f"host{i}")
                      for i in range(n_hosts)]
        self.networks: set[int] = set()
        self._mcast_route = mcast_route
        self._procs: list[LabProcess] = []
        self._captures: list[Capture] = []
        self._drops: list[Drop] = []
        self._ids = 0
        self._closed = False
        _install_exit_handlers()
        _live_labs.add(self)
        try:
            cleanup_stale()
            self._setup(machine_id, wait_ipv6)
        except BaseException:
            self.close()
            raise

    def __enter__(self) -> "Lab":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def __getitem__(self, i: int) -> Host:
        return self.hosts[i]

    def _next_id(self) -> int:
        self._ids += 1
        return self._ids

    # -- set-up ---------------------------------------------------------------

    def _setup(self, machine_id: bool, wait_ipv6: bool) -> None:
        for ns in [self.switch_ns] + [h.ns for h in self.hosts]:
            _sh(["ip", "netns", "add", ns])
        # Before the host ends of the veths exist: no DAD, IPv6 on.  The
        # switch namespace needs no IPv6 at all.
        sysctls = ["net.ipv6.conf.default.accept_dad=0",
                   "net.ipv6.conf.all.accept_dad=0",
                   "net.ipv6.conf.default.disable_ipv6=0",
                   "net.ipv6.conf.all.disable_ipv6=0"]
        procs = [subprocess.Popen(["ip", "netns", "exec", h.ns, "sysctl", "-q", "-w",
                                   *sysctls], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, text=True)
                 for h in self.hosts]
        # A LAN switch forwards frames without the IP firewall: where the
        # machine has loaded br_netfilter, bridged frames would otherwise go
        # through the iptables hooks in the switch namespace.
        switch_sysctls = ["net.ipv6.conf.all.disable_ipv6=1", "net.ipv6.conf.default.disable_ipv6=1"]
        if os.path.isdir("/proc/sys/net/bridge"):
            switch_sysctls += [f"net.bridge.bridge-nf-call-{t}=0" for t in ("iptables", "ip6tables", "arptables")]
        procs.append(subprocess.Popen(
            ["ip", "netns", "exec", self.switch_ns, "sysctl", "-q", "-w", *switch_sysctls],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True))
        for p in procs:
            _, err = p.communicate(timeout=20)
            if p.returncode != 0:
                raise LabError(f"sysctl in lab namespace failed: {err.strip()}")
        for h in self.hosts:
            if machine_id:
                h.machine_id = secrets.token_hex(16)
                path = os.path.join(self.dir, f"{h.name}.machine-id")
                with open(path, "w") as f:
                    f.write(h.machine_id + "\n")
                for target in ("/etc/machine-id", "/var/lib/dbus/machine-id"):
                    if os.path.exists(target):
                        h.bind(target, path)
        self._connect_many(0, self.hosts, wait_ipv6)

    def _ensure_network(self, net: int) -> list[str]:
        if net in self.networks:
            return []
        self.networks.add(net)
        br = f"br{net}"
        return [f"link add {br} type bridge stp_state 0 mcast_snooping 0 forward_delay 0",
                f"link set {br} up"]

    @staticmethod
    def subnet(net: int) -> str:
        """Network 0 is 198.18.0.0/24, network k >= 1 is 198.19.(k-1).0/24."""
        if net == 0:
            return "198.18.0.0/24"
        if not 1 <= net <= 256:
            raise LabError(f"network number must be 0..256, got {net}")
        return f"198.19.{net - 1}.0/24"

    def connect(self, host: Host, net: int, wait_ipv6: bool = True) -> Interface:
        """Gives host a further interface (eth1, eth2, ...) on network net,
        which is created on first use.  Returns the new interface."""
        if any(itf.net == net for itf in host.interfaces):
            raise LabError(f"{host.name} is already on network {net}")
        return self._connect_many(net, [host], wait_ipv6)[0]

    def _connect_many(self, net: int, hosts: Sequence[Host],
                      wait_ipv6: bool) -> list[Interface]:
        base = ipaddress.ip_network(self.subnet(net))
        batch = self._ensure_network(net)
        new = []
        for h in hosts:
            port = f"n{net}h{h.index}"
            mac = f"02:4c:{net:02x}:00:{h.index >> 8:02x}:{h.index & 0xff:02x}"
            itf = Interface(h, f"eth{len(h.interfaces)}", net,
                            str(base.network_address + h.index + 1), base.prefixlen,
                            port, mac)
            h.interfaces.append(itf)
            new.append(itf)
            batch += [f"link add {port} type veth peer name {itf.name} netns {h.ns} "
                      f"address {mac}",
                      f"link set {port} master br{net}",
                      f"link set {port} up"]
        self._switch_batch(batch)
        # Configure the host ends in parallel: one short shell per host.
        procs = []
        for itf in new:
            h = itf.host
            script = [f"sysctl -q -w net.ipv6.conf.{itf.name}.accept_dad=0",
                      "ip link set lo up",
                      f"ip addr add {itf.ipv4}/{itf.prefixlen} dev {itf.name}",
                      f"ip link set {itf.name} up"]
            if self._mcast_route and itf.name == "eth0":
                script.append("ip route replace 224.0.0.0/4 dev eth0")
            procs.append((h, subprocess.Popen(
                ["ip", "netns", "exec", h.ns, "sh", "-ec", "\n".join(script)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)))
        for h, p in procs:
            try:
                _, err = p.communicate(timeout=20)
            except subprocess.TimeoutExpired:
                p.kill()
                raise LabError(f"{h.name}: interface set-up timed out")
            if p.returncode != 0:
                raise LabError(f"{h.name}: interface set-up failed: {err.strip()}")
        self._wait_ready(new)
        for itf in new:
            if wait_ipv6:
                itf.host._wait_link_local(itf)
            else:
                itf.host._read_interface(itf)
        return new

    def _wait_ready(self, interfaces: Sequence[Interface], timeout: float = 5.0) -> None:
        """Waits until each interface is operationally up and its bridge port
        forwards.  The kernel applies carrier changes asynchronously (link
        watch, up to a second under load); frames sent before are lost."""
        deadline = time.monotonic() + timeout
        pending = list(interfaces)
        while True:
            ports = {d["ifname"]: d for d in json.loads(
                self._switch_ip("-j", "-d", "link", "show") or "[]")}
            still = []
            for itf in pending:
                port = ports.get(itf.port, {})
                fwd = port.get("linkinfo", {}).get("info_slave_data", {}).get("state")
                ok = port.get("operstate") == "UP" and fwd == "forwarding"
                if ok:
                    host_side = json.loads(itf.host.ip("-j", "link", "show", "dev", itf.name))
                    ok = host_side and host_side[0].get("operstate") == "UP"
                if not ok:
                    still.append(itf)
            pending = still
            if not pending:
                return
            if time.monotonic() > deadline:
                raise LabError("links not up after %.0fs: %s" % (
                    timeout, ", ".join(f"{i.host.name}:{i.name}" for i in pending)))
            time.sleep(0.01)

    def _switch_batch(self, lines: list[str]) -> None:
        if lines:
            _sh(["ip", "-n", self.switch_ns, "-batch", "-"], input="\n".join(lines) + "\n")

    def _switch_ip(self, *args: str) -> str:
        return _sh(["ip", "-n", self.switch_ns, *args]).stdout

    # -- packet drops ---------------------------------------------------------

    def drop(self, a: Host, b: Optional[Host] = None, net: int = 0,
             udp_port: Optional[int] = None, one_way: bool = False,
             percent: Optional[int] = None) -> Drop:
        """Drops frames on the switch.

        drop(a, b):           everything between a and b (both directions)
        drop(a, b, one_way=True): only what a sends to b
        drop(a):              everything to and from a on that network
        udp_port=5353:        only UDP datagrams to or from that port
        percent=30:           drop only about that share of matching frames
        Returns a Drop; drop.remove() (or leaving `with drop:`) lifts it."""
        pa = a.interface(net).port
        matches = []
        if b is None:
            matches = [f'iifname "{pa}"', f'oifname "{pa}"']
        else:
            pb = b.interface(net).port
            matches = [f'iifname "{pa}" oifname "{pb}"']
            if not one_way:
                matches.append(f'iifname "{pb}" oifname "{pa}"')
        rules = []
        for m in matches:
            if udp_port is not None:
                # Both directions of the port: queries to it and replies from it.
                for field in ("dport", "sport"):
                    rules.append(self._rule(m, f"udp {field} {int(udp_port)}", percent))
            else:
                rules.append(self._rule(m, "", percent))
        d = Drop(self, rules)
        self._drops.append(d)
        self._apply_drops()
        return d

    @staticmethod
    def _rule(match: str, extra: str, percent: Optional[int]) -> str:
        r = match
        if extra:
            r += " " + extra
        if percent is not None:
            if not 0 <= percent <= 100:
                raise LabError("percent must be 0..100")
            r += f" numgen random mod 100 < {int(percent)}"
        return r + " drop"

    def _remove_drop(self, d: Drop) -> None:
        if d in self._drops:
            self._drops.remove(d)
            self._apply_drops()

    def clear_drops(self) -> None:
        self._drops.clear()
        self._apply_drops()

    def _apply_drops(self) -> None:
        # The whole table is replaced in one nft transaction.
        lines = ["table bridge labdrop", "delete table bridge labdrop",
                 "table bridge labdrop {",
                 "  chain forward { type filter hook forward priority 0; policy accept;"]
        for d in self._drops:
            for r in d.rules:
                lines.append("    " + r)
        lines += ["  }", "}"]
        _sh(["ip", "netns", "exec", self.switch_ns, "nft", "-f", "-"],
            input="\n".join(lines) + "\n")

    # -- capture --------------------------------------------------------------

    def capture(self, net: int = 0, bpf: str = "udp",
                buffer_kib: Optional[int] = None) -> Capture:
        """Starts capturing what crosses network net's bridge (a tcpdump filter
        expression, default all UDP; buffer_kib, tcpdump's -B).  Returns when
        tcpdump is listening."""
        if net not in self.networks:
            raise LabError(f"no network {net}")
        path = os.path.join(self.dir, f"capture{self._next_id()}.pcap")
        return Capture(self, net, bpf, path, buffer_kib)

    # -- teardown -------------------------------------------------------------

    def close(self) -> None:
        """Kills every process the lab started and deletes its namespaces."""
        if self._closed:
            return
        self._closed = True
        # A SIGTERM arriving now waits until the teardown is complete.
        old = signal.pthread_sigmask(signal.SIG_BLOCK, _TEARDOWN_SIGNALS)
        try:
            self._teardown()
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, old)

    def _teardown(self) -> None:
        for p in self._procs:
            p.kill()
        for c in self._captures:
            try:
                c._terminate()
            except Exception:
                pass
        for ns in [h.ns for h in self.hosts] + [self.switch_ns]:
            _netns_kill_and_delete(ns)
        # Anything of ours that a failed set-up left (names are unique to us).
        for ns in _netns_list():
            if ns.startswith(self.prefix + "-"):
                _netns_kill_and_delete(ns)
        if os.environ.get("TMDNS_LAB_KEEP"):
            print(f"lab: kept {self.dir}", file=sys.stderr)
        else:
            shutil.rmtree(self.dir, ignore_errors=True)
        _live_labs.discard(self)


# ---------------------------------------------------------------------------
# A small pcap reader: UDP over Ethernet / Linux cooked capture, IPv4 and IPv6


_LINKTYPE_ETHERNET = 1
_LINKTYPE_RAW = 101
_LINKTYPE_LINUX_SLL = 113
_LINKTYPE_LINUX_SLL2 = 276


def read_pcap(path_or_bytes: Union[str, bytes]) -> Iterator[Packet]:
    """Yields a Packet for each UDP datagram in a pcap file (or its bytes).

    Truncated records and non-UDP frames are skipped; IP fragments other than
    the first are skipped (mDNS datagrams fit in one frame)."""
    if isinstance(path_or_bytes, (bytes, bytearray)):
        data = bytes(path_or_bytes)
    else:
        with open(path_or_bytes, "rb") as f:
            data = f.read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise LabError(f"not a pcap file (magic {magic.hex()})")
    nanos = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(endian + "I", data[20:24])[0] & 0x0FFFFFFF
    off = 24
    while off + 16 <= len(data):
        sec, frac, incl, _orig = struct.unpack(endian + "IIII", data[off:off + 16])
        off += 16
        frame = data[off:off + incl]
        off += incl
        if len(frame) < incl:
            return
        ts = sec + frac / (1e9 if nanos else 1e6)
        pkt = _parse_frame(linktype, frame, ts)
        if pkt is not None:
            yield pkt


def _mac(b: bytes) -> str:
    return ":".join(f"{x:02x}" for x in b)


def _parse_frame(linktype: int, frame: bytes, ts: float) -> Optional[Packet]:
    src_mac = dst_mac = ""
    if linktype == _LINKTYPE_ETHERNET:
        if len(frame) < 14:
            return None
        dst_mac, src_mac = _mac(frame[0:6]), _mac(frame[6:12])
        etype = struct.unpack("!H", frame[12:14])[0]
        off = 14
        while etype in (0x8100, 0x88A8) and len(frame) >= off + 4:  # VLAN tags
            etype = struct.unpack("!H", frame[off + 2:off + 4])[0]
            off += 4
    elif linktype == _LINKTYPE_LINUX_SLL:
        if len(frame) < 16:
            return None
        etype = struct.unpack("!H", frame[14:16])[0]
        off = 16
    elif linktype == _LINKTYPE_LINUX_SLL2:
        if len(frame) < 20:
            return None
        etype = struct.unpack("!H", frame[0:2])[0]
        off = 20
    elif linktype == _LINKTYPE_RAW:
        if not frame:
            return None
        etype = 0x0800 if frame[0] >> 4 == 4 else 0x86DD
        off = 0
    else:
        return None
    ip = frame[off:]
    if etype == 0x0800:
        return _parse_ipv4(ip, ts, src_mac, dst_mac)
    if etype == 0x86DD:
        return _parse_ipv6(ip, ts, src_mac, dst_mac)
    return None


def _parse_ipv4(ip: bytes, ts, src_mac, dst_mac) -> Optional[Packet]:
    if len(ip) < 20 or ip[0] >> 4 != 4:
        return None
    ihl = (ip[0] & 0x0F) * 4
    total = struct.unpack("!H", ip[2:4])[0]
    frag = struct.unpack("!H", ip[6:8])[0]
    if ihl < 20 or len(ip) < ihl or ip[9] != 17 or (frag & 0x1FFF) != 0:
        return None
    src = str(ipaddress.IPv4Address(ip[12:16]))
    dst = str(ipaddress.IPv4Address(ip[16:20]))
    return _parse_udp(ip[ihl:min(len(ip), total)], ts, src, dst, src_mac, dst_mac)


def _parse_ipv6(ip: bytes, ts, src_mac, dst_mac) -> Optional[Packet]:
    if len(ip) < 40 or ip[0] >> 4 != 6:
        return None
    plen = struct.unpack("!H", ip[4:6])[0]
    nxt = ip[6]
    src = str(ipaddress.IPv6Address(ip[8:24]))
    dst = str(ipaddress.IPv6Address(ip[24:40]))
    body = ip[40:40 + plen]
    off = 0
    while nxt in (0, 43, 60, 44):  # hop-by-hop, routing, destination, fragment
        if len(body) < off + 8:
            return None
        if nxt == 44:
            fragoff = struct.unpack("!H", body[off + 2:off + 4])[0] >> 3
            if fragoff != 0:
                return None
            nxt, off = body[off], off + 8
        else:
            nxt, off = body[off], off + (body[off + 1] + 1) * 8
    if nxt != 17:
        return None
    return _parse_udp(body[off:], ts, src, dst, src_mac, dst_mac)


def _parse_udp(udp: bytes, ts, src, dst, src_mac, dst_mac) -> Optional[Packet]:
    if len(udp) < 8:
        return None
    sport, dport, ulen = struct.unpack("!HHH", udp[0:6])
    if ulen < 8:
        return None
    return Packet(ts, src, dst, sport, dport, bytes(udp[8:ulen]), src_mac, dst_mac)


def mdns_packets(packets: Iterable[Packet]) -> list[Packet]:
    """The datagrams from or to port 5353."""
    return [p for p in packets if p.sport == 5353 or p.dport == 5353]


if __name__ == "__main__":
    # `python3 lab.py cleanup [PREFIX]` removes leftovers; `python3 lab.py check`.
    if len(sys.argv) >= 2 and sys.argv[1] == "cleanup":
        for ns in cleanup_stale(sys.argv[2] if len(sys.argv) > 2 else None):
            print(f"deleted {ns}")
    else:
        ok, why = lab_available()
        print("lab available" if ok else f"lab unavailable: {why}")
        sys.exit(0 if ok else 1)
