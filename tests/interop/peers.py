"""Independent mDNS peers on lab hosts, run as black boxes: python3-zeroconf through
zc_peer.py, and avahi-daemon with a static service and a configuration of its own."""

import json
import os
import signal
import sys

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(_here), "lab", "dovex"))
import dovexlab as dl  # noqa: E402
from dovexlab import lab  # noqa: E402

ZC_PEER = os.path.join(_here, "zc_peer.py")
AVAHI_LOCK = lab.AVAHI_LOCK
class ZeroconfPeer:
    """zc_peer.py on a host (see its docstring for the modes)."""

    def __init__(self, host, *args):
        self.proc = host.popen([lab.PYTHON, ZC_PEER, *args, host.ipv4])

    def events(self, event=None):
        out = [json.loads(line) for line in self.proc.output().splitlines() if line.strip()]
        return [e for e in out if event is None or e["event"] == event]

    def wait(self, event, timeout=10.0, name=None):
        def got():
            evs = [e for e in self.events(event) if name is None or e["name"] == name]
            if not evs and not self.proc.running():
                raise lab.LabError(f"zeroconf peer exited: {self.proc.errors()[-2000:]}")
            return evs[0] if evs else None
        return dl.wait_until(got, timeout, f"zeroconf '{event}' {name or ''}")

    def stop(self):
        return self.proc.stop()


AVAHI_CONF = """[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=eth0
enable-dbus=no
[wide-area]
enable-wide-area=no
[publish]
publish-hinfo=no
publish-workstation=no
publish-addresses=yes
[reflector]
enable-reflector=no
[rlimits]
"""

AVAHI_SERVICE = """<?xml version="1.0" standalone='no'?>
<!DOCTYPE service-group SYSTEM "avahi-service.dtd">
<service-group>
  <name>{name}</name>
  <service>
    <type>{type}</type>
    <port>{port}</port>
{txt}
  </service>
</service-group>
"""


def avahi_available() -> bool:
    return os.path.exists("/usr/sbin/avahi-daemon") and os.path.isdir("/etc/avahi/services")


class AvahiDaemon:
    """avahi-daemon on a host, publishing one static service; its services folder and
    runtime directory are private bind mounts of the host. Holds the machine-wide avahi
    lock while it runs."""

    def __init__(self, net, host, name, type_, port, txt=()):
        self._lock = lab.avahi_lock()
        self._lock.__enter__()
        self.name = name
        services = os.path.join(net.dir, f"avahi-services-{host.name}")
        run_dir = os.path.join(net.dir, f"avahi-run-{host.name}")
        os.makedirs(services)
        os.makedirs(run_dir)
        with open(os.path.join(services, "peer.service"), "w") as f:
            f.write(AVAHI_SERVICE.format(name=name, type=type_, port=port,
                                         txt="\n".join(f"    <txt-record>{t}</txt-record>" for t in txt)))
        conf = os.path.join(net.dir, f"avahi-daemon-{host.name}.conf")
        with open(conf, "w") as f:
            f.write(AVAHI_CONF)
        host.bind("/etc/avahi/services", services)
        host.bind("/run", run_dir)  # its pid file and socket stay inside the host
        self.proc = host.popen(["/usr/sbin/avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                                "--no-rlimits", "--no-proc-title"])
        self.proc.wait_for_output(r"Server startup complete", timeout=15, stream="stderr")
        self.proc.wait_for_output(rf"Service \"{name}\" .* successfully established", timeout=15,
                                  stream="stderr")

    def stop(self):
        try:
            return self.proc.stop(signal.SIGTERM)
        finally:
            self._lock.__exit__(None, None, None)
