#!/usr/bin/env python3
"""The host programs' check against the kernel library: scripts/host_duplicates.py.

Each case builds a small shared library and a program that loads it, as the host build links
the kernel library and a test binary, and compares the check's verdict with the rule: a strong
definition in both is refused, inline functions and what the library leaves to the program pass.

Run: python3 tests/scripts/host_duplicates_test.py   (needs g++)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

# name, library source, program source, the names the check must report, whether it must fail.
CASES = [
    ('separate definitions pass',
     'int in_library(int x) { return x + 1; }\n',
     'int in_library(int);\nint main() { return in_library(-1); }\n',
     [], False),
    ('a part the library leaves to the program passes',
     'int from_program(int);\nint in_library(int x) { return from_program(x); }\n',
     'int in_library(int);\nint from_program(int x) { return x; }\nint main() { return in_library(0); }\n',
     [], False),
    ('inline functions emitted in both pass',
     'inline int twice(int x) { return 2 * x; }\nint in_library(int x) { return twice(x); }\n',
     'inline int twice(int x) { return 2 * x; }\nint in_library(int);\n'
     'int main() { return twice(in_library(0)); }\n',
     [], False),
    ('a function defined in both is refused',
     'int shared(int x) { return x + 1; }\n',
     'int shared(int x) { return x + 2; }\nint main() { return shared(-2); }\n',
     ['shared(int)'], True),
    ('a variable defined in both is refused',
     'int counter = 1;\nint read_counter() { return counter; }\n',
     'int counter = 2;\nint read_counter();\nint main() { return read_counter() - counter; }\n',
     ['counter'], True),
]


class HostDuplicates(unittest.TestCase):
    def run_check(self, library, program):
        with tempfile.TemporaryDirectory() as d:
            lib_src, prog_src = os.path.join(d, 'lib.cpp'), os.path.join(d, 'prog.cpp')
            with open(lib_src, 'w') as f:
                f.write(library)
            with open(prog_src, 'w') as f:
                f.write(program)
            lib, prog = os.path.join(d, 'libcase.so'), os.path.join(d, 'prog')
            subprocess.run(['g++', '-fPIC', '-shared', lib_src, '-o', lib], check=True)
            subprocess.run(['g++', '-fPIC', '-no-pie', prog_src, lib, '-o', prog], check=True)
            return subprocess.run([sys.executable, os.path.join(TOP, 'scripts/host_duplicates.py'),
                                   prog, lib], capture_output=True, text=True)

    def test_rules(self):
        for name, library, program, reports, fails in CASES:
            with self.subTest(name):
                r = self.run_check(library, program)
                self.assertEqual(r.returncode != 0, fails, r.stdout + r.stderr)
                for report in reports:
                    self.assertIn(report, r.stderr)


if __name__ == '__main__':
    unittest.main()
