#!/usr/bin/env python3
"""Checks that the includes of corvane/src point down the layers and close no circle.

corvane/src has one folder per layer; a file may include its own folder's
headers and those of the folders below it. Each offending include is printed
as `file: #include "header"` with the reason; the exit status is 1 when there
is one. --picture prints which folders each folder includes; --self-test runs
the check on small planted trees.
"""

import re
import sys
import tempfile
from pathlib import Path

# Bottom up.
LAYERS = ["base", "wasi", "engine", "cache", "bounds", "registry", "run", "c_api"]

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.MULTILINE)


def read_includes(src):
    """{file: [(included file, as written)]} for the files of src, paths relative to src."""
    files = sorted(p for p in src.rglob("*") if p.suffix in (".h", ".cpp") and p.is_file())
    graph = {}
    for path in files:
        rel = path.relative_to(src).as_posix()
        edges = []
        for written in INCLUDE.findall(path.read_text(errors="replace")):
            for candidate in (src / written, path.parent / written):
                if candidate.is_file():
                    edges.append((candidate.resolve().relative_to(src.resolve()).as_posix(), written))
                    break
        graph[rel] = edges
    return graph


def folder(rel):
    return rel.split("/", 1)[0] if "/" in rel else ""


def layer_faults(graph):
    faults = []
    for rel, edges in graph.items():
        here = folder(rel)
        if here not in LAYERS:
            faults.append(f"{rel}: lies in no layer (folders: {', '.join(LAYERS)})")
            continue
        for target, written in edges:
            there = folder(target)
            if there not in LAYERS:
                continue  # reported as a file of its own
            if LAYERS.index(there) > LAYERS.index(here):
                faults.append(f'{rel}: #include "{written}" points up, from {here} to {there}')
    return faults


def circles(graph):
    """One include of each circle found, with the circle it closes."""
    faults = []
    state = {}  # 1: on the path, 2: done
    path = []

    def visit(node):
        state[node] = 1
        path.append(node)
        for target, written in graph.get(node, []):
            if state.get(target) == 1:
                ring = path[path.index(target):] + [target]
                faults.append(f'{node}: #include "{written}" closes a circle: {" -> ".join(ring)}')
            elif target not in state:
                visit(target)
        path.pop()
        state[node] = 2

    for node in graph:
        if node not in state:
            visit(node)
    return faults


def picture(graph):
    arrows = {}
    for rel, edges in graph.items():
        here = folder(rel)
        arrows.setdefault(here, set())
        for target, _ in edges:
            if folder(target) != here:
                arrows[here].add(folder(target))
    order = {name: i for i, name in enumerate(LAYERS)}
    lines = []
    for here in sorted(arrows, key=lambda f: order.get(f, len(LAYERS)), reverse=True):
        below = sorted(arrows[here], key=lambda f: order.get(f, len(LAYERS)), reverse=True)
        lines.append(f"{here} -> {', '.join(below) if below else '(nothing)'}")
    return lines


def check(src):
    graph = read_includes(src)
    return layer_faults(graph) + circles(graph)


def self_test():
    # (name, files and their includes, the fault expected in the report or None)
    cases = [
        ("down and sideways", {"base/a.h": [], "engine/e.h": ["base/a.h"], "engine/e.cpp": ["engine/e.h", "base/a.h"]},
         None),
        ("up", {"engine/e.cpp": ["registry/r.h"], "registry/r.h": []},
         'engine/e.cpp: #include "registry/r.h" points up, from engine to registry'),
        ("circle in one folder", {"wasi/a.h": ["wasi/b.h"], "wasi/b.h": ["wasi/a.h"]}, "closes a circle"),
        ("outside the layers", {"misc/x.h": []}, "misc/x.h: lies in no layer"),
    ]
    failed = 0
    for name, files, expected in cases:
        with tempfile.TemporaryDirectory() as tmp:
            src = Path(tmp)
            for rel, includes in files.items():
                (src / rel).parent.mkdir(parents=True, exist_ok=True)
                (src / rel).write_text("".join(f'#include "{i}"\n' for i in includes))
            faults = check(src)
        ok = not faults if expected is None else any(expected in f for f in faults)
        if not ok:
            failed += 1
            print(f"self-test '{name}': expected {expected or 'no fault'}, got {faults}")
    return 1 if failed else 0


def main(argv):
    if "--self-test" in argv:
        return self_test()
    args = [a for a in argv if not a.startswith("--")]
    src = Path(args[0]) if args else Path(__file__).resolve().parent.parent / "src"
    graph = read_includes(src)
    if "--picture" in argv:
        print("\n".join(picture(graph)))
    faults = layer_faults(graph) + circles(graph)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
