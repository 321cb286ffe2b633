#!/usr/bin/env python3
"""The profile's mapping: scripts/speed-sources.py turns block counts into the speed list and the
cold list.

Two objects, linked with a map as scripts/speed-profile.sh links the images: a.cpp's function
runs often; b.cpp's function never runs, but b.cpp holds the one copy the linker kept of a
shared outlined body that a.cpp's function calls on every run. The body's count is a.cpp's
work, not b.cpp's: a.cpp becomes a speed source and b.cpp does not, and b.cpp's function goes
on the cold list while the body does not.

A third object, compiled with its debug information, holds one function that runs often, one
that runs three times, and three that never run: one of them the compiler inlined into the
running one, one into a never-run one only, one nowhere. The two whose code lies only where
nothing runs go on the inlinable list; the one with a copy in running code, and the one that
runs three times, go on the rare list.

Run: python3 tests/scripts/speed_sources_test.py
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'speed-sources.py')
TARGET = ['--target=powerpc-unknown-none-elf', '-mcpu=e500']
BODY = '__varnu_outlined_0123456789abcdef'

A = """\t.section .text.hot_path,"ax",@progbits
\t.globl hot_path
hot_path:
\tmflr 0
\tbl %(body)s
\tmtlr 0
\tblr
""" % {'body': BODY}

# A function past the list's size floor (scripts/speed-sources.py's SMALL), and the shared body.
B = """\t.section .text.never_run,"ax",@progbits
\t.globl never_run
never_run:
%(adds)s\tblr
\t.section .text.%(body)s,"axG",@progbits,%(body)s,comdat
\t.globl %(body)s
%(body)s:
\taddi 3,3,1
\tblr
""" % {'body': BODY, 'adds': '\taddi 3,3,1\n' * 30}


# The functions of the inlinable list's case (extern "C": plain symbols).
C = """extern "C" {
int in_running(int x) { return x * 3 + 1; }
int in_never_run(int x) { return x * 5 - 2; }
int nowhere(int x) { return x - 7; }
int runs(int x) { return in_running(x) + 2; }
int once(int x) { return x + 11; }
int never_runs(int x) { return in_never_run(x) * 9; }
}
"""


def build(work, entry='hot_path', sources=(('a', A), ('b', B))):
    objs = os.path.join(work, 'obj')
    os.makedirs(os.path.join(objs, 'lib'))
    paths = []
    for name, text in sources:
        kind = 's' if text.lstrip().startswith('.') else 'cpp'
        src = os.path.join(work, '%s.%s' % (name, kind))
        with open(src, 'w') as f:
            f.write(text)
        obj = os.path.join(objs, 'lib', name + '.cpp.o')
        flags = [] if kind == 's' else ['-O2', '-g', '-ffunction-sections']
        subprocess.run(['clang'] + TARGET + flags + ['-c', src, '-o', obj], check=True)
        paths.append(obj)
    image = os.path.join(work, 'image')
    subprocess.run(['ld.lld', '-m', 'elf32ppc', '-e', entry, '-Ttext=0xc0000000',
                    '-Map', image + '.map', '-o', image] + paths, check=True)
    return objs, image


def symbols(image):
    out = subprocess.run(['llvm-nm', '--defined-only', image], capture_output=True, text=True,
                         check=True).stdout
    return dict((p[2], int(p[0], 16)) for p in (line.split() for line in out.splitlines())
                if len(p) == 3)


class SpeedSources(unittest.TestCase):
    def test_an_outlined_body_counts_for_no_source(self):
        with tempfile.TemporaryDirectory() as work:
            objs, image = build(work)
            syms = symbols(image)
            counts = os.path.join(work, 'boot.counts')
            with open(counts, 'w') as f:
                f.write('%x 500 3\n%x 500 2\n' % (syms['hot_path'], syms[BODY]))
            cold = os.path.join(work, 'cold')
            out = subprocess.run([sys.executable, SCRIPT, '--objs', objs, '--threshold', '100',
                                  '--cold', cold, '%s:%s.map:%s' % (image, image, counts)],
                                 capture_output=True, text=True, check=True, cwd=TOP).stdout
            self.assertEqual(out.split(), ['lib/a.cpp'])
            with open(cold) as f:
                self.assertEqual(f.read().split(), ['lib/b.cpp', 'never_run'])

    def test_inlinable_takes_what_lies_only_in_never_run_code(self):
        with tempfile.TemporaryDirectory() as work:
            objs, image = build(work, 'runs', (('c', C),))
            syms = symbols(image)
            counts = os.path.join(work, 'boot.counts')
            with open(counts, 'w') as f:
                f.write('%x 500 4\n%x 3 2\n' % (syms['runs'], syms['once']))
            inlinable, rare = os.path.join(work, 'inlinable'), os.path.join(work, 'rare')
            subprocess.run([sys.executable, SCRIPT, '--objs', objs, '--threshold', '100',
                            '--inlinable', inlinable, '--rare', rare,
                            '%s:%s.map:%s' % (image, image, counts)],
                           capture_output=True, text=True, check=True, cwd=TOP)
            for path, names in ((inlinable, ['in_never_run', 'never_runs', 'nowhere']),
                                (rare, ['in_running', 'once'])):
                with open(path) as f:
                    self.assertEqual(sorted(line.split()[1] for line in f), names)


if __name__ == '__main__':
    unittest.main()
