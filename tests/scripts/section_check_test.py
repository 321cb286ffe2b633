#!/usr/bin/env python3
"""The section mismatch check of the image build: scripts/section-check.py.

Small kernel sources are compiled for the e500 with the image's flags (each function and
object in a section of its own, as the image build does) and the check is run over the
objects; each case says whether it must report a reference into the start-up sections and
which.

Run: python3 tests/scripts/section_check_test.py   (needs clang)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESOURCE_DIR = subprocess.run(['clang', '-print-resource-dir'], capture_output=True, text=True).stdout.strip()
CXXFLAGS = ['--target=powerpc-unknown-none-elf', '-mcpu=e500', '-msoft-float', '-mno-altivec',
            '-ffreestanding', '-nostdinc', '-isystem', os.path.join(RESOURCE_DIR, 'include'),
            '-fno-pic', '-ffunction-sections', '-fdata-sections', '-std=c++20', '-O2',
            '-fno-exceptions', '-fno-rtti',
            '-I' + os.path.join(TOP, 'include'), '-I' + os.path.join(TOP, 'arch/powerpc/include')]
HEAD = '#include <varnu/compiler.h>\n#include <varnu/init.h>\n#include <varnu/bug.h>\n'
# An out-of-line start-up function and start-up data, in an object of their own.
BOOT = HEAD + '__init_text int boot_step(int x) { return x * 3; }\nint boot_table[4] __initdata = {1, 2, 3, 4};\n'
BOOT_USE = HEAD + 'int boot_step(int x);\nextern int boot_table[4];\n'


class SectionCheck(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def compile(self, name, source):
        src = os.path.join(self.dir.name, name + '.cpp')
        with open(src, 'w') as f:
            f.write(source)
        obj = os.path.join(self.dir.name, name + '.o')
        subprocess.run(['clang++'] + CXXFLAGS + ['-c', src, '-o', obj], check=True)
        return obj

    def check(self, sources):
        objs = [self.compile('part%d' % i, s) for i, s in enumerate(sources)]
        r = subprocess.run([sys.executable, os.path.join(TOP, 'scripts/section-check.py')] + objs,
                           capture_output=True, text=True)
        return r.returncode, [l for l in r.stdout.splitlines() if l.startswith('section mismatch: ')]

    def test_references_that_outlive_start_up(self):
        cases = [
            ('ordinary text calls start-up text in another object',
             [BOOT, BOOT_USE + 'int later(int x) { return boot_step(x) + 1; }\n'],
             'later(int) (.text._Z5lateri) refers to boot_step(int) in .init.text'),
            ('ordinary text reads start-up data in another object',
             [BOOT, BOOT_USE + 'int later(int i) { return boot_table[i]; }\n'],
             'later(int) (.text._Z5lateri) refers to boot_table in .init.data'),
            ('a start-up function of the same file, local to it',
             [HEAD + 'namespace { __init_text __attribute__((noinline)) int step(int x) { return x ^ 5; } }\n'
                     'int later(int x) { return step(x) + 1; }\n'],
             'later(int) (.text._Z5lateri) refers to (anonymous namespace)::step(int) in .init.text'),
            ('an operations table that stays, pointing at start-up text',
             [BOOT, BOOT_USE + 'struct ops { int (*fn)(int); };\nextern const ops kept = {boot_step};\n'],
             'kept (.data.rel.ro.kept) refers to boot_step(int) in .init.text'),
            ('writable data that stays, pointing at start-up data',
             [BOOT, BOOT_USE + 'int* kept_ptr = &boot_table[2];\n'],
             'kept_ptr (.data.kept_ptr) refers to boot_table in .init.data'),
            ('ordinary text writes start-up data that is zero at boot',
             [HEAD + 'int boot_scratch[64] __initbss;\n', HEAD + 'extern int boot_scratch[64];\n'
                     'void later(int i) { boot_scratch[i] = 1; }\n'],
             'later(int) (.text._Z5lateri) refers to boot_scratch in .bss.init'),
        ]
        for what, sources, line in cases:
            with self.subTest(what):
                rc, lines = self.check(sources)
                self.assertEqual(rc, 1, lines)
                self.assertEqual(len(lines), 1, lines)
                self.assertTrue(lines[0].endswith(': ' + line), lines[0])

    def test_zero_start_up_data_takes_no_image_bytes(self):
        obj = self.compile('zero', HEAD + 'int boot_scratch[64] __initbss;\n')
        out = subprocess.run(['llvm-readelf', '-S', '-W', obj], capture_output=True, text=True,
                             check=True).stdout
        line = [l for l in out.splitlines() if ' .bss.init ' in l]
        self.assertEqual(len(line), 1, out)
        self.assertIn(' NOBITS ', line[0])

    def test_references_that_end_with_start_up(self):
        cases = [
            ('start-up text calls start-up text',
             [BOOT, BOOT_USE + '__init_text int setup(int x) { return boot_step(x) + boot_table[1]; }\n']),
            ('text marked __calls_init',
             [BOOT, BOOT_USE + '__calls_init int first(int x) { return boot_step(x); }\n']),
            ('an initcall of start-up text',
             [HEAD + 'namespace { __init_text int setup() { return 0; } }\ncore_initcall(setup);\n']),
            ('a warning site in start-up text (the bug table)',
             [HEAD + '__init_text int setup(int x) { WARN_ON(x > 3); return x; }\n']),
            ('ordinary text calling ordinary text',
             [HEAD + 'int helper(int x);\nint later(int x) { return helper(x) + 1; }\n',
              HEAD + 'int helper(int x) { return x; }\n']),
        ]
        for what, sources in cases:
            with self.subTest(what):
                rc, lines = self.check(sources)
                self.assertEqual((rc, lines), (0, []))


if __name__ == '__main__':
    unittest.main()
