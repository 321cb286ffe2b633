#!/usr/bin/env python3
"""The marks of the figures' timed windows, for the block counter (scripts/tb-count.c, marks=).

  bench-marks.py [--kernel IMAGE] [--user PROGRAM] [--from-start] > MARKS

Writes "PC KIND" lines (PC in hexadecimal). A mark t is the return from a clock read: a window
runs from one to the next, within one case. A mark b is the end of a case; a mark w is the entry
of a function that a figure times whole until its case ends.
- In a kernel image: the returns from the clock calls of the in-image suites and their helpers
  (namespaces ktest and test); the first and the last of the PCI start-up step, whose figure the
  boot takes (w, b); the returns from the suites' runner's calls of the cases (b); the entries of
  the suites' functions that read the time base in line (the figure brackets a handler or a busy
  device, and no call marks it) and of the cases that read their figure from the scheduler's
  accounting (w).
- In the user benchmark program: the returns from its clock reads (usr_timebase), and from
  main's calls of its bench_ functions (b).
- --from-start opens a window at the start ("0 w") and takes no kernel marks: the uartlink
  figures' boot, timed whole.
scripts/speed-profile.sh gives each boot the marks of its images.
"""
import argparse
import re
import subprocess

# The kernel's clocks that the figures read through calls.
KERNEL_CLOCKS = ('_ZN5varnu9ktime_getEv', '_ZN5varnu11sched_clockEv')
# The functions whose clock calls bound a figure: the suites' and their helpers' (the NAND
# model's replay times the model's own share, which a figure takes off).
KERNEL_TIMERS = re.compile(r'^_ZN5varnu(5ktest|4test)')
# The start-up steps that time themselves for a figure: the first clock read opens the window
# (w), the last one closes it (b), and the boot goes on outside it.
KERNEL_STEPS = ('_ZN5varnu14pci_arch_startEv',)
# The suites' runner, whose indirect calls are the cases.
KERNEL_RUNNER = '_ZN12_GLOBAL__N_116kernel_tests_runEv'
# The cases whose figure is the run time that the scheduler accounts to a thread.
KERNEL_WHOLE = ('kswapd_reclaim_cost',)
# An in-line read of the time base.
TIME_BASE = re.compile(r'\s(mftb|mftbu|mfspr\s+\d+, 26[89])\b')
USER_CLOCK = 'usr_timebase'
USER_CASE = re.compile(r'^bench_')


def symbols(image):
    out = subprocess.run(['llvm-nm', '--defined-only', image], capture_output=True, text=True,
                         check=True).stdout
    syms = {}
    for line in out.splitlines():
        p = line.split()
        if len(p) == 3:
            syms.setdefault(p[2], int(p[0], 16))
    return syms


def functions(image):
    """(name, start, [(address, instruction text)]) for each function of IMAGE's code."""
    dump = subprocess.Popen(['llvm-objdump', '-d', '--no-show-raw-insn', image],
                            stdout=subprocess.PIPE, text=True)
    name, start, body = None, 0, []
    for line in dump.stdout:
        m = re.match(r'^([0-9a-f]+) <(.*)>:$', line)
        if m:
            if name:
                yield name, start, body
            name, start, body = m.group(2), int(m.group(1), 16), []
            continue
        m = re.match(r'^\s*([0-9a-f]+):\s+(.*)$', line)
        if m and name:
            body.append((int(m.group(1), 16), m.group(2)))
    if name:
        yield name, start, body
    dump.wait()


def call_target(insn):
    m = re.match(r'bl\s+0x([0-9a-f]+)', insn)
    return int(m.group(1), 16) if m else None


def kernel_marks(image):
    syms = symbols(image)
    clocks = set(syms[c] for c in KERNEL_CLOCKS if c in syms)
    marks = []
    for name, start, body in functions(image):
        if name == KERNEL_RUNNER:
            marks += [(a + 4, 'b') for a, insn in body if insn.startswith('bctrl')]
        if name in KERNEL_STEPS:
            reads = [a + 4 for a, insn in body if call_target(insn) in clocks]
            if len(reads) >= 2:
                marks += [(reads[0], 'w'), (reads[-1], 'b')]
        if not KERNEL_TIMERS.search(name):
            continue
        if any(TIME_BASE.search(' ' + insn) for _, insn in body) or \
                any(w in name for w in KERNEL_WHOLE):
            marks.append((start, 'w'))
        marks += [(a + 4, 't') for a, insn in body if call_target(insn) in clocks]
    return marks


def user_marks(program):
    syms = symbols(program)
    clock = syms.get(USER_CLOCK)
    cases = set(a for n, a in syms.items() if USER_CASE.search(n))
    marks = []
    for name, start, body in functions(program):
        for a, insn in body:
            target = call_target(insn)
            if target is not None and target == clock:
                marks.append((a + 4, 't'))
            elif name == 'main' and target in cases:
                marks.append((a + 4, 'b'))
    return marks


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--kernel')
    ap.add_argument('--user')
    ap.add_argument('--from-start', action='store_true')
    args = ap.parse_args()
    marks = []
    if args.kernel:
        # A window from the start is the uartlink boot's: no kernel mark closes it.
        if not args.from_start:
            marks += kernel_marks(args.kernel)
    if args.user:
        marks += user_marks(args.user)
    if args.from_start:
        print('0 w')
    for pc, kind in sorted(set(marks)):
        print('%x %s' % (pc, kind))


if __name__ == '__main__':
    main()
