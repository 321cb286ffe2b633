#!/usr/bin/env python3
"""Fails when a host program defines a symbol that the kernel library defines as well.

The host test programs load the kernel and platform objects from one shared library. A
program's own definition of a name the library also defines would silently take the library's
place (the dynamic linker binds the library's calls to the program's copy), where a link of
plain objects would have refused it. Only strong global definitions count: inline functions and
template instances are weak and legitimately emitted in both.

Usage: host_duplicates.py PROGRAM LIBRARY
"""
import subprocess
import sys

STRONG = set("TDBRG")  # text, data, bss, read-only, small data
# What the linker itself defines in every program and library.
LINKER_NAMES = {"_init", "_fini", "_edata", "_end", "__bss_start", "_DYNAMIC",
                "_GLOBAL_OFFSET_TABLE_", "__dso_handle", "_IO_stdin_used"}


def linker_defined(name):
    """The linker's own names, and the bounds it gives every section named like a C identifier
    (a program and the library that both hold warn-once records each get their own)."""
    return name in LINKER_NAMES or name.startswith(("__start_", "__stop_"))


def strong_definitions(path, dynamic):
    args = ["nm", "--defined-only", "--extern-only", "--no-sort"]
    if dynamic:
        args.append("--dynamic")
    out = subprocess.run(args + [path], check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 3 and fields[-2] in STRONG and not linker_defined(fields[-1]):
            names.add(fields[-1])
    return names


def duplicates(program, library):
    return sorted(strong_definitions(program, False) & strong_definitions(library, True))


def main(argv):
    if len(argv) != 3:
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    both = duplicates(argv[1], argv[2])
    if both:
        demangled = subprocess.run(["c++filt"], input="\n".join(both), capture_output=True,
                                   text=True).stdout.split("\n")
        print(f"{argv[1]}: defines what {argv[2]} defines:", file=sys.stderr)
        for name in demangled:
            if name:
                print(f"  {name}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
