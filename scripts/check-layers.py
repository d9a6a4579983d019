#!/usr/bin/env python3
"""Checks that layers point one way: a folder includes only folders below it.

The order, from the bottom up. Folders on one line are siblings and must not include each
other. A file belongs to the longest folder prefix that matches it.

    platform
    diag
    engine/base                 shared vocabulary: status codes, callback types, SockAddress, constants
    engine/sched                the task scheduler and the callback manager
    engine/dns                  the wire format
    engine/net                  interfaces, sockets, sending
    engine/cache                the record cache
    engine/responder engine/query
    engine/core                 lifecycle, receive loop, answering: the top of the engine
    engine/api                  the Tmdns functions
    discovery
    api
    tools

Usage: check-layers.py ROOT            (checks ROOT/src and ROOT/tools)
       check-layers.py --self-test     (checks the verdicts on a few known cases)
"""
import os
import re
import sys

ORDER = [
    ["platform"],
    ["diag"],
    ["engine/base"],
    ["engine/sched"],
    ["engine/dns"],
    ["engine/net"],
    ["engine/cache"],
    ["engine/responder", "engine/query"],
    ["engine/core"],
    ["engine/api"],
    ["discovery"],
    ["api"],
    ["tools"],
]
RANK = {folder: rank for rank, group in enumerate(ORDER) for folder in group}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')


def layer_of(path):
    """The folder of ORDER that `path` (relative to src/, or tools/...) belongs to, or None."""
    parts = path.split("/")[:-1]
    for n in range(len(parts), 0, -1):
        folder = "/".join(parts[:n])
        if folder in RANK:
            return folder
    return None


def verdict(source, included):
    """None when `source` may include `included`, else the reason it may not."""
    mine, theirs = layer_of(source), layer_of(included)
    if theirs is None or mine == theirs:
        return None
    if mine is None:
        return f"{source} is in no known layer"
    if RANK[theirs] > RANK[mine]:
        return f"{source} ({mine}) includes {included} from the layer above it ({theirs})"
    if RANK[theirs] == RANK[mine]:
        return f"{source} ({mine}) includes {included} from its sibling {theirs}"
    return None


def check_tree(root):
    faults, seen = [], 0
    for top in ("src", "tools"):
        base = os.path.join(root, top)
        for directory, _, files in os.walk(base):
            for name in files:
                if not name.endswith((".h", ".cpp")):
                    continue
                full = os.path.join(directory, name)
                rel = os.path.relpath(full, base if top == "src" else root)
                with open(full, encoding="utf-8") as f:
                    for line in f:
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        seen += 1
                        fault = verdict(rel, m.group(1))
                        if fault:
                            faults.append(fault)
    if seen == 0:
        faults.append(f"no include found under {root}: wrong root?")
    return faults


def self_test():
    cases = [
        ("engine/dns/dnsmessage.h", "engine/base/sockaddress.h", True),
        ("engine/dns/dnsmessage.h", "engine/net/sockaddress.h", False),
        ("engine/responder/announcer.h", "engine/api/tmdns.h", False),
        ("engine/responder/announcer.h", "engine/base/tmdnstypes.h", True),
        ("engine/responder/announcer.h", "engine/sched/taskscheduler.h", True),
        ("engine/sched/taskscheduler.h", "engine/dns/dnsname.h", False),
        ("engine/sched/taskscheduler.h", "engine/core/mdnscore.h", False),
        ("engine/net/netiomgr.cpp", "engine/sched/taskscheduler.h", True),
        ("engine/net/netiomgr.cpp", "engine/core/receiveloop.h", False),
        ("engine/core/mdnscore.cpp", "engine/responder/announcermgr.h", True),
        ("engine/core/mdnscore.cpp", "engine/sched/callbackmgr.h", True),
        ("engine/responder/announcer.cpp", "engine/core/sendresponse.h", False),
        ("engine/core/mdnscore.cpp", "engine/api/tmdns.h", False),
        ("engine/query/querymgr.h", "engine/responder/announcermgr.h", False),
        ("engine/api/tmdns_advertise.cpp", "engine/query/querymgr.h", True),
        ("engine/net/netiomgr.cpp", "engine/net/mdnssocket.h", True),
        ("tools/dovex/main.cpp", "engine/api/tmdns.h", True),
        ("platform/clock.cpp", "diag/clog.h", False),
    ]
    wrong = [c for c in cases if (verdict(c[0], c[1]) is None) != c[2]]
    for source, included, allowed in wrong:
        print(f"self-test: {source} -> {included} should be {'allowed' if allowed else 'refused'}")
    return not wrong


def main(argv):
    if argv[1:] == ["--self-test"]:
        return 0 if self_test() else 1
    if len(argv) != 2:
        print(__doc__)
        return 2
    faults = check_tree(argv[1])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
