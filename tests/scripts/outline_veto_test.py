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
        with tempfile.TemporaryDirectory() as d:
            keep = os.path.join(d, 'veto.txt')
            with open(keep, 'w') as f:
                f.write('# kept\nown dddd\nelse eeee ffff\n')
            counts = os.path.join(d, 'boot.counts')
            with open(counts, 'w') as f:
                f.write('c0001000 1 4\n')
            image = os.path.join(d, 'image')

            # The image itself: the tools' views of it are what the fixtures stand for.
            def tools(cmd, **kw):
                text = {'llvm-objdump': DISASSEMBLY, 'llvm-dwarfdump': LINE_TABLE}[cmd[0]]
                return subprocess.CompletedProcess(cmd, 0, '\n'.join(text), '')
            out = io.StringIO()
            argv = ['outline-veto.py', '--keep', keep, '%s:-:%s' % (image, counts)]
            with mock.patch.object(veto.subprocess, 'run', tools), \
                    mock.patch.object(sys, 'argv', argv), contextlib.redirect_stdout(out):
                veto.main()
            lines = [l for l in out.getvalue().splitlines() if not l.startswith('#')]
            at = veto.outline.line_key('signal.cpp', 10, 5)
            self.assertEqual(lines, ['else eeee ffff', 'other', 'own aaaa@%s dddd' % at])


if __name__ == '__main__':
    unittest.main()
