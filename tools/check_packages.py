#!/usr/bin/env python3
"""Checks that a fresh machine gets every program the project starts.

./run.sh and ./test.sh install the Debian packages of test.sh's PACKAGES
list. Each program of PROGRAMS that a source under src/ or a Python script
under tools/ or tests/ names (in quotes), or a shell script under tools/
names (as a word), needs its package in that list, and so does each module
of MODULES that a Python script imports. The README's
build commands pass the jobs limit it asks for on a shared machine.
Prints each offence and exits 1 when there is any.
"""
import os
import re
import sys

# Program started -> the Debian 12 package that provides it.
PROGRAMS = {
    "xdg-open": "xdg-utils",
    "xvfb-run": "xvfb",
    "xdpyinfo": "x11-utils",
    "xauth": "xauth",
    "openbox": "openbox",
    "convert": "imagemagick",
    "import": "imagemagick",
    "clang++-16": "clang-16",
    "openssl": "openssl",
    "python3": "python3",
    "Xvfb": "xvfb",
    "xdotool": "xdotool",
    "xprop": "x11-utils",
    "xev": "x11-utils",
    "dbus-daemon": "dbus-daemon",
    "gdb": "gdb",
}
# Python modules a script imports -> their package.
MODULES = {
    "pyatspi": "python3-pyatspi",
}
SOURCE_SUFFIXES = (".h", ".cpp", ".sh", ".py")


def packages(test_sh):
    text = open(test_sh, encoding="utf-8").read()
    block = re.search(r"^PACKAGES=\((.*?)^\)", text, re.S | re.M)
    if not block:
        return set()
    return set(block.group(1).split())


def files(root, folders):
    for folder in folders:
        for base, _, names in os.walk(os.path.join(root, folder)):
            for name in names:
                if name.endswith(SOURCE_SUFFIXES) and name != os.path.basename(__file__):
                    yield os.path.join(base, name)


def named(program, path, text):
    """A script starts a program by its name; a source by a quoted name."""
    if path.endswith(".sh"):
        pattern = r"(?<![\w.+/-])" + re.escape(program) + r"(?![\w.+/-])"
    else:
        pattern = '"' + re.escape(program) + '"'
    return re.search(pattern, text) is not None


def main(root):
    listed = packages(os.path.join(root, "test.sh"))
    offences = []
    if not listed:
        offences.append("test.sh: no PACKAGES list")
    scripts = [p for p in files(root, ["tests"]) if p.endswith(".py")]
    for path in list(files(root, ["src", "tools"])) + scripts:
        text = open(path, encoding="utf-8", errors="replace").read()
        for program, package in PROGRAMS.items():
            if named(program, path, text) and package not in listed:
                offences.append(
                    f"{os.path.relpath(path, root)}: starts {program}, whose package "
                    f"{package} is not in test.sh's PACKAGES")
        if path.endswith(".py"):
            for module, package in MODULES.items():
                pattern = r"^\s*(import|from)\s+" + re.escape(module) + r"\b"
                if re.search(pattern, text, re.M) and package not in listed:
                    offences.append(
                        f"{os.path.relpath(path, root)}: imports {module}, whose package "
                        f"{package} is not in test.sh's PACKAGES")
    readme = os.path.join(root, "README.md")
    for number, line in enumerate(open(readme, encoding="utf-8"), 1):
        if re.match(r"\s+cmake --build ", line) and not re.search(r"\s-j\s", line):
            offences.append(f"README.md:{number}: a build without the jobs limit: {line.strip()}")
    for offence in offences:
        print(offence)
    return 1 if offences else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
