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


class ZeroconfPeer:
    """zc_peer.py on a host (see its docstring for the modes)."""

    def __init__(self, host, *args):
        self.proc = host.popen([lab.PYTHON, ZC_PEER, *args, host.ipv4])

    def events(self, event=None):
        out = [json.loads(line) for line in self.proc.output_lines() if line.strip()]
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


# A system bus of one lab host, for avahi-daemon's D-Bus interface and its clients
# (avahi-browse): it listens on a socket inside the lab's folder and lets everyone talk.
PRIVATE_BUS_CONF = """<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path={socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
  </policy>
</busconfig>
"""


def avahi_available() -> bool:
    return os.path.exists("/usr/sbin/avahi-daemon") and os.path.isdir("/etc/avahi/services")


def avahi_browse_available() -> bool:
    return os.path.exists("/usr/bin/avahi-browse") and os.path.exists("/usr/bin/dbus-daemon")


class AvahiDaemon:
    """avahi-daemon on a host, publishing one static service; its services folder and
    runtime directory are private bind mounts of the host. Holds the machine-wide avahi
    lock while it runs. With `dbus`, a private system bus runs on the host and the
    daemon serves its D-Bus interface there, for `browse`."""

    def __init__(self, net, host, name, type_, port, txt=(), dbus=False):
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
            f.write(AVAHI_CONF.replace("enable-dbus=no", "enable-dbus=yes") if dbus else AVAHI_CONF)
        host.bind("/etc/avahi/services", services)
        host.bind("/run", run_dir)  # its pid file and socket stay inside the host
        self.host = host
        self.env = None
        self.bus = None
        if dbus:
            socket_path = os.path.join(net.dir, f"bus-{host.name}.socket")
            bus_conf = os.path.join(net.dir, f"bus-{host.name}.conf")
            with open(bus_conf, "w") as f:
                f.write(PRIVATE_BUS_CONF.format(socket=socket_path))
            self.env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=" + socket_path)
            self.bus = host.popen(["dbus-daemon", "--config-file", bus_conf, "--nofork", "--nopidfile",
                                   "--print-address"], env=self.env)
            self.bus.wait_for_output(r"unix:path=", timeout=10)
        self.proc = host.popen(["/usr/sbin/avahi-daemon", "-f", conf, "--no-drop-root", "--no-chroot",
                                "--no-rlimits", "--no-proc-title"], env=self.env)
        self.proc.wait_for_output(r"Server startup complete", timeout=15, stream="stderr")
        self.proc.wait_for_output(rf"Service \"{name}\" .* successfully established", timeout=15,
                                  stream="stderr")

    def browse(self, type_):
        """`avahi-browse --parsable --resolve` of a type on the daemon's host (needs `dbus`)."""
        return self.host.popen(["avahi-browse", "-p", "-r", type_], env=self.env)

    def stop(self):
        try:
            return self.proc.stop(signal.SIGTERM)
        finally:
            if self.bus is not None:
                self.bus.stop(signal.SIGTERM)
            self._lock.__exit__(None, None, None)
