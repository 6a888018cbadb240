#!/usr/bin/env python3
"""The rooms' includes: calls run downwards only, and no circle between files.

Every quoted #include of a room's sources names a file of its own room or of
a room below it; the files' includes form no circle. The rooms, top down:
the command line, the library's API, the conversion, then the rooms it
builds on. Rooms of one rank stand side by side and include none of each
other. web/, fuzz/, bench/ and tests/ stand beside the rooms and may include
any of them, but are walked for circles too. The command line includes the
library alone (lib/ and include/), never the rooms below it.

usage: include_walk_test.py SOURCE_DIR
"""
import os
import re
import sys

# rank: higher calls lower, never the other way, and never sideways.
RANKS = {
    "cli": 6,
    "include": 5,  # the library's public header
    "lib": 5,      # the code behind it
    "convert": 4,
    "safe_write": 3,
    "quality": 3,
    "search": 2,
    "resample": 2,
    "dpcm": 1,
    "source": 0,
    "wav": 0,
}
BESIDE = ("web", "fuzz", "bench", "tests")
# Rooms that reach the rooms below through one of them alone: the command
# line runs on the library, so that the two cannot drift apart.
ONLY_THROUGH = {"cli": ("lib", "include")}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def room_of(path):
    return path.split("/", 1)[0]


def walk(root):
    """Every source file under the rooms and beside them, with its includes."""
    graph = {}
    for top in list(RANKS) + list(BESIDE):
        base = os.path.join(root, top)
        if not os.path.isdir(base):
            continue
        for folder, _, names in os.walk(base):
            for name in names:
                if not name.endswith((".h", ".cpp", ".c")):
                    continue
                full = os.path.join(folder, name)
                rel = os.path.relpath(full, root).replace(os.sep, "/")
                with open(full, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                graph[rel] = [inc for inc in INCLUDE.findall(text)]
    return graph


def resolve(root, graph, src, inc):
    """The file an include names: from the source tree's top, or beside src."""
    for cand in (inc, os.path.normpath(os.path.join(os.path.dirname(src), inc)).replace(os.sep, "/")):
        if cand in graph or os.path.isfile(os.path.join(root, cand)):
            return cand
    return None


def upward_calls(root, graph):
    faults = []
    for src, incs in graph.items():
        room = room_of(src)
        if room not in RANKS:
            continue
        for inc in incs:
            target = resolve(root, graph, src, inc)
            if target is None:
                continue
            other = room_of(target)
            if other == room or other not in RANKS and other not in BESIDE:
                continue
            if other in BESIDE or RANKS[other] >= RANKS[room]:
                faults.append(f"{src} includes {target}: {other}/ is not below {room}/")
            elif room in ONLY_THROUGH and other not in ONLY_THROUGH[room]:
                faults.append(f"{src} includes {target}: {room}/ calls the rooms below through "
                              f"{' and '.join(d + '/' for d in ONLY_THROUGH[room])} alone")
    return faults


def circles(root, graph):
    edges = {src: [t for t in (resolve(root, graph, src, i) for i in incs) if t in graph]
             for src, incs in graph.items()}
    state, stack, found = {}, [], []

    def visit(node):
        state[node] = 1
        stack.append(node)
        for nxt in edges[node]:
            if state.get(nxt) == 1:
                found.append(" -> ".join(stack[stack.index(nxt):] + [nxt]))
            elif nxt not in state:
                visit(nxt)
        stack.pop()
        state[node] = 2

    for node in sorted(edges):
        if node not in state:
            visit(node)
    return found


def self_check():
    """The walk itself finds a planted upward call and a planted circle."""
    graph = {"dpcm/a.h": ["convert/b.h"], "convert/b.h": ["dpcm/a.h"]}
    assert upward_calls("/nonexistent", graph) == [
        "dpcm/a.h includes convert/b.h: convert/ is not below dpcm/"], "upward call missed"
    assert circles("/nonexistent", graph), "circle missed"
    graph = {"search/x.h": ["resample/y.h"], "resample/y.h": []}
    assert upward_calls("/nonexistent", graph), "sideways call missed"
    graph = {"cli/x.cpp": ["convert/y.h", "lib/z.h"], "convert/y.h": [], "lib/z.h": []}
    assert upward_calls("/nonexistent", graph) == [
        "cli/x.cpp includes convert/y.h: cli/ calls the rooms below through lib/ and include/ "
        "alone"], "the command line past the library missed"


def main():
    root = sys.argv[1]
    self_check()
    graph = walk(root)
    if len(graph) < 50:
        print(f"only {len(graph)} source files found under {root}")
        return 1
    faults = upward_calls(root, graph) + ["circle: " + c for c in circles(root, graph)]
    for f in faults:
        print(f)
    print(f"{len(graph)} files walked, {len(faults)} faults")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
