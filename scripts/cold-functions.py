#!/usr/bin/env python3
# Writes the compiler response file of each kernel source from scripts/cold-functions.txt:
# for each of the source's functions that no benchmark boot runs, the attributes that build it
# for the least size whatever the source's level (minsize) and keep it out of its callers
# (noinline: made smaller, it would otherwise be inlined where it was not, and change the
# functions the figures run) (scripts/image.mk). A file is rewritten only when its text changes, so that a new
# list rebuilds only the sources whose functions moved.
#
# The functions of scripts/warm-functions.txt and scripts/untimed-functions.txt (--warm, once
# for each), those of the -O2 sources that the boots run only a few times or that no figure's
# timed window runs, are built for the least size too, and out of line for the same reason;
# those of them that a figure's timed passes do run (--timed, scripts/timed-functions.txt) only
# for size (optsize, the -Os of one function), so that they keep their own entries and returns.
#
# The functions of scripts/inlinable-functions.txt (--inlinable), never-run ones of the -O2
# sources whose inlined copies lie only in never-run code, are built for the least size too, but
# stay inlinable: their copies keep the code the compiler makes of them.
#
#   cold-functions.py [--warm WARMLIST]... [--timed TIMEDLIST] [--inlinable LIST] LIST DIR SOURCE...
import collections
import os
import sys


def read_list(listing):
    funcs = collections.defaultdict(list)
    for line in open(listing):
        if line.startswith('#') or not line.strip():
            continue
        src, sym = line.split()
        funcs[src].append(sym)
    return funcs


def main():
    args = sys.argv[1:]
    warm = collections.defaultdict(list)
    timed = collections.defaultdict(list)
    while args[0] == '--warm':
        for src, syms in read_list(args[1]).items():
            warm[src] += syms
        args = args[2:]
    if args[0] == '--timed':
        timed = read_list(args[1])
        args = args[2:]
    inlinable = collections.defaultdict(list)
    if args[0] == '--inlinable':
        inlinable = read_list(args[1])
        args = args[2:]
    listing, outdir, sources = args[0], args[1], args[2:]
    cold = read_list(listing)
    for src in sources:
        text = ''.join('-mllvm -force-attribute=%s:minsize -mllvm -force-attribute=%s:noinline\n'
                       % (sym, sym) for sym in sorted(cold[src]))
        text += ''.join('-mllvm -force-attribute=%s:%s -mllvm -force-attribute=%s:noinline\n'
                        % (sym, 'optsize' if sym in timed[src] else 'minsize', sym)
                        for sym in sorted(warm[src]))
        text += ''.join('-mllvm -force-attribute=%s:minsize\n' % sym
                        for sym in sorted(inlinable[src]))
        path = os.path.join(outdir, src + '.rsp')
        try:
            with open(path) as f:
                if f.read() == text:
                    continue
        except FileNotFoundError:
            os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path + '.new', 'w') as f:
            f.write(text)
        os.replace(path + '.new', path)


if __name__ == '__main__':
    sys.exit(main())
