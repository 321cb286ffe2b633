#!/usr/bin/env python3
"""The profile's block counter: scripts/tb-count.c, the emulator plug-in of scripts/speed-profile.sh.

A boot of the product image with the plug-in writes one line per block of the kernel that ran:
the early machine set-up's first block once, and the system call entry at least once per call of a bench loop
of known length (each call goes through it, whether the emulator chains the blocks or not).
Without an output file the plug-in refuses to load.

Run: python3 tests/scripts/tb_count_test.py (after `make image initramfs`)
"""
import os
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
IMAGE = os.path.join(TOP, 'build', 'image', 'varnu')
INITRD = os.path.join(TOP, 'build', 'usr', 'initramfs.cpio')
CALLS = 3000


def symbol(name):
    out = subprocess.run(['llvm-nm', '--defined-only', IMAGE], capture_output=True, text=True,
                         check=True).stdout
    for line in out.splitlines():
        p = line.split()
        if len(p) == 3 and p[2] == name:
            return int(p[0], 16)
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

    def test_counts_every_run_of_a_block(self):
        counts = os.path.join(self.dir.name, 'boot.counts')
        log = os.path.join(self.dir.name, 'boot.log')
        subprocess.run(['bash', os.path.join(TOP, 'scripts', 'qemu-run.sh'), '--image', IMAGE,
                        '--initrd', INITRD, '--icount', '--timeout', '300', '--bootargs',
                        'console=ttyS0,115200 rdinit=/bin/bench -- getpid %d' % CALLS,
                        '--log', log, '--', '-plugin', self.plugin + ',out=' + counts],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(log, errors='replace') as f:
            self.assertIn('bench: getpid round trip', f.read())
        blocks = {}
        with open(counts) as f:
            for line in f:
                pc, n, insns = line.split()
                self.assertGreater(int(insns), 0)
                self.assertGreaterEqual(int(pc, 16), 0x80000000)
                blocks[int(pc, 16)] = blocks.get(int(pc, 16), 0) + int(n)
        self.assertEqual(blocks.get(symbol('early_machine_init')), 1)
        self.assertGreaterEqual(blocks.get(symbol('syscall_enter_dispatch'), 0), CALLS)

    def test_refuses_to_load_without_an_output_file(self):
        run = subprocess.run(['qemu-system-ppc', '-M', 'ppce500', '-display', 'none', '-S',
                              '-plugin', self.plugin], capture_output=True, text=True, timeout=60)
        self.assertNotEqual(run.returncode, 0)
        self.assertIn('out=PATH', run.stderr)


if __name__ == '__main__':
    unittest.main()
