#!/usr/bin/env python3
"""Writes a package's compatibility tree of kernel-interface headers.

A package may include the kernel's user-interface headers by the paths of a header tree other
than ours. This lists the `#include <DIR/NAME.h>` lines of the package's sources and, for each
NAME.h that include/uapi holds and that neither the C library nor include/uapi already serves
at DIR/NAME.h, writes OUT/DIR/NAME.h, a file that only includes ours. The directory names are
read from the package at build time; none is written down here.

Of include/uapi, the headers of names/ (the conventional names user programs compile against,
each including the record it names) are preferred over those of varnu/ (the records alone).

The other tree spells some of its names with its own name in front, upper-cased, as its
directory is named (a leading underscore or two before it): where the package uses such a name
and the rest of it is a macro our header defines, the written header defines the package's name
as ours. The prefix is the directory the package asks for, so it too comes from the package.

UAPI_DIR may list several directories, separated by colons: include/uapi, then a package's
own headers that name the C library's (those include/uapi never holds).

Usage: uapi_compat.py PACKAGE_SOURCE UAPI_DIR LIBC_INCLUDE OUT_DIR
Prints one line per header written: DIR/NAME.h -> ours.
"""
import os
import re
import sys

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*<([A-Za-z0-9_]+)/([A-Za-z0-9_.-]+\.h)>', re.M)
# Upper-case identifiers with an underscore, the candidates for a prefixed name.
PREFIXED = re.compile(rb'\b_*[A-Z][A-Z0-9]*_[A-Z0-9_]+\b')
DEFINE = re.compile(r'^[ \t]*#[ \t]*define[ \t]+([A-Za-z_][A-Za-z0-9_]*)', re.M)
OUR_INCLUDE = re.compile(r'^[ \t]*#[ \t]*include[ \t]*([<"])([A-Za-z0-9_./-]+\.h)[>"]', re.M)
SOURCES = (".c", ".h")
# Where include/uapi keeps a header of a given NAME, in order of preference.
OURS = ("names", "varnu")


def scan(source_dir):
    """Every (DIR, NAME.h) the package's C sources include with angle brackets, and the
    upper-case identifiers they spell."""
    found = set()
    names = set()
    for root, _dirs, files in os.walk(source_dir):
        for f in files:
            if not f.endswith(SOURCES):
                continue
            try:
                with open(os.path.join(root, f), "rb") as fh:
                    text = fh.read()
            except OSError:
                continue
            for m in INCLUDE.finditer(text):
                found.add((m.group(1).decode(), m.group(2).decode()))
            names.update(m.group(0).decode() for m in PREFIXED.finditer(text))
    return found, names


def macros(uapi_dir, ours):
    """The macros our header OURS (a path below one of the uapi directories) defines, with
    those of the headers of ours it includes; include guards left out."""
    seen, out = set(), set()
    todo = [os.path.join(d, ours) for d in uapi_dir.split(os.pathsep)]
    while todo:
        path = os.path.normpath(todo.pop())
        if path in seen or not os.path.isfile(path):
            continue
        seen.add(path)
        with open(path) as fh:
            text = fh.read()
        out.update(n for n in DEFINE.findall(text) if not n.endswith("_H"))
        for kind, inc in OUR_INCLUDE.findall(text):
            if kind == '"':
                todo.append(os.path.join(os.path.dirname(path), inc))
            else:
                todo.extend(os.path.join(d, inc) for d in uapi_dir.split(os.pathsep))
    return out


def aliases(prefix, names, ours_macros):
    """(the package's name, ours) for each NAMES entry that is PREFIX_ before one of ours."""
    lead = prefix.upper() + "_"
    out = []
    for name in sorted(names):
        bare = name.lstrip("_")
        if bare.startswith(lead) and bare[len(lead):] in ours_macros and name not in ours_macros:
            out.append((name, bare[len(lead):]))
    return out


def ours_for(uapi_dir, name):
    for sub in OURS:
        for d in uapi_dir.split(os.pathsep):
            if os.path.isfile(os.path.join(d, sub, name)):
                return f"{sub}/{name}"
    return None


def plan(source_dir, uapi_dir, libc_include):
    """(DIR/NAME.h, our header, the aliases of the package's prefixed names) for each
    compatibility header to write, sorted."""
    out = []
    found, names = scan(source_dir)
    for d, name in sorted(found):
        path = f"{d}/{name}"
        if d in OURS:
            continue
        if os.path.exists(os.path.join(libc_include, path)) or \
                any(os.path.exists(os.path.join(d, path)) for d in uapi_dir.split(os.pathsep)):
            continue
        ours = ours_for(uapi_dir, name)
        if ours:
            out.append((path, ours, aliases(d, names, macros(uapi_dir, ours))))
    return out


def write(out_dir, entries):
    wanted = set()
    for path, ours, renamed in entries:
        target = os.path.join(out_dir, path)
        wanted.add(os.path.normpath(target))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        text = f"/* Generated: this build's name for include/uapi's {ours}. */\n#include <{ours}>\n"
        if renamed:
            text += "/* The package's names of these with its tree's prefix. */\n"
            text += "".join(f"#define {theirs} {mine}\n" for theirs, mine in renamed)
        try:
            with open(target) as fh:
                if fh.read() == text:
                    continue
        except OSError:
            pass
        with open(target, "w") as fh:
            fh.write(text)
    # A header no longer planned must not linger from an earlier run.
    for root, _dirs, files in os.walk(out_dir):
        for f in files:
            p = os.path.normpath(os.path.join(root, f))
            if f.endswith(".h") and p not in wanted:
                os.remove(p)


def main(argv):
    if len(argv) != 5:
        sys.stderr.write(__doc__)
        return 2
    source_dir, uapi_dir, libc_include, out_dir = argv[1:]
    entries = plan(source_dir, uapi_dir, libc_include)
    os.makedirs(out_dir, exist_ok=True)
    write(out_dir, entries)
    for path, ours, _renamed in entries:
        print(f"{path} -> {ours}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
