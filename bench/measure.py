"""What the lab benchmarks read about a process or a lab host: UDP counters, CPU time,
wake-ups and the receive buffers the kernel granted.  Used by bench/*/ and bench/profile."""

import os
import re


def udp_counters(host, names=("InDatagrams", "RcvbufErrors", "InErrors")):
    """The host's UDP counters (/proc/net/snmp): InDatagrams counts datagrams read by
    sockets, RcvbufErrors those dropped for a full receive buffer."""
    rows = [line.split() for line in host.run(["cat", "/proc/net/snmp"], check=True).stdout.splitlines()
            if line.startswith("Udp:")]
    head, values = rows[0], rows[1]
    return {k: int(values[head.index(k)]) for k in names}


def _threads(pid):
    for tid in os.listdir(f"/proc/{pid}/task"):
        yield f"/proc/{pid}/task/{tid}"


def _thread_cpu_ns(pid):
    """On-CPU nanoseconds of each thread of the process (schedstat), by thread id."""
    out = {}
    for task in _threads(pid):
        try:
            with open(f"{task}/schedstat") as f:
                out[int(os.path.basename(task))] = int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return out


def cpu_seconds(pid):
    """On-CPU time of every thread of the process (schedstat, nanoseconds), in seconds."""
    return sum(_thread_cpu_ns(pid).values()) / 1e9


def user_seconds(pid):
    """User-mode CPU time of the process, all threads (/proc/PID/stat utime, clock ticks), in
    seconds: the rest of cpu_seconds is the kernel's work on its behalf (system calls and the
    softirqs that run in its context)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) / os.sysconf("SC_CLK_TCK")


def thread_cpu_seconds(pid):
    """On-CPU time of each thread of the process, in seconds, by thread id."""
    return {tid: ns / 1e9 for tid, ns in _thread_cpu_ns(pid).items()}


def wakeups(pid):
    """Voluntary context switches of every thread: each wait that blocked, so an upper bound
    of the wake-ups of the receive thread."""
    total = 0
    for task in _threads(pid):
        try:
            with open(f"{task}/status") as f:
                for line in f:
                    if line.startswith("voluntary_ctxt_switches:"):
                        total += int(line.split()[1])
        except (FileNotFoundError, ProcessLookupError):
            pass
    return total


def granted_rcvbuf(host, port=5353):
    """The receive buffers of the host's UDP sockets on the port, in bytes as the kernel
    reports them (Linux reports twice the payload it grants)."""
    out = host.run(["ss", "-uanm", "sport", "=", f":{port}"], check=True).stdout
    return sorted({int(m) for m in re.findall(r"rb(\d+)", out)})


def process_cpu_seconds(pid):
    """CPU time of the process, user and system, all its threads, including those that have
    ended (/proc/PID/stat utime + stime, clock ticks), in seconds."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def rss_and_threads(pid):
    """The process's resident memory in kB and its thread count (/proc/PID/status)."""
    rss = threads = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                rss = int(line.split()[1])
            elif line.startswith("Threads:"):
                threads = int(line.split()[1])
    return rss, threads
