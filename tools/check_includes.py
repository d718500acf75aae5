#!/usr/bin/env python3
"""Checks that every library under src/ includes only what it links.

Reads the link graph that CMake writes (vx_link_graph.txt: library, its
folder, its direct link libraries) and every source file of each library:
  - `#include "<folder>/..."` of another library needs that library among
    the file's library's (transitive) link libraries;
  - `#include <Q...>` needs Qt among them; a library that links Qt Core but
    no other Qt module may include only Qt Core headers;
  - a third-party header of THIRD_PARTY (libcurl) needs its library among
    the file's library's own, direct link libraries: only the library that
    wraps it may use it.
Prints each offence as file:line and exits 1 when there is any.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
# Header prefix -> the link target a library must name itself to include it.
THIRD_PARTY = {"curl/": "CURL::libcurl"}


def wrapper(header):
    """The link target a third-party header needs, or None."""
    return next((t for p, t in THIRD_PARTY.items() if header.startswith(p)), None)


def read_graph(path):
    libs, qt_core_dirs = {}, []
    with open(path, encoding="utf-8") as f:
        for line in f:
            name, folder, links = (line.rstrip("\n").split("\t") + ["", ""])[:3]
            items = [x for x in links.split(";") if x]
            if name == "Qt6::Core":
                qt_core_dirs = items
            elif name:
                libs[name] = (os.path.realpath(folder), items)
    return libs, qt_core_dirs


def closure(libs, name):
    seen, todo = set(), [name]
    while todo:
        for dep in libs.get(todo.pop(), (None, []))[1]:
            if dep not in seen:
                seen.add(dep)
                todo.append(dep)
    return seen


def main(graph_path):
    libs, qt_core_dirs = read_graph(graph_path)
    core_dir = next((d for d in qt_core_dirs if d.rstrip("/").endswith("QtCore")), None)
    src_root = os.path.dirname(next(iter(libs.values()))[0]) if libs else ""
    by_folder = {os.path.basename(folder): name for name, (folder, _) in libs.items()}
    offences = []
    for name, (folder, direct) in sorted(libs.items()):
        deps = closure(libs, name)
        qt = {d for d in deps if d.startswith("Qt6::")}
        core_only = qt and qt <= {"Qt6::Core"}
        for dirpath, _, files in os.walk(folder):
            for fn in sorted(files):
                if not fn.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(dirpath, fn)
                rel = os.path.relpath(path, src_root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for no, text in enumerate(f, 1):
                        m = INCLUDE.match(text)
                        if not m:
                            continue
                        kind, header = m.groups()
                        if kind == '"':
                            other = by_folder.get(header.split("/", 1)[0])
                            if other and other != name and other not in deps:
                                offences.append(f"{rel}:{no}: {name} includes {header} of {other}, "
                                                f"which it does not link")
                        elif wrapper(header) and wrapper(header) not in direct:
                            offences.append(f"{rel}:{no}: {name} includes <{header}> but does not "
                                            f"link {wrapper(header)} itself")
                        elif re.match(r"Q[A-Za-z]", header):
                            if not qt:
                                offences.append(f"{rel}:{no}: {name} links no Qt but includes <{header}>")
                            elif core_only and core_dir:
                                base = header.split("/")[-1]
                                module = header.split("/")[0] if "/" in header else None
                                if module not in (None, "QtCore") or not os.path.exists(
                                        os.path.join(core_dir, base)):
                                    offences.append(f"{rel}:{no}: {name} links Qt Core only but "
                                                    f"includes <{header}>")
    for o in offences:
        print(o)
    if offences:
        print(f"{len(offences)} include(s) break the library rules (see docs/ARCHITECTURE.md)")
        return 1
    print(f"include rules hold for {len(libs)} libraries")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
