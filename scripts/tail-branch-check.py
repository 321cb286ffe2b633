#!/usr/bin/env python3
"""Tail-branch check: a function that ends a path in a branch to another function's start
(asm/tail_call.h's tail_call, a system call slot's jump) must have no frame, since the branch
leaves the stack pointer and the link register as the function found them and the target
returns straight to the function's caller. The compiler makes no tail calls of its own here,
so every such branch in compiled code is one of ours; a function whose build gave it a frame
after all (a spill, a call the compiler or the outliner added) would return through a frame
never popped, and only on the path that takes the branch, which is mostly the rare one.

Usage: tail-branch-check.py IMAGE

Disassembles the image's text and prints one line per function that both branches to another
function's start and saves the link register or opens a frame (mflr, stwu 1 / stwux 1) at its
entry, where the compiler opens every frame; exits 1 when there is any. Hand-written assembly
is left out where its symbols do not start with the compiled code's prefix (the entry code's),
and where they do, it opens its frame after its first branch if at all (_copy_from_user pops
its frame before its branch); so are the branches into the shared sequences that the image
build's outliner makes.
"""
import re
import subprocess
import sys


# The image build's shared sequences (scripts/outline.py): the frame returns and the outlined
# bodies that a function branches to are made to be entered that way.
SHARED_TAILS = ('__varnu_frame_return_', '__varnu_outlined_')


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    out = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn', '--section=.text', sys.argv[1]],
                         capture_output=True, text=True, check=True).stdout
    starts = set()
    funcs = []
    cur = None
    head = re.compile(r'^([0-9a-f]{8}) <([^>]+)>:$')
    insn = re.compile(r'^([0-9a-f]{8}):\s+(\S+)\s*(.*)$')
    for line in out.splitlines():
        m = head.match(line)
        if m:
            starts.add(int(m.group(1), 16))
            cur = [m.group(2), []]
            funcs.append(cur)
            continue
        m = insn.match(line)
        if m and cur is not None:
            cur[1].append((m.group(2), m.group(3)))
    bad = 0
    for name, body in funcs:
        if not name.startswith('_Z'):
            continue
        branches = []
        for op, args in body:
            if op == 'b':
                t = re.match(r'0x([0-9a-f]+) <([^>+]+)>$', args)
                if (t and int(t.group(1), 16) in starts and t.group(2) != name and
                        not t.group(2).startswith(SHARED_TAILS)):
                    branches.append(t.group(2))
        # The compiler opens a function's frame at its entry, for every path: a frame opened
        # before the first branch is one that every path has.
        frame = False
        for op, args in body:
            if op.startswith('b'):
                break
            if op == 'mflr' or (op in ('stwu', 'stwux') and args.startswith('1,')):
                frame = True
                break
        if branches and frame:
            print(f'tail-branch-check: {name} branches to {branches[0]} but has a frame')
            bad += 1
    sys.exit(1 if bad else 0)


if __name__ == '__main__':
    main()
