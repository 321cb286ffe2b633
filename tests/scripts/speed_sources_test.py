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

A fourth object, a speed source, holds three functions that run as often as each other and one
that does not run; the figures' timed windows run two of the three. The one that no window runs
goes on the untimed list, and so does the listed one that did not run; the listed one that a
window ran leaves it, and so does a listed one whose source is gone.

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


# The untimed list's case: four functions past the size floor.
D = ''.join("""\t.section .text.%(f)s,"ax",@progbits
\t.globl %(f)s
%(f)s:
%(adds)s\tblr
""" % {'f': f, 'adds': '\taddi 3,3,1\n' * 30}
            for f in ('timed', 'set_up', 'was_listed', 'now_timed'))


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

    def test_untimed_takes_what_no_window_runs(self):
        with tempfile.TemporaryDirectory() as work:
            objs, image = build(work, 'timed', (('d', D),))
            os.makedirs(os.path.join(work, 'lib'))
            open(os.path.join(work, 'lib', 'd.cpp'), 'w').close()
            syms = symbols(image)
            counts, windows = os.path.join(work, 'boot.counts'), os.path.join(work, 'boot.windows')
            with open(counts, 'w') as f:
                # was_listed does not run this time: only its entry keeps it.
                for name in ('timed', 'set_up', 'now_timed'):
                    f.write('%x 500 31\n' % syms[name])
            with open(windows, 'w') as f:
                for name in ('timed', 'now_timed'):
                    f.write('%x 400 31\n' % syms[name])
            kept, untimed = os.path.join(work, 'kept'), os.path.join(work, 'untimed')
            with open(kept, 'w') as f:
                f.write('# the current list\nlib/d.cpp was_listed\nlib/d.cpp now_timed\n'
                        'lib/gone.cpp removed\n')
            run = [sys.executable, SCRIPT, '--objs', objs, '--threshold', '100', '--untimed',
                   untimed, '--keep-untimed', kept, '%s:%s.map:%s' % (image, image, counts)]
            # Without the windows nothing would count as timed: the list needs them.
            self.assertNotEqual(subprocess.run(run, capture_output=True, cwd=work).returncode, 0)
            subprocess.run(run + ['--windows', '%s:%s' % (image, windows)], capture_output=True,
                           text=True, check=True, cwd=work)
            with open(untimed) as f:
                self.assertEqual([line.split() for line in f],
                                 [['lib/d.cpp', 'set_up'], ['lib/d.cpp', 'was_listed']])


if __name__ == '__main__':
    unittest.main()
