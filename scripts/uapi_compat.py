#!/usr/bin/env python3
"""Writes a package's compatibility tree of kernel-interface headers.

A package may include the kernel's user-interface headers by the paths of a header tree other
than ours. This lists the `#include <DIR/NAME.h>` lines of the package's sources and, for each
NAME.h that include/uapi holds and that neither the C library nor include/uapi already serves
at DIR/NAME.h, writes OUT/DIR/NAME.h, a file that only includes ours. The directory names are
read from the package at build time; none is written down here.

Of include/uapi, the headers of names/ (the conventional names user programs compile against,
each including the record it names) are preferred over those of varnu/ (the records alone).

UAPI_DIR may list several directories, separated by colons: include/uapi, then a package's
own headers that name the C library's (those include/uapi never holds).

Usage: uapi_compat.py PACKAGE_SOURCE UAPI_DIR LIBC_INCLUDE OUT_DIR
Prints one line per header written: DIR/NAME.h -> ours.
"""
import os
import re
import sys

INCLUDE = re.compile(rb'^[ \t]*#[ \t]*include[ \t]*<([A-Za-z0-9_]+)/([A-Za-z0-9_.-]+\.h)>', re.M)
SOURCES = (".c", ".h")
# Where include/uapi keeps a header of a given NAME, in order of preference.
OURS = ("names", "varnu")


def requested(source_dir):
    """Every (DIR, NAME.h) the package's C sources include with angle brackets."""
    found = set()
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
    return found


def ours_for(uapi_dir, name):
    for sub in OURS:
        for d in uapi_dir.split(os.pathsep):
            if os.path.isfile(os.path.join(d, sub, name)):
                return f"{sub}/{name}"
    return None


def plan(source_dir, uapi_dir, libc_include):
    """(DIR/NAME.h, our header) for each compatibility header to write, sorted."""
    out = []
    for d, name in sorted(requested(source_dir)):
        path = f"{d}/{name}"
        if d in OURS:
            continue
        if os.path.exists(os.path.join(libc_include, path)) or \
                any(os.path.exists(os.path.join(d, path)) for d in uapi_dir.split(os.pathsep)):
            continue
        ours = ours_for(uapi_dir, name)
        if ours:
            out.append((path, ours))
    return out


def write(out_dir, entries):
    wanted = set()
    for path, ours in entries:
        target = os.path.join(out_dir, path)
        wanted.add(os.path.normpath(target))
        os.makedirs(os.path.dirname(target), exist_ok=True)
        text = f"/* Generated: this build's name for include/uapi's {ours}. */\n#include <{ours}>\n"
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
    for path, ours in entries:
        print(f"{path} -> {ours}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
