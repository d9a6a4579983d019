"""make install's package used out of tree: `cmake --install` with DESTDIR and with a
prefix puts the library with its soname, the header, the CMake package and mdnsdovex.pc in
place; a small host built once with find_package(MDNSDovex) and once with pkg-config finds
a peer in the lab."""

import os
import shutil
import subprocess
import sys
import tempfile

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import devicelab as dl  # noqa: E402
import lab  # noqa: E402

HOST_SOURCES = os.path.join(_here, "installed_host")


def run(argv, **kw):
    cp = subprocess.run(argv, capture_output=True, text=True, **kw)
    if cp.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({cp.returncode}):\n{cp.stdout[-2000:]}\n{cp.stderr[-2000:]}")
    return cp


def main() -> int:
    lab.skip_unless_available()
    build = lab.build_dir()
    failures = []
    with tempfile.TemporaryDirectory(prefix="tmdns-install-") as tmp:
        # DESTDIR staging keeps the configured prefix below it.
        stage = os.path.join(tmp, "stage")
        run(["cmake", "--install", build], env=dict(os.environ, DESTDIR=stage))
        staged = [os.path.relpath(os.path.join(d, f), stage) for d, _, fs in os.walk(stage) for f in fs]
        for want in ("libMDNSDovex_Api.so.1", "include/MDNSDovex_Api.h", "MDNSDovexConfig.cmake", "mdnsdovex.pc"):
            if not any(p.endswith(want) for p in staged):
                failures.append(f"DESTDIR install lacks {want}: {staged}")

        prefix = os.path.join(tmp, "prefix")
        run(["cmake", "--install", build, "--prefix", prefix])
        libdir = next(d for d, _, fs in os.walk(prefix) if "libMDNSDovex_Api.so.1" in fs)
        soname = run(["readelf", "-d", os.path.join(libdir, "libMDNSDovex_Api.so")]).stdout
        if "Library soname: [libMDNSDovex_Api.so.1]" not in soname:
            failures.append("the soname is not libMDNSDovex_Api.so.1")

        with_cmake = os.path.join(tmp, "with-cmake")
        run(["cmake", "-S", HOST_SOURCES, "-B", with_cmake, f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DCMAKE_BUILD_RPATH={libdir}"])
        run(["cmake", "--build", with_cmake])
        pc_path = os.path.join(libdir, "pkgconfig")
        flags = run(["pkg-config", "--cflags", "--libs", "mdnsdovex"],
                    env=dict(os.environ, PKG_CONFIG_PATH=pc_path)).stdout.split()
        with_pc = os.path.join(tmp, "with-pkg-config")
        run(["g++", "-std=c++20", "-o", with_pc, os.path.join(HOST_SOURCES, "main.cpp"), *flags,
             f"-Wl,-rpath,{libdir}"])

        with lab.Lab(2) as net:
            host, peer = net.hosts
            d = dl.Devices(peer, dl.guid(21), "Peer")
            for what, binary, guid in (("find_package", os.path.join(with_cmake, "installed_host"), dl.guid(22)),
                                       ("pkg-config", with_pc, dl.guid(23))):
                cp = host.run([binary, guid, "1", "20"], timeout=40)
                print(what, cp.returncode, cp.stdout.strip(), cp.stderr[-500:])
                if cp.returncode != 0:
                    failures.append(f"the host built with {what} failed: {cp.stdout} {cp.stderr[-500:]}")
            d.stop()
    for f in failures:
        print("FAIL:", f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
