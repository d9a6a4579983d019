#!/usr/bin/env python3
"""The ABI guard of MDNSDovex_Api.h: a host compiled with libstdc++'s old string ABI
(-D_GLIBCXX_USE_CXX11_ABI=0) or with another standard library fails to compile with an
#error that says why, and a host compiled as the library is compiles.

    check_abi_guard.py CXX INCLUDE_DIR"""

import os
import subprocess
import sys
import tempfile

HOST = '#include <MDNSDovex_Api.h>\nint main() { return Dovex_Initialize(1, "", "h"); }\n'


def compile_host(cxx, include, flags):
    with tempfile.TemporaryDirectory() as tmp:
        source = os.path.join(tmp, "host.cpp")
        with open(source, "w") as f:
            f.write(HOST)
        return subprocess.run([cxx, "-std=c++20", "-fsyntax-only", f"-I{include}", *flags, source],
                              capture_output=True, text=True)


def has_libcxx(cxx):
    probe = subprocess.run([cxx, "-stdlib=libc++", "-x", "c++", "-fsyntax-only", "-"], input="#include <string>\n",
                           capture_output=True, text=True)
    return probe.returncode == 0


def main() -> int:
    cxx, include = sys.argv[1], sys.argv[2]
    failures = []
    # Where clang and libc++ are installed the guard meets libc++ itself; elsewhere libc++'s
    # version macro stands in for it.
    other_library = ["-stdlib=libc++"] if "clang" in os.path.basename(cxx) and has_libcxx(cxx) else \
        ["-D_LIBCPP_VERSION=15000"]
    cases = [
        ([], None),
        (["-D_GLIBCXX_USE_CXX11_ABI=0"], "a host built with -D_GLIBCXX_USE_CXX11_ABI=0 lays out std::string"),
        (other_library, "build the host with libstdc++"),
    ]
    for flags, message in cases:
        cp = compile_host(cxx, include, flags)
        if message is None:
            ok = cp.returncode == 0
        else:
            ok = cp.returncode != 0 and "#error" in cp.stderr and message in cp.stderr
        print(("ok: " if ok else "FAIL: ") + " ".join(flags or ["(as the library)"]))
        if not ok:
            failures.append(cp.stderr[-1500:])
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
