"""make install's package used out of tree: `make install` with a prefix into a DESTDIR
staging folder builds, in a build folder of its own, only the library and dovex (no test, no
benchmark, no GoogleTest looked for) and installs them stripped of debug information, with
the library's soname, the header, the CMake package and mdnsdovex.pc; a small host built once
with find_package(MDNSDovex) and once with pkg-config, and the installed dovex, each find a
peer in the lab."""

import os
import subprocess
import sys
import tempfile

_here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, _here)
import devicelab as dl  # noqa: E402
import lab  # noqa: E402

HOST_SOURCES = os.path.join(_here, "installed_host")
ROOT = os.path.dirname(os.path.dirname(os.path.dirname(_here)))
PREFIX = "/opt/mdnsdovex"
INSTALLED = ["lib/libMDNSDovex_Api.so.1", "lib/libMDNSDovex_Api.so", "include/MDNSDovex_Api.h",
             "lib/cmake/MDNSDovex/MDNSDovexConfig.cmake", "lib/pkgconfig/mdnsdovex.pc", "bin/dovex"]


def run(argv, **kw):
    cp = subprocess.run(argv, capture_output=True, text=True, **kw)
    if cp.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)} failed ({cp.returncode}):\n{cp.stdout[-2000:]}\n{cp.stderr[-2000:]}")
    return cp


def main() -> int:
    lab.skip_unless_available()
    check = dl.Checks()
    with tempfile.TemporaryDirectory(prefix="tmdns-install-") as tmp:
        build, stage = os.path.join(tmp, "build"), os.path.join(tmp, "stage")
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        run(["make", "-C", ROOT, "--no-print-directory", "install", f"INSTALL_BUILD={build}",
             f"CMAKE_INSTALL_PREFIX={PREFIX}", f"DESTDIR={stage}", "JOBS=2"], env=env)
        prefix = stage + PREFIX
        for want in INSTALLED:
            check(os.path.exists(os.path.join(prefix, want)), f"installed: {want}")

        # Built: the library and dovex; nothing of the tests or benchmarks.
        executables = sorted(f for f in os.listdir(os.path.join(build, "bin")))
        check(executables == ["dovex"], f"executables built: {executables}")
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            cache = f.read()
        check("BUILD_TESTING:BOOL=OFF" in cache and "TMDNS_BENCH:BOOL=OFF" in cache and "GTest_DIR" not in cache,
              "configured without tests and benchmarks, GoogleTest not looked for")

        library = os.path.join(prefix, "lib", "libMDNSDovex_Api.so")
        soname = run(["readelf", "-d", library]).stdout
        check("Library soname: [libMDNSDovex_Api.so.1]" in soname, "the soname is libMDNSDovex_Api.so.1")
        for path in (library, os.path.join(prefix, "bin", "dovex")):
            sections = run(["readelf", "-S", "-W", path]).stdout
            check(".debug_" not in sections, f"{os.path.basename(path)} carries no debug information")
            print(f"{os.path.basename(path)}: {os.path.getsize(os.path.realpath(path)) / 1e6:.1f} MB")

        libdir = os.path.join(prefix, "lib")
        with_cmake = os.path.join(tmp, "with-cmake")
        run(["cmake", "-S", HOST_SOURCES, "-B", with_cmake, f"-DCMAKE_PREFIX_PATH={prefix}",
             f"-DCMAKE_BUILD_RPATH={libdir}"])
        run(["cmake", "--build", with_cmake])
        flags = run(["pkg-config", "--cflags", "--libs", "mdnsdovex"],
                    env=dict(os.environ, PKG_CONFIG_PATH=os.path.join(libdir, "pkgconfig"))).stdout.split()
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
                check(cp.returncode == 0, f"the host built with {what} finds the peer")
            # The installed dovex loads the installed library (../lib beside it).
            cp = host.run([os.path.join(prefix, "bin", "dovex"), "devices", "--guid", dl.guid(24), "--seconds", "3",
                           "--json"], timeout=30)
            check(cp.returncode == 0 and '"advertised_name":"Peer"' in cp.stdout,
                  f"the installed dovex finds the peer: {cp.stdout[-300:]} {cp.stderr[-300:]}")
            d.stop()
    return check.exit_code()


if __name__ == "__main__":
    sys.exit(main())
