#!/usr/bin/env python3
"""Checks the image build's objects for definitions that let one symbol be defined twice
without the linker saying so. Usage: image-symcheck.py OBJECT...

Three kinds are errors:
- a weak reference: a symbol the object uses only if some other object happens to define it.
  Whether the code behind it runs then depends on what is linked, not on the source; a build
  without the definition passes a null test instead of failing to link.
- an explicit weak definition: a weak symbol defined in a section outside every COMDAT group
  (the compiler puts inline functions, inline variables and template instances in COMDAT
  groups; only __attribute__((weak)) gives a weak symbol outside one). A weak definition
  gives way to any other definition silently, so a stand-in and its owner could both be
  linked and the stand-in be the one that runs.
- a symbol defined inline (in a COMDAT group) in one object and out of line in another: the
  linker keeps the out-of-line one without a word, and the objects that saw the inline one
  may already have used it in its place.
Duplicate out-of-line definitions are the linker's own error (ld.lld: duplicate symbol).
"""
import re
import subprocess
import sys

GROUP = re.compile(r"^COMDAT group section \[\s*\d+\]")
MEMBER = re.compile(r"^\s+\[\s*(\d+)\]\s+\S")
SYMBOL = re.compile(r"^\s*\d+:\s+[0-9a-f]+\s+\d+\s+(\w+)\s+(\w+)\s+\w+\s+(\w+)\s+(.*)$")


def scan(objects):
    """Yields (object, name, bind, in_group) for every defined global or weak symbol, and
    (object, name, "WEAK", None) for every weak reference."""
    out = subprocess.run(["llvm-readelf", "-W", "-g", "-s"] + objects, check=True,
                         capture_output=True, text=True).stdout
    # One block per object; the section groups are printed after the symbols.
    blocks = re.split(r"^File: (.*)$", out, flags=re.M)
    if len(objects) == 1:
        blocks = ["", objects[0], out]
    for i in range(1, len(blocks), 2):
        obj, text = blocks[i], blocks[i + 1]
        members = set()
        in_group = False
        for line in text.splitlines():
            if GROUP.match(line):
                in_group = True
                continue
            if in_group:
                m = MEMBER.match(line)
                if m:
                    members.add(int(m.group(1)))
                elif line.strip() and not line.strip().startswith("[Index]"):
                    in_group = False
        for line in text.splitlines():
            m = SYMBOL.match(line)
            if not m:
                continue
            kind, bind, ndx, name = m.groups()
            if bind == "WEAK" and ndx == "UND":
                yield obj, name, bind, None
                continue
            if bind not in ("GLOBAL", "WEAK") or not ndx.isdigit() or kind in ("SECTION", "FILE"):
                continue
            yield obj, name, bind, int(ndx) in members


def demangle(names):
    if not names:
        return {}
    out = subprocess.run(["llvm-cxxfilt"], input="\n".join(names), capture_output=True,
                         text=True).stdout.splitlines()
    return dict(zip(names, out)) if len(out) == len(names) else {n: n for n in names}


def main(objects):
    weak_refs = []
    weak_defs = []
    inline_in = {}
    outline_in = {}
    for start in range(0, len(objects), 200):
        for obj, name, bind, grouped in scan(objects[start:start + 200]):
            if grouped is None:
                weak_refs.append((obj, name))
            elif grouped:
                inline_in.setdefault(name, obj)
            elif bind == "WEAK":
                weak_defs.append((obj, name))
            else:
                outline_in.setdefault(name, obj)
    mixed = sorted(n for n in inline_in if n in outline_in)
    names = demangle(sorted({n for _, n in weak_refs + weak_defs} | set(mixed)))
    for obj, name in weak_refs:
        print(f"weak reference to {names.get(name, name)} in {obj}")
    for obj, name in weak_defs:
        print(f"weak definition of {names.get(name, name)} in {obj}")
    for name in mixed:
        print(f"{names.get(name, name)} is defined inline in {inline_in[name]} "
              f"and out of line in {outline_in[name]}")
    return 1 if weak_refs or weak_defs or mixed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
