#!/usr/bin/env python3
"""scripts/inline-defcheck.py: which pairs of header definitions it reports.

Each case writes two small headers into a directory of its own and runs the checker on it.

Run: python3 tests/scripts/inline_defcheck_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
CHECKER = os.path.join(TOP, 'scripts', 'inline-defcheck.py')

# name, first header, second header, whether the checker must report them
CASES = [
    ('an empty stand-in and the real body',
     'namespace varnu {\ninline void mark() {}\n}  // namespace varnu\n',
     'namespace varnu {\n// The real one.\ninline void mark()\n{\n    work |= 1;\n}\n}\n', True),
    ('names of the parameters differ, types do not',
     'namespace varnu {\n[[nodiscard]] inline int get(const char* s, unsigned long n = 4) { return 0; }\n}\n',
     'namespace varnu {\ninline int get(const char* text, unsigned long len) { return 1; }\n}\n', True),
    ('a template and a constexpr function',
     'namespace varnu {\ntemplate <typename T>\ninline T twice(T v) { return v + v; }\n'
     'constexpr unsigned bit(unsigned n) { return 1u << n; }\n}\n',
     'namespace varnu {\ntemplate <typename T>\nT twice(T x) { return 2 * x; }\n'
     'constexpr unsigned bit(unsigned k) { return 1u << k; }\n}\n', True),
    ('overloads',
     'namespace varnu {\ninline int size(const list_head* l) { return 0; }\n}\n',
     'namespace varnu {\ninline int size(const hlist_head* h) { return 0; }\n}\n', False),
    ('other namespaces',
     'namespace varnu {\ninline void reset() {}\n}\n',
     'namespace varnu::host {\ninline void reset() {}\n}\n', False),
    ('private to each file',
     'namespace varnu {\nstatic inline void step() {}\n}\n',
     'namespace varnu {\nnamespace {\ninline void step() {}\n}\n}\n', False),
    ('members of records',
     'namespace varnu {\nstruct a {\n    void put() {}\n};\n}\n',
     'namespace varnu {\nstruct b {\n    inline void put() {}\n};\ninline void use(a* x) { x->put(); }\n}\n', False),
    ('comments, strings and macros do not count',
     'namespace varnu {\n// inline void f() {}\n#define F inline void f() {}\nconst char* s = "inline void f() {}";\n}\n',
     'namespace varnu {\ninline void f() {}\n}\n', False),
]


class InlineDefCheck(unittest.TestCase):
    def run_checker(self, first, second):
        with tempfile.TemporaryDirectory() as d:
            for name, text in (('one.h', first), ('two.h', second)):
                with open(os.path.join(d, name), 'w') as f:
                    f.write(text)
            return subprocess.run([sys.executable, CHECKER, d], capture_output=True, text=True)

    def test_cases(self):
        for name, first, second, reported in CASES:
            with self.subTest(name):
                r = self.run_checker(first, second)
                self.assertEqual(r.returncode, 1 if reported else 0, r.stdout)
                if reported:
                    self.assertRegex(r.stdout, r'one\.h:\d+ and in .*two\.h:\d+|two\.h:\d+ and in .*one\.h:\d+')

    def test_a_declaration_and_its_definition(self):
        # In one header: a declaration is no definition, and a second body there would be
        # the compiler's own error.
        r = self.run_checker('namespace varnu {\ninline void g();\ninline void g() {}\n}\n', '')
        self.assertEqual(r.returncode, 0, r.stdout)


if __name__ == '__main__':
    unittest.main()
