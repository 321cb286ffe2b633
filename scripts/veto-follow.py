#!/usr/bin/env python3
"""Moves the places of scripts/outline-veto.txt along with an edit of their sources.

A place is named by its source position (outline.line_key: the file's base name, line and
column, hashed), so an edit that adds or removes lines above a vetoed place leaves its entry
naming a position nothing has any more, and the outliner then shares that hot code. For each
source changed since REV (the work tree against REV, or REV against REV2), every line the edit
kept maps to its new number; each entry naming a kept line's position is rewritten to name the
same line and column where they are now. Positions on lines the edit changed are left as they
are (their code is not the same any more). A position names a file by its base name only, so
where another file of the tree has the same base name, the entry keeps the old name beside the
new one (the other file's place may be the one it names).

    python3 scripts/veto-follow.py REV [REV2] [--list scripts/outline-veto.txt]
"""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from outline import line_key  # noqa: E402

HUNK = re.compile(r'^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@')
SOURCES = ('.c', '.cc', '.cpp', '.h', '.hpp', '.S', '.inc')


def git(*args):
    return subprocess.run(['git', *args], check=True, capture_output=True, text=True).stdout


def line_moves(diff, old_lines):
    """Old line number -> new line number, for the lines the diff kept that moved."""
    moves = {}
    old_next = 1  # first old line not yet mapped
    shift = 0
    for line in diff.splitlines():
        m = HUNK.match(line)
        if not m:
            continue
        a, b = int(m.group(1)), int(m.group(2) if m.group(2) is not None else 1)
        d = int(m.group(4) if m.group(4) is not None else 1)
        # A hunk that removes nothing is placed after line a; one that removes lines starts at a.
        first_changed = a + 1 if b == 0 else a
        for n in range(old_next, first_changed):
            if shift:
                moves[n] = n + shift
        old_next = first_changed + b
        shift += d - b
    for n in range(old_next, old_lines + 1):
        if shift:
            moves[n] = n + shift
    return moves


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument('rev')
    ap.add_argument('rev2', nargs='?')
    ap.add_argument('--list', default='scripts/outline-veto.txt')
    args = ap.parse_args()

    span = [args.rev] + ([args.rev2] if args.rev2 else [])
    changed = [f for f in git('diff', '--name-only', '--diff-filter=M', *span).split() if f.endswith(SOURCES)]
    by_base = {}
    for f in changed:
        by_base.setdefault(os.path.basename(f), []).append(f)

    all_bases = {}
    for f in git('ls-files').split():
        b = os.path.basename(f)
        all_bases[b] = all_bases.get(b, 0) + 1

    renames = {}
    shared = set()
    for base, files in sorted(by_base.items()):
        if len(files) > 1:
            print('veto-follow: %s changed in %d places of that name; its positions are left' %
                  (base, len(files)), file=sys.stderr)
            continue
        f = files[0]
        old = git('show', '%s:%s' % (args.rev, f)).split('\n')
        moves = line_moves(git('diff', '-U0', *span, '--', f), len(old))
        for n, new_n in moves.items():
            for col in range(0, len(old[n - 1]) + 2):
                key = line_key(base, n, col)
                renames[key] = line_key(base, new_n, col)
                if all_bases.get(base, 0) > 1:
                    shared.add(key)

    moved = 0
    out = []
    with open(args.list) as fh:
        for text in fh:
            if text.startswith('#') or '@' not in text:
                out.append(text)
                continue
            words = text.split()
            places = []
            for w in words[1:]:
                body, _, pos = w.partition('@')
                if pos in renames:
                    moved += 1
                    if pos in shared:
                        places.append(w)
                    places.append(body + '@' + renames[pos])
                else:
                    places.append(w)
            out.append(' '.join([words[0]] + list(dict.fromkeys(places))) + '\n')
    with open(args.list, 'w') as fh:
        fh.writelines(out)
    print('veto-follow: %d places moved with %d changed sources' % (moved, len(changed)))


if __name__ == '__main__':
    main()
