#!/usr/bin/env python3
"""Lists the functions with frames of their own that scripts/outline.py may take, each with the
outlined bodies it may not call, from the timed windows of the bench boots
(scripts/outline-veto.txt; scripts/speed-profile.sh runs this).

scripts/outline.py shares the repeated sequences of the functions with frames of their own as
well as those of the functions that enter and return through the shared code. Those are the
functions that the figures run: a place that a figure's timed window runs would cost its call
and return each time, so a place must lie where no timed window goes (set-up, error paths and
background work outside the windows may run it). This finds, in each profiled image,
every call or branch to an outlined body from a function with a frame of its own whose
instruction a profile ran, and lists the body for that function with the call's source
position (file, line and column from the image's line table: the position of the place's first
instruction, which the call keeps): the next build takes no place of that body at that position
in the function, nor any other sequence over those instructions. The other places a
build then takes may run in turn (the choice counts every place of the file), so the list only
grows: the profile is run again after a build until it adds nothing. Every function with a
frame of its own that the images hold is listed, with no body if none of its places ran: one
that is not (a new one, which no profile has seen) shares nothing.

The linker keeps one copy of functions whose code came out the same (--icf=safe): the image's
line table then holds the positions of that copy's source only, and the disassembly names one
of the functions. Each function at that address is listed with each body that ran there at
every position ("BODY@*"), for its own source's positions are not in the image.

  outline-veto.py [--keep LIST] IMAGE:MAP:COUNTS...

COUNTS is a profile of a boot of IMAGE, the counts of its timed windows (scripts/tb-count.c's
windows= file: "PC COUNT INSNS" per block; MAP,
the form scripts/speed-sources.py takes, is not read). Writes the list to standard output: one
line per function, "SYMBOL BODY@POSITION...", each body by its name without the common prefix
and each position by outline.line_key's eight hex digits (or "*": every position).
"""
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import outline  # noqa: E402
from asm_lines import FRAME_ENTER  # noqa: E402

PREFIX = outline.PREFIX
FUNCTION = re.compile(r'^([0-9a-f]+) <(.*)>:$')
# llvm-nm -n --defined-only: a function's symbol.
NM_FUNCTION = re.compile(r'^([0-9a-f]+) [tTwW] (\S+)$')
MFLR = re.compile(r'\smflr\s')
# llvm-dwarfdump --debug-line: a file table entry, its name, and a row of the table.
FILE_ENTRY = re.compile(r'^file_names\[\s*(\d+)\]:')
NAME = re.compile(r'^\s+name:\s+"(.*)"')
ROW = re.compile(r'^0x([0-9a-f]+)\s+(\d+)\s+(\d+)\s+(\d+)\s')
SITE = re.compile(r'^\s*([0-9a-f]+):\s+bl?\s+(?:0x)?[0-9a-f]+\s+<' + PREFIX + r'(\w+)>')

HEADER = """\
# The functions with frames of their own whose repeated sequences scripts/outline.py may share
# (--own), each with the outlined places of it that ran: one line per function, its symbol and
# "BODY@POSITION" for each such place, the body named without the common prefix, the source
# position of its first instruction hashed (outline.line_key; "*": every position, for the
# functions the linker keeps one copy of). A figure's timed window in a boot of `make bench`
# ran the function's call to that body there in a build before, so that the place lies on a
# path the figures time. Written by scripts/speed-profile.sh (scripts/outline-veto.py), which only adds
# to it: after a new list, build and profile again until it adds nothing.
"""


def covered_ranges(paths):
    """The merged address ranges of the blocks that the profiles ran."""
    ranges = []
    for path in paths:
        with open(path) as f:
            for line in f:
                pc, n, insns = line.split()[:3]
                if int(n) > 0:
                    start = int(pc, 16)
                    ranges.append((start, start + 4 * int(insns)))
    ranges.sort()
    merged = []
    for start, end in ranges:
        if merged and start <= merged[-1][1]:
            merged[-1][1] = max(merged[-1][1], end)
        else:
            merged.append([start, end])
    return merged


def line_rows(lines):
    """The rows of a line table (llvm-dwarfdump --debug-line lines) in address order, those of
    one address in the table's order: (address, key of the source position as outline.line_key
    makes it, or None where a sequence ends)."""
    files = {}
    rows = []
    entry = None
    for line in lines:
        m = FILE_ENTRY.match(line)
        if m:
            entry = m.group(1)
            if entry == '0':
                files = {}
            continue
        m = NAME.match(line)
        if m and entry is not None:
            files[entry] = os.path.basename(m.group(1))
            entry = None
            continue
        m = ROW.match(line)
        if m:
            key = None if 'end_sequence' in line else \
                outline.line_key(files.get(m.group(4), ''), m.group(2), m.group(3))
            rows.append((int(m.group(1), 16), key))
    rows.sort(key=lambda r: r[0])
    return rows


def position(rows, addrs, addr):
    """The key of the source position of the instruction at addr ('' where the table has none):
    the last row at or before it (addrs: the rows' addresses)."""
    i = bisect.bisect_right(addrs, addr) - 1
    return (rows[i][1] or '') if i >= 0 else ''


def ran_sites(disassembly, ranges, rows):
    """{function: places} for the functions with frames of their own in a disassembly
    (llvm-objdump -d lines), those that read the return address ("mflr") and do not enter
    through the shared code: "BODY@POSITION" for each of their calls and branches to a body that
    ran, the position taken from the line table's rows."""
    starts = [r[0] for r in ranges]
    addrs = [r[0] for r in rows]

    def ran(addr):
        i = bisect.bisect_right(starts, addr) - 1
        return i >= 0 and addr < ranges[i][1]

    out = {}
    name, shared, saves, sites = None, False, False, []

    def finish():
        if name and saves and not shared and not name.startswith(PREFIX):
            out[name] = set('%s@%s' % (body, position(rows, addrs, addr)) for addr, body in sites
                            if ran(addr))

    for line in disassembly:
        m = FUNCTION.match(line)
        if m:
            finish()
            name, shared, saves, sites = m.group(2), False, False, []
            continue
        if name is None:
            continue
        if FRAME_ENTER.search(line):
            shared = True
        if MFLR.search(line):
            saves = True
        m = SITE.match(line)
        if m:
            sites.append((int(m.group(1), 16), m.group(2)))
    finish()
    return out


def folded(symbols):
    """{symbol: the function symbols at its address} for the addresses that several functions
    share (llvm-nm -n --defined-only lines)."""
    at = collections.defaultdict(list)
    for line in symbols:
        m = NM_FUNCTION.match(line)
        if m:
            at[m.group(1)].append(m.group(2))
    return {name: names for names in at.values() if len(names) > 1 for name in names}


def read_list(path):
    veto = collections.defaultdict(set)
    with open(path) as f:
        for line in f:
            p = line.split()
            if p and not line.startswith('#'):
                veto[p[0]].update(p[1:])
    return veto


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--keep', help='the current list, whose entries stay')
    ap.add_argument('profiles', nargs='+')
    args = ap.parse_args()
    veto = read_list(args.keep) if args.keep else collections.defaultdict(set)
    by_image = collections.defaultdict(list)
    for prof in args.profiles:
        image, _, counts = prof.split(':')
        by_image[image].append(counts)
    for image, counts in by_image.items():
        dump = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn', image],
                              capture_output=True, text=True, check=True).stdout
        table = subprocess.run(['llvm-dwarfdump', '--debug-line', image],
                               capture_output=True, text=True, check=True).stdout
        symbols = subprocess.run(['llvm-nm', '-n', '--defined-only', image],
                                 capture_output=True, text=True, check=True).stdout
        rows = line_rows(table.splitlines())
        same = folded(symbols.splitlines())
        for name, bodies in ran_sites(dump.splitlines(), covered_ranges(counts), rows).items():
            if name in same:
                anywhere = {b.partition('@')[0] + '@' + outline.ANY_POSITION for b in bodies}
                for alias in same[name]:
                    veto[alias] |= anywhere
            else:
                veto[name] |= bodies
    sys.stdout.write(HEADER)
    for name in sorted(veto):
        sys.stdout.write(' '.join([name] + sorted(veto[name])) + '\n')


if __name__ == '__main__':
    sys.exit(main())
