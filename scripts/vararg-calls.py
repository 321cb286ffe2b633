#!/usr/bin/env python3
"""Drop the floating-point flag that the compiler sets up for each call with variable arguments.

The calling convention has a caller of a function with variable arguments say in condition
bit 6 whether it passed floating-point arguments in registers ("crxor 6, 6, 6" for none), so that
the callee's prologue knows whether to store the floating-point argument registers for va_arg.
The kernel and its dependencies are built for software floating point: no function has
floating-point argument registers to store, and the compiler's variadic prologues test no
condition bit (tests/scripts/vararg_calls_test.py checks that they do not). The flag is set up
before every call of printk and the other formatting functions, one instruction each (about
3,000 in the image), and read by nothing: this pass removes it from the compiler's assembly.

Usage: vararg-calls.py ASM_FILE   (rewritten in place; after scripts/multiple-words.py)

Why the removal keeps the meaning (any other flag set-up is left alone):
- The call must follow in the same block: between the set-up and a "bl" or "bctrl" only
  instructions that neither branch nor name a condition register field or bit (no compare, no
  condition-register logic or move, no isel, no signal-processing compare), with the compiler's
  debug labels and directives among them. Inline assembly ends the search.
- Condition field 1, which holds bit 6, is volatile across calls: after the call nothing may
  rely on the value the set-up gave it, so a callee that does not read it is the only reader.
"""
import sys

from asm_lines import function_ranges, is_block_label, is_inline_start, is_insn, mnemonic

FLAG_SETUP = '\tcrxor 6, 6, 6'
CALLS = ('bl', 'bctrl')
# Instructions that read or write condition register fields or bits.
CR_PREFIXES = ('cr', 'cmp', 'mcr', 'mfcr', 'mfocrf', 'mtcr', 'mtocrf', 'isel', 'ev', 'efs', 'efd')


def removable(body, k):
    """Whether the flag set-up at body[k] is followed by a call it only serves."""
    for line in body[k + 1:]:
        if is_inline_start(line):
            return False
        if is_block_label(line):
            return False
        if not is_insn(line):
            continue
        op = mnemonic(line)
        if op in CALLS:
            return True
        if op.startswith('b') or op.startswith(CR_PREFIXES) or op in ('rfi', 'sc', 'trap', 'tw', 'twi'):
            return False
    return False


def rewrite(lines):
    out = []
    done = 0
    removed = 0
    for start, end in function_ranges(lines):
        out.extend(lines[done:start])
        body = lines[start:end]
        for k, line in enumerate(body):
            if line.rstrip('\n') == FLAG_SETUP and removable(body, k):
                removed += 1
                continue
            out.append(line)
        done = end
    out.extend(lines[done:])
    return out, removed


def main():
    path = sys.argv[1]
    with open(path, encoding='latin-1') as f:
        lines = f.readlines()
    out, removed = rewrite(lines)
    if removed:
        with open(path, 'w', encoding='latin-1') as f:
            f.writelines(out)


if __name__ == '__main__':
    main()
