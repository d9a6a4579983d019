"""python3-zeroconf as an independent mDNS peer on a lab host (run with Debian's
/usr/bin/python3 inside the host).  One JSON object per line on stdout.

  zc_peer.py browse BROWSE_TYPE RESOLVE_TYPE ADDRESS
      browses BROWSE_TYPE (a service type or a "_sub" subtype name) and resolves
      each instance found as RESOLVE_TYPE: {"event":"added","name":...,"port":...,
      "txt":{...},"addresses":[...],"server":...,"t":...}; {"event":"removed",...}
  zc_peer.py publish TYPE NAME PORT ADDRESS
      registers the instance; {"event":"registered","name":...}

Runs until SIGTERM, then unregisters / closes."""

import json
import signal
import sys
import threading
import time

from zeroconf import IPVersion, ServiceBrowser, ServiceInfo, ServiceStateChange, Zeroconf


def emit(**fields):
    fields["t"] = time.time()
    print(json.dumps(fields), flush=True)


def text(value):
    return None if value is None else value.decode("utf-8", "replace")


def main():
    mode = sys.argv[1]
    address = sys.argv[-1]
    done = threading.Event()
    signal.signal(signal.SIGTERM, lambda *_: done.set())
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    try:
        if mode == "browse":
            browse_type, resolve_type = sys.argv[2], sys.argv[3]

            def changed(zeroconf, service_type, name, state_change):
                if state_change is ServiceStateChange.Added:
                    info = zeroconf.get_service_info(resolve_type, name, timeout=3000)
                    if info is None:
                        emit(event="unresolved", name=name)
                        return
                    emit(event="added", name=info.name, port=info.port, server=info.server,
                         addresses=info.parsed_addresses(),
                         txt={text(k): text(v) for k, v in info.properties.items()})
                elif state_change is ServiceStateChange.Updated:
                    info = zeroconf.get_service_info(resolve_type, name, timeout=3000)
                    if info is not None:
                        emit(event="updated", name=info.name,
                             txt={text(k): text(v) for k, v in info.properties.items()})
                elif state_change is ServiceStateChange.Removed:
                    emit(event="removed", name=name)

            ServiceBrowser(zc, browse_type, handlers=[changed])
            emit(event="browsing", type=browse_type)
            done.wait()
        elif mode == "publish":
            type_, name, port = sys.argv[2], sys.argv[3], int(sys.argv[4])
            info = ServiceInfo(type_, f"{name}.{type_}", port=port, properties={"peer": "zeroconf"},
                               parsed_addresses=[address])
            zc.register_service(info)
            emit(event="registered", name=info.name)
            done.wait()
            zc.unregister_service(info)
    finally:
        zc.close()


if __name__ == "__main__":
    main()
