#!/usr/bin/env python3
"""The shared entries and returns of arch/powerpc/lib/frame_return.S, of one frame size each.

scripts/multiple-words.py calls __varnu_frame_enter_N_F and branches to __varnu_frame_return_N_F
where it used to write "li 12,-F; bl __varnu_frame_enter_N" and "addi 11,1,F; b
__varnu_frame_return_N" (and, for a frame with no register saved, N = 32, where the function
stored "stw 0,4(1); stwu 1,-F(1)" itself). Every sized one must leave the machine as that does: the same
words stored, the same registers loaded, the same stack pointer and return address (r11 and
r12 are scratch either way). The assembled code of each is run from a random state beside the
pair it stands for, on a small model of the instructions it uses.

Run: python3 tests/scripts/frame_return_test.py
"""
import os
import random
import re
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SOURCE = os.path.join(TOP, 'arch', 'powerpc', 'lib', 'frame_return.S')
TARGET = ['--target=powerpc-unknown-none-elf', '-mcpu=e500']
MASK = 0xffffffff


def functions():
    """Each function of the assembled file: its name -> its instructions (mnemonic, operands)."""
    with tempfile.TemporaryDirectory() as work:
        obj = os.path.join(work, 'f.o')
        subprocess.run(['clang'] + TARGET + ['-D__ASSEMBLY__', '-I' + os.path.join(TOP, 'include'),
                        '-I' + os.path.join(TOP, 'arch', 'powerpc', 'include'), '-c', SOURCE,
                        '-o', obj], check=True)
        out = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn', obj],
                             capture_output=True, text=True, check=True).stdout
    funcs, name = {}, None
    for line in out.splitlines():
        m = re.match(r'^[0-9a-f]+ <(\w+)>:$', line)
        if m:
            name = m.group(1)
            funcs[name] = []
            continue
        m = re.match(r'^\s+[0-9a-f]+:\s+(\S+)\s*(.*)$', line)
        if m and name:
            funcs[name].append((m.group(1), [o.strip() for o in m.group(2).split(',')] if m.group(2) else []))
    return funcs


class Machine:
    def __init__(self, seed):
        rnd = random.Random(seed)
        self.r = [rnd.getrandbits(32) for _ in range(32)]
        self.r[1] = 0x7ff0
        self.lr = rnd.getrandbits(32) & ~3
        self.mem = {}
        self.seed = seed

    def word(self, addr):
        """A word never stored holds a value of its own address (the same in both machines)."""
        assert addr % 4 == 0
        if addr not in self.mem:
            self.mem[addr] = random.Random('%s:%d' % (self.seed, addr)).getrandbits(32)
        return self.mem[addr]

    def ea(self, op):
        d, a = re.match(r'^(-?\d+)\((\d+)\)$', op).groups()
        return (self.r[int(a)] + int(d)) & MASK

    def run(self, insns):
        """Runs to the first blr or b (a branch to the next piece is the caller's business)."""
        for op, args in insns:
            reg = lambda k: int(args[k])
            if op == 'stw':
                self.mem[self.ea(args[1])] = self.r[reg(0)]
            elif op == 'stwu':
                addr = self.ea(args[1])
                self.mem[addr] = self.r[reg(0)]
                self.r[int(re.search(r'\((\d+)\)', args[1]).group(1))] = addr
            elif op == 'stwux':
                addr = (self.r[reg(1)] + self.r[reg(2)]) & MASK
                self.mem[addr] = self.r[reg(0)]
                self.r[reg(1)] = addr
            elif op == 'stmw':
                base = self.ea(args[1])
                for k in range(reg(0), 32):
                    self.mem[base + 4 * (k - reg(0))] = self.r[k]
            elif op == 'lmw':
                base = self.ea(args[1])
                for k in range(reg(0), 32):
                    self.r[k] = self.word(base + 4 * (k - reg(0)))
            elif op == 'lwz':
                self.r[reg(0)] = self.word(self.ea(args[1]))
            elif op == 'mr':
                self.r[reg(0)] = self.r[reg(1)]
            elif op == 'li':
                self.r[reg(0)] = int(args[1]) & MASK
            elif op == 'addi':
                self.r[reg(0)] = (self.r[reg(1)] + int(args[2])) & MASK
            elif op == 'mtlr':
                self.lr = self.r[reg(0)]
            elif op in ('blr', 'b'):
                return
            else:
                raise AssertionError('no model of ' + op)

    def state(self):
        return ([v for k, v in enumerate(self.r) if k not in (11, 12)], self.lr, self.mem)


class FrameReturn(unittest.TestCase):
    def test_each_sized_end_does_what_the_pair_it_replaces_does(self):
        funcs = functions()
        sized = [n for n in funcs if re.match(r'^__varnu_frame_(enter|return)_\d+_\d+$', n)]
        self.assertGreater(len(sized), 1000)
        for name in sized:
            kind, low, size = re.match(r'^__varnu_frame_(enter|return)_(\d+)_(\d+)$', name).groups()
            with self.subTest(name):
                if kind == 'enter' and low == '32':
                    # No register saved: the function's own prologue, which has no shared form.
                    pair = [('stw', ['0', '4(1)']), ('stwu', ['1', '-%s(1)' % size])]
                elif kind == 'enter':
                    pair = [('li', ['12', '-' + size])] + funcs['__varnu_frame_enter_' + low]
                else:
                    plain = '__varnu_frame_return' + ('' if low == '32' else '_' + low)
                    pair = [('addi', ['11', '1', size])] + funcs[plain]
                a, b = Machine(name), Machine(name)
                a.run(pair)
                b.run(funcs[name])
                self.assertEqual(a.state(), b.state())


if __name__ == '__main__':
    unittest.main()
