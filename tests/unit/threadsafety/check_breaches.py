#!/usr/bin/env python3
"""Checks that clang's thread-safety analysis refuses lock breaches of the kinds our
annotations describe, and accepts their correct counterparts (breaches.cpp).

Usage: check_breaches.py CLANG++ SOURCE-ROOT FLAG...   (the analysis flags of the build)
Exit 77 when there is no clang++.
"""
import os
import shutil
import subprocess
import sys

# Case macro -> a part of the diagnostic it must give.
CASES = {
    "BREACH_UNGUARDED_WRITE": "writing variable '_value' requires holding mutex '_lock'",
    "BREACH_LOCKED_WITHOUT_LOCK": "calling function 'AddLocked' requires holding mutex '_lock'",
    "BREACH_WRITE_AFTER_UNLOCK": "variable '_value' requires holding mutex '_lock'",
    "BREACH_REENTRY": "cannot call function 'Read' while mutex '_lock' is held",
    "BREACH_ORDER": "mutex 'g_first' must be acquired before 'g_second'",
    "BREACH_TABLES_REENTRY": "cannot call function 'LeafCount' while mutex 'tables._lock' is held",
}


def compile_case(clang, root, flags, macro):
    source = os.path.join(os.path.dirname(os.path.abspath(__file__)), "breaches.cpp")
    command = [clang, "-std=c++20", "-fsyntax-only", *flags, "-I", os.path.join(root, "src"),
               "-I", os.path.join(root, "include"), source]
    if macro:
        command.append("-D" + macro)
    return subprocess.run(command, capture_output=True, text=True)


def main(argv):
    if len(argv) < 3:
        print(__doc__)
        return 2
    clang, root, flags = argv[1], argv[2], argv[3:]
    if shutil.which(clang) is None:
        print(f"SKIP: no {clang}")
        return 77
    failures = []
    clean = compile_case(clang, root, flags, None)
    if clean.returncode != 0:
        failures.append("the correct code is refused:\n" + clean.stderr)
    for macro, expected in CASES.items():
        result = compile_case(clang, root, flags, macro)
        if result.returncode == 0:
            failures.append(f"{macro}: compiled, but the analysis should refuse it")
        elif expected not in result.stderr:
            failures.append(f"{macro}: refused without \"{expected}\":\n{result.stderr}")
    for failure in failures:
        print("FAIL:", failure)
    if not failures:
        print(f"ok: the correct code compiles and {len(CASES)} breaches are refused")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
