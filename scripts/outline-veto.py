#!/usr/bin/env python3
"""Lists the outlined bodies that the functions with frames of their own may not call, from
profiles of the bench boots (scripts/outline-veto.txt; scripts/speed-profile.sh runs this).

scripts/outline.py shares the repeated sequences of the functions with frames of their own as
well as those of the functions that enter and return through the shared code. Those are the
functions that the figures run: a place that a boot runs would cost its call and return each
time, so a place must lie where no boot of the figures goes. This finds, in each profiled image,
every call or branch to an outlined body from a function with a frame of its own whose
instruction a profile ran, and lists the body for that function: the next build takes no place
of that function for it. The other places a build then takes may run in turn (the choice
counts every place of the file), so the list only grows: the profile is run again after a
build until it adds nothing.

  outline-veto.py [--keep LIST] IMAGE:MAP:COUNTS...

COUNTS is a profile of a boot of IMAGE (scripts/tb-count.c: "PC COUNT INSNS" per block; MAP,
the form scripts/speed-sources.py takes, is not read). Writes the list to standard output: one
line per function, "SYMBOL BODY...", each body by its name without the common prefix.
"""
import argparse
import bisect
import collections
import re
import subprocess
import sys

PREFIX = '__varnu_outlined_'
FRAME_ENTER = '__varnu_frame_enter'
FUNCTION = re.compile(r'^([0-9a-f]+) <(.*)>:$')
SITE = re.compile(r'^\s*([0-9a-f]+):\s+bl?\s+(?:0x)?[0-9a-f]+\s+<' + PREFIX + r'(\w+)>')

HEADER = """\
# The outlined bodies that each function with a frame of its own may not call (scripts/outline.py
# --veto): one line per function, its symbol and the bodies by their names without the common
# prefix. A boot of `make bench` ran the function's call to each of them in a build before, so
# that the place lay on a path the figures take. Written by scripts/speed-profile.sh
# (scripts/outline-veto.py), which only adds to it: after a new list, build and profile again
# until it adds nothing.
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


def ran_sites(disassembly, ranges):
    """{function: bodies} of the calls and branches to outlined bodies that ran, in the functions
    of a disassembly (llvm-objdump -d lines) that do not enter through the shared code."""
    starts = [r[0] for r in ranges]

    def ran(addr):
        i = bisect.bisect_right(starts, addr) - 1
        return i >= 0 and addr < ranges[i][1]

    out = collections.defaultdict(set)
    name, shared, sites = None, False, []

    def finish():
        if name and not shared:
            for addr, body in sites:
                if ran(addr):
                    out[name].add(body)

    for line in disassembly:
        m = FUNCTION.match(line)
        if m:
            finish()
            name, shared, sites = m.group(2), False, []
            continue
        if name is None:
            continue
        if FRAME_ENTER in line:
            shared = True
        m = SITE.match(line)
        if m:
            sites.append((int(m.group(1), 16), m.group(2)))
    finish()
    return out


def read_list(path):
    veto = collections.defaultdict(set)
    with open(path) as f:
        for line in f:
            p = line.split()
            if len(p) >= 2 and not line.startswith('#'):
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
        for name, bodies in ran_sites(dump.splitlines(), covered_ranges(counts)).items():
            veto[name] |= bodies
    sys.stdout.write(HEADER)
    for name in sorted(veto):
        if veto[name]:
            sys.stdout.write('%s %s\n' % (name, ' '.join(sorted(veto[name]))))


if __name__ == '__main__':
    sys.exit(main())
