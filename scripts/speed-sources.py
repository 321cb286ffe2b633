#!/usr/bin/env python3
# Lists the kernel sources whose functions a profile of the benchmarks runs often enough to be
# built for speed (scripts/speed-sources.txt; scripts/speed-profile.sh gathers the profiles).
#
#   speed-sources.py --objs DIR --threshold N [--cold FILE] [--warm FILE] IMAGE:MAP:COUNTS...
#
# COUNTS is the profile of a boot of IMAGE: one "PC COUNT INSNS" line per translation block,
# COUNT the times the block ran (scripts/tb-count.c counts them all, chained or not) and INSNS
# its instructions. A function's count is that of its block that ran most: the times it was
# entered, or its loop's turns.
# MAP is IMAGE's link map (ld.lld -Map): each function is charged to the input section that
# holds it; the archive names its members without their folders, so the section's name picks
# the object among those of one base name (DIR is the image's object tree). A source is listed
# when one of its functions reaches N.
#
# With --cold FILE, it also writes the functions of the images that no profile runs at all, one
# "SOURCE SYMBOL" line each (scripts/cold-functions.txt: built for the least size and never
# inlined). A function that the compiler inlined into one not on the list (the images' debug
# information names them) is left out: built for size, its body would change in the functions
# that inline it. So is one of SMALL bytes or less (20 instructions): the compiler inlines such
# a one where its code can merge into its caller's and leave no trace in that information, and
# it saves little.
#
# With --keep SPEED COLD WARM (the current lists), whatever those name stays listed while its
# source is there: the figures were measured with it so, and a fresh profile's counts differ a
# little from boot to boot; a new profile only adds. Taking a source or a function off a list
# is a change of its own, measured as such.
#
# With --warm FILE, it writes the functions of the listed sources that every profile runs
# fewer than --warm-below times, by the same rules (scripts/warm-functions.txt: built for the
# least size, or for size where scripts/timed-functions.txt names them, and never inlined).
#
# With --inlinable FILE, it writes the functions of the listed sources that no profile runs and
# that neither other list takes, none of whose inlined copies is in a function that runs
# (scripts/inlinable-functions.txt: built for the least size, but left to the compiler to
# inline). Those are the small ones and the ones inlined into other never-run functions: their
# own code never runs, and whatever copy the compiler inlines lies in code that never runs
# either, or is too small to differ.
#
# With --rare FILE, it writes the functions of the listed sources that every profile runs fewer
# than --warm-below times and that none of the three lists takes (scripts/rare-functions.txt): the
# never-run ones the compiler inlines into functions that run, and the rarely run ones it inlines
# into functions not on the warm list. They keep their source's level, so that their inlined
# copies stay as they are, but their own code enters and returns through the shared code
# (scripts/multiple-words.py --rare).
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys

import outline


def section_index(objdir):
    """(object base name, section name) -> sources that define it."""
    index = collections.defaultdict(list)
    objs = []
    for root, _, files in os.walk(objdir):
        objs += [os.path.join(root, f) for f in files if f.endswith(('.cpp.o', '.S.o'))]
    for i in range(0, len(objs), 100):
        out = subprocess.run(['llvm-readelf', '-S', '-W'] + objs[i:i + 100], capture_output=True,
                             text=True).stdout
        obj = None
        for line in out.splitlines():
            if line.startswith('File: '):
                obj = line[6:].strip()
            elif obj and ('] .text' in line or '] sched_text' in line):
                sec = line.split('] ', 1)[1].split()[0]
                src = os.path.relpath(obj, objdir)[:-2]
                index[(os.path.basename(obj), sec)].append(src)
    return index


def load_map(path, index):
    """The text input sections of a link map: (address, size, sources) sorted by address."""
    secs = []
    for line in open(path):
        p = line.split()
        if len(p) != 5 or ':(' not in p[4]:
            continue
        where, sec = p[4].split(':(', 1)
        sec = sec[:-1]
        if not sec.startswith(('.text', '.head.text', 'sched_text')):
            continue
        addr, size = int(p[0], 16), int(p[2], 16)
        if size == 0:
            continue
        m = re.search(r'/obj/(.*\.(?:cpp|S))\.o$', where)
        a = re.match(r'.*\.a\((.*)\)$', where)
        if m:
            srcs = [m.group(1)]
        elif a:
            srcs = index.get((a.group(1), sec), [])
        else:
            srcs = []
        secs.append((addr, size, srcs, sec))
    secs.sort(key=lambda s: s[0])
    return secs


def function_names(image):
    """{start address: the names of the function there} for IMAGE's functions (the linker folds
    identical functions into one, which then has several names)."""
    out = subprocess.run(['llvm-nm', '-n', '--defined-only', image], capture_output=True,
                         text=True, check=True).stdout
    names = collections.defaultdict(list)
    for p in (line.split() for line in out.splitlines()):
        if len(p) == 3 and p[1] in 'tTwW':
            names[int(p[0], 16)].append(p[2])
    return names


def function_starts(image):
    """The start addresses of IMAGE's functions, in order."""
    return sorted(function_names(image))


SMALL = 80
# The sections of the bodies that scripts/outline.py makes.
OUTLINED = '.text.' + outline.PREFIX
# A speed source's function that each profile runs fewer times than this is built for size (16:
# the ROUTE socket's link change and the UBI figures time 16 rounds, and a cut at 30 made the
# link change 1% slower).
WARM_BELOW = 16


def timed_functions(windows):
    """The names of the functions that the figures' timed windows ran: WINDOWS are IMAGE:COUNTS
    pairs, the counts the block counter wrote with marks= (scripts/bench-marks.py). Every name of
    a function's address counts: a function folded with a timed one is timed too."""
    timed = set()
    for pair in windows:
        image, counts = pair.split(':')
        names = function_names(image)
        starts = sorted(names)
        for line in open(counts):
            pc, n = line.split()[:2]
            i = bisect.bisect_right(starts, int(pc, 16)) - 1
            if i >= 0 and int(n):
                timed.update(names[starts[i]])
    return timed


def inlined_functions(image):
    """Symbol -> the symbols of the functions that the compiler inlined it into in IMAGE (the
    outermost function of each inlined copy)."""
    into = collections.defaultdict(set)
    dump = subprocess.Popen(['llvm-dwarfdump', '--debug-info', image], stdout=subprocess.PIPE,
                            text=True, errors='replace')
    stack = []  # [indent, tag, name] of the entries that enclose the current one
    for line in dump.stdout:
        m = re.match(r'^0x[0-9a-f]+:( +)(DW_TAG_\w+|NULL)', line)
        if m:
            indent = len(m.group(1))
            while stack and stack[-1][0] >= indent:
                stack.pop()
            stack.append([indent, m.group(2), None])
            continue
        if not stack:
            continue
        m = re.search(r'DW_AT_(linkage_name|abstract_origin|specification|name)\s+\((?:0x[0-9a-f]+ )?"(.*)"\)$',
                      line)
        if not m:
            continue
        entry = stack[-1]
        if entry[1] == 'DW_TAG_inlined_subroutine' and m.group(1) == 'abstract_origin':
            outer = next((e[2] for e in stack if e[1] == 'DW_TAG_subprogram'), None)
            into[m.group(2)].add(outer)
        elif entry[1] == 'DW_TAG_subprogram' and (entry[2] is None or m.group(1) == 'linkage_name'):
            entry[2] = m.group(2)
    dump.wait()
    return into


def drop_inlined_elsewhere(funcs, listed, into):
    """Takes out of FUNCS ((source, symbol) -> symbol) each function that the compiler inlined
    into one not in LISTED (a set of symbols, which loses the ones taken out), until none is."""
    while True:
        drop = [k for k, sym in funcs.items()
                if any(outer not in listed for outer in into.get(sym, ()))]
        if not drop:
            return
        for k in drop:
            del funcs[k]
        listed -= set(sym for _, sym in drop)


def read_pairs(listing):
    return [line.split() for line in open(listing) if line.strip() and not line.startswith('#')]


def write_pairs(path, pairs):
    """A function list: one "SOURCE SYMBOL" line each, sorted."""
    with open(path, 'w') as out:
        for src, sym in sorted(pairs):
            out.write('%s %s\n' % (src, sym))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--objs', required=True)
    ap.add_argument('--threshold', type=int, required=True)
    ap.add_argument('--cold')
    ap.add_argument('--warm')
    ap.add_argument('--inlinable')
    ap.add_argument('--rare')
    ap.add_argument('--warm-below', type=int, default=WARM_BELOW)
    ap.add_argument('--windows', action='append', default=[], metavar='IMAGE:COUNTS',
                    help="a boot's counts of the figures' timed windows")
    ap.add_argument('--untimed', help='writes the functions that no window runs (needs --windows)')
    ap.add_argument('--keep-untimed', metavar='UNTIMED',
                    help='the current list of those, whose entries stay until a window runs them')
    ap.add_argument('--keep', nargs=3, metavar=('SPEED', 'COLD', 'WARM'),
                    help='the current lists, whose entries stay listed while they exist')
    ap.add_argument('profiles', nargs='+')
    args = ap.parse_args()
    if args.untimed and not args.windows:
        ap.error('--untimed needs the windows of the boots (--windows)')
    index = section_index(args.objs)
    maps, calls = {}, {}
    runs = collections.Counter()
    # (source, text section) -> its highest count; every linked function has an entry.
    func_runs = collections.Counter()
    func_size = collections.Counter()
    for prof in args.profiles:
        image, mapfile, counts = prof.split(':')
        if mapfile not in maps:
            maps[mapfile] = load_map(mapfile, index)
        if image not in calls:
            calls[image] = function_starts(image)
        secs, funcs = maps[mapfile], calls[image]
        starts = [s[0] for s in secs]
        for _, size, srcs, sec in secs:
            for src in srcs:
                func_runs[(src, sec)] += 0
                func_size[(src, sec)] = max(func_size[(src, sec)], size)
        per_func = collections.Counter()
        for line in open(counts):
            pc, n = line.split()[:2]
            i = bisect.bisect_right(funcs, int(pc, 16)) - 1
            if i >= 0:
                per_func[funcs[i]] = max(per_func[funcs[i]], int(n))
        for f, n in per_func.items():
            i = bisect.bisect_right(starts, f) - 1
            # The bodies of scripts/outline.py run for every function that calls them, in its
            # file or, for a shared body, in any object: their counts are not their source's.
            if i >= 0 and f < secs[i][0] + secs[i][1] and not secs[i][3].startswith(OUTLINED):
                for src in secs[i][2]:
                    runs[src] = max(runs[src], n)
                    func_runs[(src, secs[i][3])] = max(func_runs[(src, secs[i][3])], n)
    # Only the kernel's C++ sources take the choice: assembly has no optimisation level, and
    # the in-image suites are built at -O2 whatever the list says.
    kept_speed, kept_cold, kept_warm = set(), set(), set()
    if args.keep:
        kept_speed = set(line.strip() for line in open(args.keep[0])
                         if line.strip() and not line.startswith('#'))
        kept_cold, kept_warm = (set(tuple(k) for k in read_pairs(f)) for f in args.keep[1:])
    speed = set(src for src in kept_speed if os.path.exists(src))
    for src in sorted(s for s, n in runs.items() if n >= args.threshold):
        if src.endswith('.cpp') and not src.startswith('tests/'):
            speed.add(src)
    for src in sorted(speed):
        print(src)
    # The entries of the sources that are still there (a symbol that the source no longer
    # defines names nothing, and the compiler passes it by).
    kept_cold = set(k for k in kept_cold if os.path.exists(k[0]))
    kept_warm = set(k for k in kept_warm if os.path.exists(k[0]))
    into = collections.defaultdict(set)
    if args.cold or args.warm or args.untimed or args.inlinable or args.rare:
        for image in calls:
            for sym, outers in inlined_functions(image).items():
                into[sym] |= outers
    if args.cold:
        unrun = set(sec[len('.text.'):] for (src, sec), n in func_runs.items() if n == 0)
        cold = {}
        for (src, sec), n in func_runs.items():
            sym = sec[len('.text.'):]
            # The bodies of scripts/outline.py are the build's, not a source's functions.
            if (n == 0 and src.endswith('.cpp') and not src.startswith('tests/')
                    and sec.startswith('.text.') and not sec.startswith(OUTLINED)
                    and func_size[(src, sec)] > SMALL):
                cold[(src, sym)] = sym
        # A function inlined into others is kept when all of those are on the list themselves:
        # built out of line, it then changes only functions that never run.
        names = set(cold.values())
        while True:
            drop = [k for k, sym in cold.items()
                    if any(outer not in names or outer not in unrun for outer in into.get(sym, ()))]
            if not drop:
                break
            for k in drop:
                del cold[k]
            names = set(cold.values())
        cold = set(cold) | kept_cold
        write_pairs(args.cold, cold)
    if args.warm:
        # The functions of the speed sources that the boots run only a few times (set-up,
        # once per device or mount): built for size, they cost no figure's timed passes more
        # than a few instructions. The same rule as above keeps the functions that inline
        # them as they were: each is left out unless every function it is inlined into is on
        # one of the two lists.
        listed = set(sec[len('.text.'):] for (src, sec), n in func_runs.items()
                     if n < args.warm_below)
        warm = {}
        for (src, sec), n in func_runs.items():
            if (0 < n < args.warm_below and src in speed and sec.startswith('.text.')
                    and func_size[(src, sec)] > SMALL):
                warm[(src, sec[len('.text.'):])] = sec[len('.text.'):]
        drop_inlined_elsewhere(warm, listed, into)
        warm = (set(warm) | kept_warm) - (cold if args.cold else kept_cold)
        write_pairs(args.warm, warm)
    if args.untimed:
        # The functions of the speed sources that the boots run more often, but never inside
        # a figure's timed window (the set-up of the figures, a device's or a mount's work
        # outside them): built for size, they cost no figure anything. The same rule as above
        # keeps the functions that inline them as they were. A listed function stays listed
        # until a window runs it: background work, such as a deferred release, lands in other
        # windows from image to image.
        timed = timed_functions(args.windows)
        kept_untimed = set()
        if args.keep_untimed:
            kept_untimed = set((src, sym) for src, sym in read_pairs(args.keep_untimed)
                               if os.path.exists(src) and sym not in timed)
        untimed = {}
        for (src, sec), n in func_runs.items():
            sym = sec[len('.text.'):]
            if (n >= args.warm_below and sym not in timed and src in speed
                    and sec.startswith('.text.') and not sec.startswith(OUTLINED)
                    and func_size[(src, sec)] > SMALL):
                untimed[(src, sym)] = sym
        listed = (set(sec[len('.text.'):] for (src, sec), n in func_runs.items()
                      if n < args.warm_below)
                  | set(untimed.values()) | set(sym for _, sym in kept_untimed))
        drop_inlined_elsewhere(untimed, listed, into)
        untimed = ((set(untimed) | kept_untimed) - (cold if args.cold else kept_cold)
                   - (warm if args.warm else kept_warm))
        write_pairs(args.untimed, untimed)
    if args.inlinable or args.rare:
        listed = (cold if args.cold else kept_cold) | (warm if args.warm else kept_warm)
        ran = set(sec[len('.text.'):] for (src, sec), n in func_runs.items() if n > 0)
        inlinable, rare = set(), set()
        for (src, sec), n in func_runs.items():
            sym = sec[len('.text.'):]
            if (n < args.warm_below and src in speed and sec.startswith('.text.')
                    and not sec.startswith(OUTLINED) and (src, sym) not in listed):
                (inlinable if n == 0 and not into.get(sym, set()) & ran else rare).add((src, sym))
        for path, funcs in ((args.inlinable, inlinable), (args.rare, rare)):
            if path:
                write_pairs(path, funcs)


if __name__ == '__main__':
    sys.exit(main())
