#!/usr/bin/env python3
"""The emulator cases' reading of the console (tests/system/console.py): what the programs
printed after a mark, with the kernel's console messages taken out, also one that was being
printed when the mark was taken.

Run: python3 tests/scripts/console_text_test.py
"""
import os
import sys
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(TOP, 'tests', 'system'))

from console import echo_end, programs_text_of  # noqa: E402

KLINE = b'[   18.966687] ubi0: background thread "ubi_bgt0d" started, PID 839\r\n'


class ProgramsText(unittest.TestCase):
    def test_marks(self):
        before = b'st=0\r\n/ # '
        after = b'cat /x\r\n1\r\n/ # '
        raw = before + KLINE + after
        mixed = b'/ # cat /x\r\n' + KLINE + b'1\r\n/ # '
        cases = [
            ('mark before the kernel line', raw, len(before), 'cat /x\n1\n/ # '),
            ('mark inside the kernel line', raw, len(before) + KLINE.index(b'6687]'), 'cat /x\n1\n/ # '),
            ('mark after the kernel line', raw, len(before) + len(KLINE), 'cat /x\n1\n/ # '),
            ('mark at the start', raw, 0, 'st=0\n/ # cat /x\n1\n/ # '),
            ('a kernel line inside the output', mixed, 4, 'cat /x\n1\n/ # '),
        ]
        for what, text, start, want in cases:
            with self.subTest(what):
                self.assertEqual(programs_text_of(text, start), want)

    def test_command_output_after_its_echo(self):
        raw = b'/ # ' + KLINE + b'cat /x\r\n1\r\n/ # '
        start = 4 + KLINE.index(b'] ubi0')
        out = programs_text_of(raw, start)
        self.assertEqual(out[echo_end(out, 'cat /x'):], '1\n/ # ')


if __name__ == '__main__':
    unittest.main()
