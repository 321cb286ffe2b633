#!/usr/bin/env python3
"""The outliner's vetoes following an edit of their sources: scripts/veto-follow.py.

A veto names a source position by its line; after an edit, a line the edit kept is named at
its new number, with its column, and a line the edit changed keeps its old name. The cases
make a small repository, veto places on several lines, edit the file and check each name.

Run: python3 tests/scripts/veto_follow_test.py   (needs git)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, 'scripts'))
from outline import line_key  # noqa: E402

SCRIPT = os.path.join(TOP, 'scripts', 'veto-follow.py')
OLD = ['int a;', 'int b;', 'int c;', 'int d;', 'int e;', 'int f;']


def run(cwd, *args):
    return subprocess.run(args, cwd=cwd, check=True, capture_output=True, text=True).stdout


class VetoFollow(unittest.TestCase):
    def follow(self, new_lines, vetoed):
        """Commits OLD as x/f.h, vetoes (line, column) places of it, writes new_lines in the work
        tree and runs the script; returns each place's name afterwards."""
        with tempfile.TemporaryDirectory() as d:
            run(d, 'git', 'init', '-q')
            os.makedirs(os.path.join(d, 'x'))
            path = os.path.join(d, 'x', 'f.h')
            with open(path, 'w') as f:
                f.write('\n'.join(OLD) + '\n')
            run(d, 'git', 'add', '.')
            run(d, 'git', '-c', 'user.name=t', '-c', 'user.email=t@t', 'commit', '-qm', 'old')
            keys = ' '.join('b%d@%s' % (i, line_key('f.h', n, c)) for i, (n, c) in enumerate(vetoed))
            os.makedirs(os.path.join(d, 'scripts'))
            veto = os.path.join(d, 'scripts', 'outline-veto.txt')
            with open(veto, 'w') as f:
                f.write('# header\nsym_without_places\nsym %s\n' % keys)
            with open(path, 'w') as f:
                f.write('\n'.join(new_lines) + '\n')
            run(d, sys.executable, SCRIPT, 'HEAD')
            with open(veto) as f:
                text = f.read().splitlines()
            self.assertEqual(text[:2], ['# header', 'sym_without_places'])
            return [w.split('@')[1] for w in text[2].split()[1:]]

    def test_places_follow_kept_lines(self):
        # (new file, vetoed (line, column), expected (line, column) after, or None: unchanged)
        cases = [
            # two lines added at the top: every line moves down by two
            (['// x', '// y'] + OLD, [(1, 1), (6, 5)], [(3, 1), (8, 5)]),
            # one line removed in the middle: lines above stay, lines below move up
            (OLD[:2] + OLD[3:], [(1, 1), (4, 2)], [None, (3, 2)]),
            # a changed line keeps its old name; the lines around it do not move
            (OLD[:2] + ['int cc;'] + OLD[3:], [(3, 1), (4, 1)], [None, None]),
            # lines added after the last: nothing moves
            (OLD + ['int g;'], [(6, 1)], [None]),
            # an insertion between lines 2 and 3 and a removal of line 5
            (OLD[:2] + ['int n;'] + OLD[2:4] + OLD[5:], [(2, 1), (3, 4), (6, 1)], [None, (4, 4), (6, 1)]),
        ]
        for new, vetoed, expected in cases:
            with self.subTest(new=new):
                got = self.follow(new, vetoed)
                want = [line_key('f.h', *(e or v)) for v, e in zip(vetoed, expected)]
                self.assertEqual(got, want)


if __name__ == '__main__':
    unittest.main()
