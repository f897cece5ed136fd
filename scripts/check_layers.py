#!/usr/bin/env python3
"""Checks the package layering stated in ARCHITECTURE.md against the code.

Every folder under src/ that holds production sources must appear in the
layer table, and every #include "pkg/..." of production code (test files and
test helpers excepted) must name a package of a lower layer. Prints each
violation and exits 1 when there is any.

    python3 scripts/check_layers.py [REPO_ROOT]
"""
import os
import re
import sys


def layer_table(path):
    layers = {}
    in_section = False
    for line in open(path, encoding="utf-8"):
        if line.startswith("## "):
            in_section = line.strip() == "## Layers"
            continue
        m = re.match(r"\|\s*(\d+)\s*\|(.*)\|\s*$", line)
        if in_section and m:
            for pkg in m.group(2).split(","):
                if pkg.strip():
                    layers[pkg.strip()] = int(m.group(1))
    return layers


def is_test_file(name):
    return "test" in name


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
    src = os.path.join(root, "src")
    layers = layer_table(os.path.join(root, "ARCHITECTURE.md"))
    if not layers:
        print("ARCHITECTURE.md: no layer table found")
        return 1
    problems = []
    for dirpath, _, files in os.walk(src):
        pkg = os.path.relpath(dirpath, src)
        if "testdata" in pkg.split(os.sep):
            continue  # test fixtures (programs the tests build), not production code
        sources = [f for f in files if f.endswith((".h", ".cpp")) and not is_test_file(f)]
        if not sources:
            continue
        if pkg not in layers:
            problems.append(f"src/{pkg}: package not in the layer table")
            continue
        for f in sources:
            for n, line in enumerate(open(os.path.join(dirpath, f), encoding="utf-8", errors="replace"), 1):
                m = re.match(r'\s*#\s*include\s+"([^"]+)"', line)
                if not m:
                    continue
                target = os.path.dirname(m.group(1))
                if target == pkg or not os.path.isdir(os.path.join(src, target)):
                    continue
                if target not in layers:
                    problems.append(f"src/{pkg}/{f}:{n}: includes {m.group(1)} of a package not in the layer table")
                elif layers[target] >= layers[pkg]:
                    problems.append(
                        f"src/{pkg}/{f}:{n}: includes {m.group(1)}: layer {layers[target]} from layer {layers[pkg]}")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
