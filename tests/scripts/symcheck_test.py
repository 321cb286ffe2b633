#!/usr/bin/env python3
"""The image link check's symbol rules: scripts/image-symcheck.py.

Small sources are compiled for the e500 as the image's are; each case runs the check over
their objects and compares what it reports (and its exit status) with what the rule says.

Run: python3 tests/scripts/symcheck_test.py   (needs clang and the LLVM tools)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESOURCE_DIR = subprocess.run(['clang', '-print-resource-dir'], capture_output=True, text=True).stdout.strip()
CXXFLAGS = ['--target=powerpc-unknown-none-elf', '-mcpu=e500', '-msoft-float', '-ffreestanding',
            '-nostdinc', '-isystem', os.path.join(RESOURCE_DIR, 'include'), '-fno-pic', '-std=c++20',
            '-O2', '-fno-exceptions', '-fno-rtti', '-ffunction-sections', '-fdata-sections']

# name, sources (one object each), the lines the check must print (each a substring), and
# whether it must fail.
CASES = [
    ('plain and inline definitions pass',
     ['inline int twice(int x) { return 2 * x; }\nint use_a(int x) { return twice(x); }\n',
      'inline int twice(int x) { return 2 * x; }\nint use_b(int x) { return twice(x) + 1; }\n'],
     [], False),
    ('a weak reference is refused',
     ['extern "C" void maybe_there() __attribute__((weak));\n'
      'extern "C" void caller() { if (maybe_there) maybe_there(); }\n'],
     ['weak reference to maybe_there in'], True),
    ('a weak definition is refused',
     ['extern "C" __attribute__((weak)) int stand_in() { return 0; }\n'],
     ['weak definition of stand_in in'], True),
    ('an inline and an out-of-line definition of one function are refused',
     ['inline int shared(int x) { return x + 1; }\nint (*use_a())(int) { return &shared; }\n',
      'int shared(int x) { return x + 2; }\n'],
     ['shared(int) is defined inline in'], True),
]


class SymbolCheck(unittest.TestCase):
    def run_check(self, sources):
        with tempfile.TemporaryDirectory() as d:
            objs = []
            for i, text in enumerate(sources):
                src = os.path.join(d, 'part%d.cpp' % i)
                with open(src, 'w') as f:
                    f.write(text)
                obj = src[:-4] + '.o'
                subprocess.run(['clang++'] + CXXFLAGS + ['-c', src, '-o', obj], check=True)
                objs.append(obj)
            return subprocess.run([sys.executable, os.path.join(TOP, 'scripts/image-symcheck.py')] + objs,
                                  capture_output=True, text=True)

    def test_rules(self):
        for name, sources, reports, fails in CASES:
            with self.subTest(name):
                r = self.run_check(sources)
                self.assertEqual(r.returncode != 0, fails, r.stdout + r.stderr)
                for want in reports:
                    self.assertIn(want, r.stdout)
                if not reports:
                    self.assertEqual(r.stdout, '')


if __name__ == '__main__':
    unittest.main()
