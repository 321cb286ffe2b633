#!/usr/bin/env python3
# Lists the kernel sources whose functions a profile of the benchmarks runs often enough to be
# built for speed (scripts/speed-sources.txt; scripts/speed-profile.sh gathers the profiles).
#
#   speed-sources.py --objs DIR --threshold N IMAGE:MAP:COUNTS...
#
# COUNTS is the profile of a boot of IMAGE: one "PC COUNT" line per translation block, COUNT
# the times the emulator looked it up (-d exec). With block chaining on, a block is looked up
# when it is the target of an indirect branch, so the count of a function is about the number
# of returns into it; a leaf function, reached by direct calls and returning into its callers,
# is not seen at all, so the leaves that a counted function calls directly count as its own.
# MAP is IMAGE's link map (ld.lld -Map): each function is charged to the input section that
# holds it; the archive names its members without their folders, so the section's name picks
# the object among those of one base name (DIR is the image's object tree). A source is listed
# when one of its functions reaches N.
#
# With --cold FILE, it also writes the functions of the images that no profile runs at all, one
# "SOURCE SYMBOL" line each (scripts/cold-functions.txt: built for the least size and never
# inlined). A block is looked up at least once when it first runs, so a function that runs has
# a count. A function that the compiler inlined anywhere (the images' debug information names
# it) is left out: built for size, its body would change in the functions that inline it. So is
# one of SMALL bytes or less (20 instructions): the compiler inlines such a one where its code
# can merge into its caller's and leave no trace in that information, and it saves little.
import argparse
import bisect
import collections
import os
import re
import subprocess
import sys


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


def call_graph(image):
    """Function address -> (is a leaf, the functions it branches to directly)."""
    graph = {}
    cur = None
    dis = subprocess.Popen(['llvm-objdump', '-d', '--no-show-raw-insn', image], stdout=subprocess.PIPE,
                           text=True)
    for line in dis.stdout:
        m = re.match(r'^([0-9a-f]{8}) <.*>:$', line)
        if m:
            cur = int(m.group(1), 16)
            graph[cur] = [True, set()]
            continue
        fields = line.split('\t')
        if cur is None or len(fields) < 2:
            continue
        m = re.match(r'(bl|b|bctrl)\b\s*(0x[0-9a-f]+)?', fields[1].strip())
        if not m:
            continue
        if m.group(1) in ('bl', 'bctrl'):
            graph[cur][0] = False
        if m.group(2):
            graph[cur][1].add(int(m.group(2), 16))
    dis.wait()
    return graph


SMALL = 80


def inlined_functions(image):
    """The symbols of the functions that the compiler inlined somewhere in IMAGE."""
    names = set()
    dump = subprocess.Popen(['llvm-dwarfdump', '--debug-info', image], stdout=subprocess.PIPE,
                            text=True, errors='replace')
    inlined = False
    for line in dump.stdout:
        if 'DW_TAG_inlined_subroutine' in line:
            inlined = True
            continue
        if inlined:
            m = re.search(r'DW_AT_abstract_origin\s+\(0x[0-9a-f]+ "(.*)"\)$', line)
            if m:
                names.add(m.group(1))
            inlined = False
    dump.wait()
    return names


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--objs', required=True)
    ap.add_argument('--threshold', type=int, required=True)
    ap.add_argument('--cold')
    ap.add_argument('profiles', nargs='+')
    args = ap.parse_args()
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
            calls[image] = call_graph(image)
        secs, graph = maps[mapfile], calls[image]
        starts = [s[0] for s in secs]
        for _, size, srcs, sec in secs:
            for src in srcs:
                func_runs[(src, sec)] += 0
                func_size[(src, sec)] = max(func_size[(src, sec)], size)
        funcs = sorted(graph)
        per_func = collections.Counter()
        for line in open(counts):
            pc, n = line.split()
            i = bisect.bisect_right(funcs, int(pc, 16)) - 1
            if i >= 0:
                per_func[funcs[i]] += int(n)
        # The leaves called directly from a counted function run as often as it does.
        work = [f for f, n in per_func.items() if n >= args.threshold]
        while work:
            f = work.pop()
            for t in graph[f][1]:
                if t in graph and graph[t][0] and per_func[t] < per_func[f]:
                    per_func[t] = per_func[f]
                    work.append(t)
        for f, n in per_func.items():
            i = bisect.bisect_right(starts, f) - 1
            if i >= 0 and f < secs[i][0] + secs[i][1]:
                for src in secs[i][2]:
                    runs[src] = max(runs[src], n)
                    func_runs[(src, secs[i][3])] = max(func_runs[(src, secs[i][3])], n)
    # Only the kernel's C++ sources take the choice: assembly has no optimisation level, and
    # the in-image suites are built at -O2 whatever the list says.
    for src in sorted(s for s, n in runs.items() if n >= args.threshold):
        if src.endswith('.cpp') and not src.startswith('tests/'):
            print(src)
    if args.cold:
        inlined = set()
        for image in calls:
            inlined |= inlined_functions(image)
        with open(args.cold, 'w') as out:
            for (src, sec), n in sorted(func_runs.items()):
                sym = sec[len('.text.'):]
                if (n == 0 and src.endswith('.cpp') and not src.startswith('tests/')
                        and sec.startswith('.text.') and sym not in inlined
                        and func_size[(src, sec)] > SMALL):
                    out.write('%s %s\n' % (src, sym))


if __name__ == '__main__':
    sys.exit(main())
