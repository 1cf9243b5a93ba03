#!/usr/bin/env python3
"""The source tree's layers hold: every file under SRC is in a layer's
folder, each of its includes of a project header names a header of its own
layer or of one below it, and the units (a header and the source file of
the same name) include one another in no circle, within a layer or across.

Usage: layers_test.py SRC
"""
import os
import re
import sys

# From the bottom up: a layer may use those before it.
LAYERS = ["platform", "deflate", "gzip", "engine", "reader", "tool"]
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main(src):
    failures = []
    layer_of = {}  # header file name -> its layer
    files = []  # (layer, path)
    for entry in sorted(os.listdir(src)):
        path = os.path.join(src, entry)
        if not os.path.isdir(path):
            if entry != "CMakeLists.txt":
                failures.append(f"{entry}: a source file outside the layers' folders")
            continue
        if entry not in LAYERS:
            failures.append(f"{entry}/: not a layer's folder ({', '.join(LAYERS)})")
            continue
        for name in sorted(os.listdir(path)):
            if name.endswith((".h", ".cpp")):
                files.append((entry, os.path.join(path, name)))
                if name.endswith(".h"):
                    layer_of[name] = entry

    unit_of = lambda name: os.path.splitext(name)[0]
    uses = {}  # unit -> units it includes
    for layer, path in files:
        name = os.path.basename(path)
        with open(path, encoding="utf-8") as source:
            included = INCLUDE.findall(source.read())
        for header in included:
            if header not in layer_of:
                failures.append(f"{layer}/{name}: includes {header}, which no layer holds")
                continue
            below = layer_of[header]
            if LAYERS.index(below) > LAYERS.index(layer):
                failures.append(f"{layer}/{name}: includes {below}/{header}, a layer above its own")
            if unit_of(header) != unit_of(name):
                uses.setdefault(unit_of(name), set()).add(unit_of(header))

    # A circle of units: a depth-first walk that comes back to a unit on its path.
    state = {}  # unit -> "walking" or "done"
    path = []

    def walk(unit):
        state[unit] = "walking"
        path.append(unit)
        for used in sorted(uses.get(unit, ())):
            if state.get(used) == "walking":
                circle = path[path.index(used):] + [used]
                failures.append("units that include each other: " + " -> ".join(circle))
            elif used not in state:
                walk(used)
        path.pop()
        state[unit] = "done"

    for unit in sorted(uses):
        if unit not in state:
            walk(unit)

    for failure in failures:
        print(failure)
    print(f"{len(files)} files in {len(LAYERS)} layers, {sum(map(len, uses.values()))} uses between units")
    return 1 if failures else 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    sys.exit(main(sys.argv[1]))
