#!/usr/bin/env python3
"""The image build's per-source attribute files: scripts/cold-functions.py.

A never-run function and a rarely run one are built for the least size and out of line; a
rarely run function that a figure's timed passes run stays built for size only, so that it
keeps its own entry and return (scripts/multiple-words.py gives the shared ones to minsize
functions alone); a never-run function that the compiler may inline is built for the least size
and left inlinable; a source with none of them gets an empty file.

Run: python3 tests/scripts/cold_functions_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'cold-functions.py')


class ColdFunctions(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def listing(self, name, lines):
        path = os.path.join(self.dir.name, name)
        with open(path, 'w') as f:
            f.write('# a comment line\n' + ''.join(l + '\n' for l in lines))
        return path

    def attributes(self, out, src):
        with open(os.path.join(out, src + '.rsp')) as f:
            text = f.read()
        found = {}
        for word in text.split():
            if word.startswith('-force-attribute='):
                sym, attr = word[len('-force-attribute='):].split(':')
                found.setdefault(sym, set()).add(attr)
        return found

    def test_each_list_gives_its_attributes(self):
        cold = self.listing('cold', ['a.cpp never_run'])
        warm = self.listing('warm', ['a.cpp set_up', 'a.cpp timed_step', 'b.cpp other'])
        timed = self.listing('timed', ['a.cpp timed_step', 'c.cpp unlisted_elsewhere'])
        inlinable = self.listing('inlinable', ['a.cpp inlined_never_run'])
        out = os.path.join(self.dir.name, 'out')
        subprocess.run([sys.executable, SCRIPT, '--warm', warm, '--timed', timed,
                        '--inlinable', inlinable, cold, out, 'a.cpp', 'b.cpp', 'c.cpp'], check=True)
        self.assertEqual(self.attributes(out, 'a.cpp'), {
            'never_run': {'minsize', 'noinline'},
            'set_up': {'minsize', 'noinline'},
            'timed_step': {'optsize', 'noinline'},
            'inlined_never_run': {'minsize'},
        })
        self.assertEqual(self.attributes(out, 'b.cpp'), {'other': {'minsize', 'noinline'}})
        # A timed entry alone marks nothing: only the warm list's functions are built apart.
        self.assertEqual(self.attributes(out, 'c.cpp'), {})


if __name__ == '__main__':
    unittest.main()
