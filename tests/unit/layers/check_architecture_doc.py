#!/usr/bin/env python3
"""Checks that the layer table of docs/architecture.md is the layer order of
scripts/check-layers.py (its ORDER, read from the script, never copied).

The table sits between the markers <!-- layers: begin --> and <!-- layers: end -->.

Usage: check_architecture_doc.py ROOT            (checks)
       check_architecture_doc.py ROOT --write    (rewrites the table from ORDER)
"""
import importlib.util
import os
import sys

BEGIN = "<!-- layers: begin (written by tests/unit/layers/check_architecture_doc.py --write) -->"
END = "<!-- layers: end -->"


def load_order(root):
    path = os.path.join(root, "scripts", "check-layers.py")
    spec = importlib.util.spec_from_file_location("check_layers", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.ORDER


def table(order):
    lines = ["| Rank | Layer | May include |", "|---|---|---|"]
    below = []
    for rank, group in enumerate(order, start=1):
        layer = ", ".join(f"`{folder}`" for folder in group)
        if len(group) > 1:
            layer += " (siblings: not each other)"
        allowed = ", ".join(f"`{folder}`" for folder in below) if below else "nothing of ours"
        lines.append(f"| {rank} | {layer} | {allowed} |")
        below.extend(group)
    return "\n".join(lines)


def split(text):
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        return None
    return text[: start + len(BEGIN)], text[start + len(BEGIN) : end], text[end:]


def main(argv):
    if len(argv) not in (2, 3) or (len(argv) == 3 and argv[2] != "--write"):
        print(__doc__)
        return 2
    root = argv[1]
    doc = os.path.join(root, "docs", "architecture.md")
    with open(doc, encoding="utf-8") as f:
        text = f.read()
    parts = split(text)
    if parts is None:
        print(f"FAIL: {doc} has no layer table between {BEGIN} and {END}")
        return 1
    expected = "\n" + table(load_order(root)) + "\n"
    if len(argv) == 3:
        with open(doc, "w", encoding="utf-8") as f:
            f.write(parts[0] + expected + parts[2])
        return 0
    if parts[1] != expected:
        print(f"FAIL: the layer table of {doc} is not the order of scripts/check-layers.py; it should read:")
        print(expected)
        print(f"(run {sys.argv[0]} {root} --write)")
        return 1
    print("ok: the layer table is the order of scripts/check-layers.py")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
