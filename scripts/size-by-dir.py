#!/usr/bin/env python3
"""The image's loaded bytes per top-level source folder, from its link map.

    size-by-dir.py [--markdown] [--image IMAGE] MAP [OBJDIR]

MAP is the link map of build/image/varnu (ld.lld -Map; `make size-table` links the image again
with one, as scripts/image.mk links it); OBJDIR is the image's object tree (build/image/obj).
The loaded sections are the ones the image's size budget counts: every output section but
.bss, the vDSO data page (.vdso32.data), the boot stacks (.boot_stacks) and the sections that
are not loaded (debug information, symbol tables). Each input section of those is charged to
the folder of the source that holds it (arch, kernel, mm, fs, net, drivers, ...), or to the
dependency whose archive it comes from (zlib, zstd, lzma, gmp, libfdt); what the linker adds
itself (alignment between input sections, the symbols' padding) is a line of its own, so
that the table's total is the loaded total. The kernel's archive names its members without
their folders: where one base name is in two folders, the section's name (and, failing that,
its size) picks the object, as the objects' own section tables say.
"""
import argparse
import collections
import os
import re
import subprocess
import sys

NOT_LOADED = {'.bss', '.vdso32.data', '.boot_stacks'}
LINE = re.compile(r'^\s*([0-9a-f]+)\s+([0-9a-f]+)\s+([0-9a-f]+)\s+(\d+) (\s*)(\S.*)$')
ARCHIVE = {
    'libz.a': 'zlib', 'libzstd.a': 'zstd', 'liblzma.a': 'lzma', 'liblzmasdk.a': 'lzma',
    'libgmp.a': 'gmp', 'libfdt.a': 'libfdt',
}
ORDER = ['arch', 'kernel', 'mm', 'fs', 'net', 'drivers', 'block', 'crypto', 'lib', 'security', 'ipc',
         'init', 'zlib', 'zstd', 'lzma', 'gmp', 'libfdt']


def loaded(name):
    return (name not in NOT_LOADED and not name.startswith('.debug')
            and name not in ('.symtab', '.strtab', '.shstrtab', '.comment'))


def input_sections(path):
    """(output section, object, input section, size) for each input section of the loaded
    output sections; (output section, None, None, size) for the linker's own bytes, which
    are the output section's size less its input sections'."""
    out, out_size, inputs = None, 0, 0
    for line in open(path):
        m = LINE.match(line.rstrip('\n'))
        if not m:
            continue
        size, indent, what = int(m.group(3), 16), len(m.group(5)), m.group(6)
        if indent == 0:
            if out is not None and loaded(out) and out_size > inputs:
                yield out, None, None, out_size - inputs
            out, out_size, inputs = None, 0, 0
            if what.startswith(('.', '__')) and ' ' not in what:
                out, out_size = what, size
        elif indent == 8 and out is not None and ':(' in what:
            obj, sec = what.split(':(', 1)
            inputs += size
            if loaded(out) and size:
                yield out, obj, sec[:-1], size
    if out is not None and loaded(out) and out_size > inputs:
        yield out, None, None, out_size - inputs


def member_index(objdir, ambiguous):
    """(base name, section) -> [(folder, size)] for the objects of the base names given."""
    index = collections.defaultdict(list)
    objs = [o for paths in ambiguous.values() for o in paths]
    for i in range(0, len(objs), 100):
        text = subprocess.run(['llvm-readelf', '-S', '-W'] + objs[i:i + 100], capture_output=True,
                              text=True).stdout
        obj = None
        for line in text.splitlines():
            if line.startswith('File: '):
                obj = line[6:].strip()
                continue
            m = re.match(r'\s*\[\s*\d+\]\s+(\S+)\s+\S+\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)', line)
            if obj and m:
                index[(os.path.basename(obj), m.group(1))].append((top_folder(obj, objdir), int(m.group(2), 16)))
    return index


def top_folder(obj, objdir):
    rel = os.path.relpath(obj, objdir)
    return rel.split(os.sep, 1)[0] if os.sep in rel else '(top)'


def main():
    ap = argparse.ArgumentParser(description=__doc__.split('\n\n')[0])
    ap.add_argument('--markdown', action='store_true', help='a README table instead of plain columns')
    ap.add_argument('map')
    ap.add_argument('objdir', nargs='?', default='build/image/obj')
    ap.add_argument('--image', help='the image the map is of: its loaded total (llvm-size -A) must be '
                    'the table\'s, or the map was read wrong')
    args = ap.parse_args()

    secs = list(input_sections(args.map))
    if not secs:
        sys.exit('size-by-dir: no loaded sections in %s' % args.map)
    # The kernel archive's base names and the objects that have each.
    by_base = collections.defaultdict(list)
    members = os.path.join(os.path.dirname(os.path.normpath(args.objdir)), 'portable-objs.txt')
    if os.path.exists(members):
        objs = open(members).read().split()
    else:
        objs = [os.path.join(root, f) for root, _, files in os.walk(args.objdir) for f in files if f.endswith('.o')]
    for o in objs:
        by_base[os.path.basename(o)].append(o)
    ambiguous = {b: p for b, p in by_base.items()
                 if len({top_folder(o, args.objdir) for o in p}) > 1}
    index = member_index(args.objdir, ambiguous)

    sums = collections.Counter()
    unknown = collections.Counter()
    for out, obj, sec, size in secs:
        if obj is None:
            sums['(the linker: alignment)'] += size
            continue
        a = re.match(r'(?:.*/)?([^/(]+\.a)\((.*)\)$', obj)
        if a and a.group(1) in ARCHIVE:
            sums[ARCHIVE[a.group(1)]] += size
            continue
        if a:
            base = a.group(2)
            paths = by_base.get(base, [])
            folders = {top_folder(o, args.objdir) for o in paths}
            if len(folders) == 1:
                sums[folders.pop()] += size
                continue
            cands = index.get((base, sec), [])
            names = {f for f, _ in cands}
            if len(names) > 1:
                names = {f for f, s in cands if s == size}
            if len(names) == 1:
                sums[names.pop()] += size
            else:
                unknown[obj] += size
                sums['(not placed)'] += size
            continue
        m = re.search(r'/obj/(.*)$', obj)
        if m:
            sums[top_folder(os.path.join(args.objdir, m.group(1)), args.objdir)] += size
        elif obj == '<internal>':
            # The strings of all objects merged (one copy of each), the small-data table.
            sums['(merged strings and constants)'] += size
        else:
            sums['(' + os.path.basename(obj) + ')'] += size
    total = sum(sums.values())
    if args.image:
        text = subprocess.run(['llvm-size', '-A', args.image], capture_output=True, text=True, check=True).stdout
        want = sum(int(p[1]) for p in (l.split() for l in text.splitlines())
                   if len(p) == 3 and p[0].startswith(('.', '_')) and loaded(p[0]))
        if want != total:
            sys.exit('size-by-dir: the map sums to %d loaded bytes, llvm-size to %d' % (total, want))
    rows = [k for k in ORDER if k in sums] + sorted(k for k in sums if k not in ORDER)
    if args.markdown:
        print('| folder | loaded bytes | share |')
        print('|---|---:|---:|')
        for k in rows:
            print('| %s | %s | %.1f%% |' % (k, format(sums[k], ','), 100.0 * sums[k] / total))
        print('| total | %s | 100.0%% |' % format(total, ','))
    else:
        for k in rows:
            print('%-26s %10d %6.1f%%' % (k, sums[k], 100.0 * sums[k] / total))
        print('%-26s %10d' % ('total', total))
    if unknown:
        # Sections of one name and size in objects of one base name in two folders (the same
        # inline function's copy, kept once): either folder could be charged.
        print('size-by-dir: not placed: %s' % ', '.join('%s %d' % (re.sub(r'.*\((.*)\)$', r'\1', o), n)
                                                     for o, n in unknown.most_common()), file=sys.stderr)


if __name__ == '__main__':
    main()
