#!/usr/bin/env python3
"""The list of the functions with frames of their own that the outliner may take, each with the
outlined bodies it may not call: scripts/outline-veto.py. Every function that reads its return
address and does not enter through the shared code is listed; a call or branch to a body that a
profile ran lists the body for that function, one that did not run does not; the list keeps
what it held.

Run: python3 tests/scripts/outline_veto_test.py
"""
import contextlib
import importlib.util
import io
import os
import subprocess
import sys
import tempfile
import unittest
from unittest import mock

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'outline-veto.py')
loader = importlib.util.spec_from_file_location('outline_veto', SCRIPT)
veto = importlib.util.module_from_spec(loader)
loader.loader.exec_module(veto)

# Two functions with frames of their own, a leaf and one with the shared entry, as llvm-objdump
# -d shows them.
DISASSEMBLY = """
c0001000 <own>:
c0001000:      \tmflr 0
c0001004:      \tstw 0, 4(1)
c0001008:      \tbl 0xc0009000 <__varnu_outlined_aaaa>
c000100c:      \tbeq 0, 0xc0001018 <own+0x18>
c0001010:      \tbl 0xc0009010 <__varnu_outlined_lbbbb>
c0001014:      \tblr
c0001018:      \tb 0xc0009020 <__varnu_outlined_cccc>

c0002000 <other>:
c0002000:      \tmflr 0
c0002004:      \tstw 0, 4(1)
c0002008:      \tbl 0xc0009000 <__varnu_outlined_aaaa>
c000200c:      \tblr

c0002800 <leaf>:
c0002800:      \tli 3, 0
c0002804:      \tblr

c0003000 <shared>:
c0003000:      \tmflr 0
c0003004:      \tbl 0xc0008000 <__varnu_frame_enter_29_32>
c0003008:      \tbl 0xc0009000 <__varnu_outlined_aaaa>
c000300c:      \tb 0xc0008100 <__varnu_frame_return_29_32>
""".splitlines()


# The line table of the fixture: own's instructions at two positions of "signal.cpp" (the
# second from c000100c on), other's at one of "list.h".
LINE_TABLE = """
file_names[  0]:
           name: "kernel/signal.cpp"
      dir_index: 0
file_names[  1]:
           name: "list.h"
      dir_index: 1

Address            Line   Column File   ISA Discriminator Flags
------------------ ------ ------ ------ --- ------------- -------------
0x00000000c0001000     10      5      0   0             0  is_stmt
0x00000000c000100c     12      7      0   0             0  is_stmt
0x00000000c000101c     12      7      0   0             0  is_stmt end_sequence
0x00000000c0002000     40      3      1   0             0  is_stmt
0x00000000c0002010     40      3      1   0             0  is_stmt end_sequence
""".splitlines()


# The image's function symbols as llvm-nm -n --defined-only lists them.
SYMBOLS = """
c0001000 T own
c0002000 t other
c0002800 T leaf
c0003000 T shared
c0009000 t __varnu_outlined_aaaa
""".splitlines()


def run_main(keep_text, symbols):
    """The list outline-veto.py writes from the fixture's image and a profile of its first
    block, over a kept list."""
    with tempfile.TemporaryDirectory() as d:
        keep = os.path.join(d, 'veto.txt')
        with open(keep, 'w') as f:
            f.write(keep_text)
        counts = os.path.join(d, 'boot.counts')
        with open(counts, 'w') as f:
            f.write('c0001000 1 4\n')
        image = os.path.join(d, 'image')

        # The image itself: the tools' views of it are what the fixtures stand for.
        def tools(cmd, **kw):
            text = {'llvm-objdump': DISASSEMBLY, 'llvm-dwarfdump': LINE_TABLE, 'llvm-nm': symbols}[cmd[0]]
            return subprocess.CompletedProcess(cmd, 0, '\n'.join(text), '')
        out = io.StringIO()
        argv = ['outline-veto.py', '--keep', keep, '%s:-:%s' % (image, counts)]
        with mock.patch.object(veto.subprocess, 'run', tools), \
                mock.patch.object(sys, 'argv', argv), contextlib.redirect_stdout(out):
            veto.main()
        return [l for l in out.getvalue().splitlines() if not l.startswith('#')]


class OutlineVeto(unittest.TestCase):
    def test_ran_calls_of_functions_with_their_own_frames_are_listed(self):
        # Blocks that ran: own's first three instructions, its branch to the third body (not
        # the call to the second), and all of shared; other never ran.
        ranges = [[0xc0001000, 0xc0001010], [0xc0001018, 0xc000101c], [0xc0003000, 0xc0003010]]
        rows = veto.line_rows(LINE_TABLE)
        key = veto.outline.line_key
        # Each with the source position of its call or branch.
        self.assertEqual(veto.ran_sites(DISASSEMBLY, ranges, rows),
                         {'own': {'aaaa@' + key('signal.cpp', 10, 5), 'cccc@' + key('signal.cpp', 12, 7)},
                          'other': set()})

    def test_profiles_merge_into_ranges(self):
        with tempfile.TemporaryDirectory() as d:
            paths = []
            for i, text in enumerate(['c0001000 3 2\nc0001010 0 4\n', 'c0001008 1 3\nc0002000 5 1\n']):
                paths.append(os.path.join(d, '%d.counts' % i))
                with open(paths[-1], 'w') as f:
                    f.write(text)
            # A block that never ran (count 0) covers nothing; overlapping blocks merge.
            self.assertEqual(veto.covered_ranges(paths),
                             [[0xc0001000, 0xc0001014], [0xc0002000, 0xc0002004]])

    def test_list_only_grows(self):
        at = veto.outline.line_key('signal.cpp', 10, 5)
        self.assertEqual(run_main('# kept\nown dddd\nelse eeee ffff\n', SYMBOLS),
                         ['else eeee ffff', 'other', 'own aaaa@%s dddd' % at])

    def test_functions_the_linker_folded_into_one_copy_list_the_bodies_at_every_position(self):
        # own_copy compiled to the same code as own, and the linker kept one of them: the
        # line table holds one copy's positions, so both get the body that ran anywhere.
        folded = SYMBOLS + ['c0001000 t own_copy']
        self.assertEqual(veto.folded(folded), {'own': ['own', 'own_copy'], 'own_copy': ['own', 'own_copy']})
        self.assertEqual(run_main('', folded), ['other', 'own aaaa@*', 'own_copy aaaa@*'])


if __name__ == '__main__':
    unittest.main()
