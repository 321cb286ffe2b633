#!/usr/bin/env python3
"""The profile's block counter: scripts/tb-count.c, the emulator plug-in of scripts/speed-profile.sh.

A boot of the product image with the plug-in writes one line per block of the kernel that ran:
the early machine set-up's first block once, and the system call entry at least once per call of a bench loop
of known length (each call goes through it, whether the emulator chains the blocks or not).
With the marks of scripts/bench-marks.py for the user benchmark program, it writes apart what ran
between that loop's two clock reads: the system call entry as often, and the early machine set-up
not at all. The marks of the kernel images hold the windows that no clock call brackets: the
suites' runner's ends of cases, the PCI step's, the cases timed whole. Without an output file,
with marks and no windows' file, or with a mark of a kind it does not know, the plug-in refuses
to load.

Run: python3 tests/scripts/tb_count_test.py (after `make image test-image initramfs`)
"""
import os
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.path.join(TOP, 'build', 'image', 'varnu')
INITRD = os.path.join(TOP, 'build', 'usr', 'initramfs-test.cpio')
BENCH = os.path.join(TOP, 'build', 'usr', 'debug', 'bench')
CALLS = 3000


def symbol(name, image=IMAGE, sized=False):
    out = subprocess.run(['llvm-nm', '--defined-only', '-S', image], capture_output=True,
                         text=True, check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if p and p[-1] == name:
            return (int(p[0], 16), int(p[1], 16) if len(p) == 4 else 0) if sized else int(p[0], 16)
    raise AssertionError('no symbol ' + name)


class TbCount(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.plugin = os.path.join(cls.dir.name, 'tb-count.so')
        subprocess.run(['cc', '-O2', '-Wall', '-Werror', '-shared', '-fPIC', '-o', cls.plugin,
                        os.path.join(TOP, 'scripts', 'tb-count.c')], check=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @staticmethod
    def read_counts(path):
        blocks = {}
        with open(path) as f:
            for line in f:
                pc, n, insns = line.split()
                assert int(insns) > 0 and int(pc, 16) >= 0x80000000, line
                blocks[int(pc, 16)] = blocks.get(int(pc, 16), 0) + int(n)
        return blocks

    def test_counts_every_run_of_a_block_and_the_windows_apart(self):
        counts = os.path.join(self.dir.name, 'boot.counts')
        windows = os.path.join(self.dir.name, 'boot.windows')
        marks = os.path.join(self.dir.name, 'bench.marks')
        log = os.path.join(self.dir.name, 'boot.log')
        with open(marks, 'w') as f:
            subprocess.run([sys.executable, os.path.join(TOP, 'scripts', 'bench-marks.py'),
                            '--kernel', IMAGE, '--user', BENCH], stdout=f, check=True)
        subprocess.run(['bash', os.path.join(TOP, 'scripts', 'qemu-run.sh'), '--image', IMAGE,
                        '--initrd', INITRD, '--icount', '--timeout', '300', '--bootargs',
                        'console=ttyS0,115200 rdinit=/bin/bench -- getpid %d' % CALLS,
                        '--log', log, '--', '-plugin',
                        '%s,out=%s,marks=%s,windows=%s' % (self.plugin, counts, marks, windows)],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log, errors='replace') as f:
            self.assertIn('bench: getpid round trip', f.read())
        blocks, timed = self.read_counts(counts), self.read_counts(windows)
        self.assertEqual(blocks.get(symbol('early_machine_init')), 1)
        self.assertGreaterEqual(blocks.get(symbol('syscall_dispatch'), 0), CALLS)
        self.assertNotIn(symbol('early_machine_init'), timed)
        self.assertGreaterEqual(timed.get(symbol('syscall_dispatch'), 0), CALLS)
        # The window holds the loop and little else: fewer than the run's system calls.
        entry = symbol('syscall_dispatch')
        self.assertLess(timed[entry], blocks[entry])
        for pc, n in timed.items():
            self.assertLessEqual(n, blocks[pc])

    def test_marks_of_the_kernel_images(self):
        # The figures that no clock call brackets keep their windows only while the names that
        # scripts/bench-marks.py looks for are there: the suites' runner, the PCI step, the
        # cases timed whole.
        def marks(image, kind):
            out = subprocess.run([sys.executable, os.path.join(TOP, 'scripts', 'bench-marks.py'),
                                  '--kernel', image], capture_output=True, text=True, check=True)
            return [int(line.split()[0], 16) for line in out.stdout.splitlines()
                    if line.split()[1] == kind]

        def within(addrs, image, name):
            start, size = symbol(name, image, sized=True)
            return [a for a in addrs if start <= a < start + size]
        test = os.path.join(TOP, 'build', 'image', 'varnu-test')
        pci = '_ZN5varnu14pci_arch_startEv'
        for image in (IMAGE, test):
            self.assertEqual(len(within(marks(image, 'w'), image, pci)), 1)
            self.assertEqual(len(within(marks(image, 'b'), image, pci)), 1)
        runner = '_ZN12_GLOBAL__N_116kernel_tests_runEv'
        self.assertEqual(len(within(marks(test, 'b'), test, runner)), 1)
        whole = marks(test, 'w')
        for case in ('_ZN5varnu5ktest12_GLOBAL__N_119kswapd_reclaim_costEv',
                     '_ZN5varnu5ktest12_GLOBAL__N_121rtc_seconds_read_costEv'):
            self.assertIn(symbol(case, test), whole)
        self.assertEqual(len(within(marks(test, 't'), test,
                                    '_ZN5varnu5ktest12_GLOBAL__N_115reassembly_costEv')), 2)
        # The NAND model's replay, whose share the flash figures take off: the two clock reads
        # around each pass, as many times over as the compiler unrolled their loop.
        replay = len(within(marks(test, 't'), test,
                            '_ZN5varnu4test16nand_replay_costEPNS0_13nand_recorderE'))
        self.assertTrue(replay >= 2 and replay % 2 == 0, replay)

    def test_refuses_to_load_without_its_files(self):
        bad = os.path.join(self.dir.name, 'bad.marks')
        with open(bad, 'w') as f:
            f.write('c0000000 x\n')
        out = os.path.join(self.dir.name, 'x.counts')
        for args, says in (('', 'out=PATH'),
                           (',out=%s,marks=%s' % (out, bad), 'go together'),
                           (',out=%s,marks=%s,windows=%s.w' % (out, bad, out), 'not t, b or w')):
            run = subprocess.run(['qemu-system-ppc', '-M', 'ppce500', '-display', 'none', '-S',
                                  '-plugin', self.plugin + args], capture_output=True, text=True,
                                 timeout=60)
            self.assertNotEqual(run.returncode, 0, args)
            self.assertIn(says, run.stderr)


if __name__ == '__main__':
    unittest.main()
