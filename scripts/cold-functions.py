#!/usr/bin/env python3
# Writes the compiler response file of each kernel source from scripts/cold-functions.txt:
# for each of the source's functions that no benchmark boot runs, the attributes that build it
# for the least size whatever the source's level (minsize) and keep it out of its callers
# (noinline: made smaller, it would otherwise be inlined where it was not, and change the
# functions the figures run) (scripts/image.mk). A file is rewritten only when its text changes, so that a new
# list rebuilds only the sources whose functions moved.
#
#   cold-functions.py LIST DIR SOURCE...
import collections
import os
import sys


def main():
    listing, outdir, sources = sys.argv[1], sys.argv[2], sys.argv[3:]
    cold = collections.defaultdict(list)
    for line in open(listing):
        if line.startswith('#') or not line.strip():
            continue
        src, sym = line.split()
        cold[src].append(sym)
    for src in sources:
        text = ''.join('-mllvm -force-attribute=%s:minsize -mllvm -force-attribute=%s:noinline\n'
                       % (sym, sym) for sym in sorted(cold[src]))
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
