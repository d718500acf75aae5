#!/usr/bin/env python3
"""Checks that docs/ARCHITECTURE.md claims no more than the code holds.

- Every source file the page names in backticks (`name.cpp`, `dir/name.h`,
  `src/...`) exists in the tree.
- Every file under src/ that switches on an element type (`switch (x.dtype())`)
  is one the page names; all other pixel code goes through arr::visit_dtype.
"""
import pathlib
import re
import sys

SOURCE_DIRS = ("src", "tests", "bench", "tools", "cmake", "resources")
NAMED = re.compile(r"`([A-Za-z0-9_./-]+\.(?:cpp|h|py|sh|cmake|yaml))`")
NAMED_DIR = re.compile(r"`(src/[A-Za-z0-9_/]+/?)`")
DTYPE_SWITCH = re.compile(r"switch \([^)]*dtype\(\)\)")


def main(root: pathlib.Path) -> int:
    page = (root / "docs" / "ARCHITECTURE.md").read_text(encoding="utf-8")
    files = [p for d in SOURCE_DIRS if (root / d).is_dir() for p in (root / d).rglob("*") if p.is_file()]
    files += [p for p in root.iterdir() if p.is_file()]
    # A generated file counts where its template is in the tree (`x.h` from `x.h.in`).
    rel = {p.relative_to(root).as_posix().removesuffix(".in") for p in files}
    rel_stems = {r.rsplit(".", 1)[0] for r in rel}
    base_names = {p.name.removesuffix(".in") for p in files}
    problems = []

    named = set(NAMED.findall(page))
    for name in sorted(named):
        name = name.removeprefix("./")
        found = name in base_names if "/" not in name else (
            name in rel or any(r.endswith("/" + name) for r in rel))
        if not found:
            problems.append(f"the page names {name}, which is not in the tree")
    for folder in sorted(set(NAMED_DIR.findall(page))):
        # A folder, or a module named without its ending.
        if not (root / folder).is_dir() and folder.rstrip("/") not in rel_stems:
            problems.append(f"the page names {folder}, which is not in the tree")

    named_bases = {n.rsplit("/", 1)[-1] for n in named}
    for p in sorted(root.joinpath("src").rglob("*")):
        if p.suffix not in (".cpp", ".h") or not p.is_file():
            continue
        if DTYPE_SWITCH.search(p.read_text(encoding="utf-8", errors="replace")) and p.name not in named_bases:
            problems.append(f"{p.relative_to(root)} switches on an element type but the page does not name it")

    for line in problems:
        print(line)
    if problems:
        print(f"{len(problems)} sentence(s) of docs/ARCHITECTURE.md no longer match the code")
        return 1
    print(f"docs/ARCHITECTURE.md: {len(named)} named files found, element-type switches where it says")
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()))
