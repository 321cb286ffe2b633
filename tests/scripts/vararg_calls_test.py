#!/usr/bin/env python3
"""The image build's removal of the floating-point flag before calls with variable arguments:
scripts/vararg-calls.py.

The compiled calls lose their "crxor 6, 6, 6", the variadic functions the compiler builds for
the image read no condition bit, and hand-written blocks show the set-ups that must stay.

Run: python3 tests/scripts/vararg_calls_test.py   (needs clang)
"""
import os
import re
import tempfile
import unittest

from asm_pass import compiled, rewrite_file

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'vararg-calls.py')

SOURCE = '''
int report(const char* fmt, ...);
int sum(int n, ...) {
    __builtin_va_list ap;
    __builtin_va_start(ap, n);
    int s = 0;
    for (int i = 0; i < n; i++) s += __builtin_va_arg(ap, int);
    __builtin_va_end(ap);
    return s;
}
int caller(int a, int b) {
    int r = report("%d\\n", a);
    if (b) r += report("%d %d\\n", a, b);
    return r + sum(2, a, b);
}
'''
FLAG = '\tcrxor 6, 6, 6\n'
SETUP = FLAG.rstrip('\n')


def function(body):
    return '\n'.join(['\t.text', '\t.globl f', 'f:', '\t.cfi_startproc', '\tmflr 0', '\tstw 0, 4(1)',
                      '\tstwu 1, -16(1)', '\t.cfi_def_cfa_offset 16', '\t.cfi_offset lr, 4'] + body +
                     ['\tlwz 0, 20(1)', '\taddi 1, 1, 16', '\tmtlr 0', '\tblr', '\t.cfi_endproc', ''])


class VarargCalls(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def rewrite(self, text):
        return rewrite_file(SCRIPT, os.path.join(self.dir.name, 'f.s'), text)

    def test_compiled_calls_lose_the_flag_and_variadic_functions_read_no_condition_bit(self):
        for flags in (('-O2',), ('-Oz',)):
            text = compiled(self.dir.name, SOURCE, flags)
            self.assertEqual(text.count(FLAG), 3, flags)
            out = self.rewrite(text)
            self.assertNotIn(FLAG, out, flags)
            self.assertEqual(out.count('\tbl '), text.count('\tbl '), flags)
            # What makes the flag dead: the callee built for software floating point never
            # looks at it (a hard-float build tests bit 6 to store its float registers).
            callee = out[out.index('\n_Z3sumiz:'):]
            callee = callee[:callee.index('.cfi_endproc')]
            self.assertIsNone(re.search(r'\tb[a-z]*[+-]? 6,|\tb[a-z]* 1, |\tcr|\tmfcr|\tisel', callee), flags)

    def test_set_ups_that_stay(self):
        call = ['\tli 3, 1', '\tbl printk']
        for name, body in (
                ('the call right after', [SETUP] + call),
                ('a debug label and directives between',
                 [SETUP, '.Ltmp3:', '\t.cfi_remember_state', '\t.cfi_restore_state',
                  '#DEBUG_VALUE: x <- $r3'] + call),
                ('through a function pointer', [SETUP, '\tmtctr 12', '\tbctrl'])):
            with self.subTest(name):
                self.assertNotIn(FLAG, self.rewrite(function(body)))
        for name, body in (
                ('a compare into field 1 between', [SETUP, '\tcmpwi 1, 4, 0'] + call),
                ('bit 6 read between', [SETUP, '\tisel 3, 4, 5, 6'] + call),
                ('a block label between', [SETUP, '.LBB0_2:'] + call),
                ('a branch between', [SETUP, '\tbeq 0, .LBB0_2', '.LBB0_2:'] + call),
                ('a tail call', [SETUP, '\tb printk']),
                ('inline assembly between', [SETUP, '\t#APP', '\tnop', '\t#NO_APP'] + call),
                ('no call after', [SETUP, '\tli 3, 0'])):
            with self.subTest(name):
                self.assertIn(FLAG, self.rewrite(function(body)))


if __name__ == '__main__':
    unittest.main()
