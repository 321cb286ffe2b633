#!/usr/bin/env python3
"""Rewrite the compiler's register saves and restores as store/load multiple.

The compiler saves each callee-saved register a function uses with its own store in the
prologue and reloads each with its own load in every epilogue: a function that keeps r19..r30
spends 24 instructions on it. The e500 has one instruction for each side (stmw/lmw rN move
rN..r31 to or from consecutive words), which is what a build for size wants. The compiler
never emits them, so this pass rewrites its assembly output before it is assembled.

Usage: multiple-words.py [[--rare LIST SOURCE] --rsp RSP | --size [--never-run LIST] | --all-cold] ASM_FILE
       (rewritten in place)

Every function gets the store and load multiple, those the benchmarks time too: they move the
same words as the separate stores and loads, in one instruction each way (the figures of `make
bench`, which count instructions, count one for each). Only the functions that the benchmarks
never or rarely run also enter and return through the shared code, which adds instructions to
each call.

--rsp RSP: the source's compiler response file (written by scripts/cold-functions.py): the
functions it builds for the least size (never run by the benchmarks) also enter and return
through the shared code of arch/powerpc/lib/frame_return.S ("bl __varnu_frame_enter_N_F" in
place of the return address's store, the frame's push and the stmw; "b
__varnu_frame_return_N_F" in place of the lmw, the return address's reload, the frame's release
and the return; for a frame of more than FRAME_STUB_MAX bytes, the code of any size, "li 12,-F;
bl __varnu_frame_enter_N" and "addi 11,1,F; b __varnu_frame_return_N").
--size: a source built for the least size (-Oz), none of whose functions the figures time:
every function enters and returns through the shared code, except the out-of-line copies of
inline and template functions (those in a COMDAT group). Of the copies that several objects
emit the linker keeps one, whichever it meets first, and the figures' fast paths call it: such
a copy keeps its own entry and return, as a copy from a source built for speed has them.
--rare LIST SOURCE (before --rsp): the functions that the list names for SOURCE
(scripts/rare-functions.txt, "SOURCE SYMBOL" lines: never or rarely run, but built at the
source's level because the compiler inlines them into functions that run more) enter and return
through the shared code too: the rewrite changes only their own code, not the inlined copies.
--never-run LIST (with --size): the copies whose function the list names (scripts/cold-functions.txt,
"SOURCE SYMBOL" lines: no benchmark boot runs it, whichever object's copy the image took) enter
and return through the shared code as well.
--all-cold: every function is treated as built for the least size (the dependencies that no
figure runs).
--no-returns: no shared entries or returns (to measure the store and load multiple alone).

Why the rewrite keeps the meaning, function by function (anything not matching is left alone):
- The saved set is read from the frame's unwind directives (.cfi_offset), the frame size from
  the stack update (stwu 1,-F(1)) and its .cfi_def_cfa_offset. The set must be rN..r30 or
  rN..r31 with at least two registers (one in a function that returns through the shared
  ends), at the fixed slots F-4*(32-K) for rK.
- r31 is the last register the allocator hands out, so most functions save rN..r30 and leave
  r31's slot (F-4) unused: the stmw also stores r31 there and the lmw loads it back, the value it
  had at entry: a function changes no callee-saved register it does not save. The frame's
  other objects lie below the save area, and a function that addresses the save area through
  r1 other than by the saves and reloads (or copies r1) is left alone.
- Prologue: every saved register is stored once in the entry block, each before the function
  first writes it. At the first of those stores none of them has changed yet, so one stmw
  there stores the same values to the same words, and the other stores go.
- Epilogue: a block that reloads the whole set gets one lmw at the place of its last reload.
  Between the first and the last reload nothing may name a register already reloaded (it would
  now see the function's value, not the caller's), write r1, branch or be a branch target.
"""
import re
import sys

from asm_lines import FRAME_PREFIX, SYMBOL_LABEL, directive, function_ranges, is_block_label, is_comdat, \
    is_insn, is_section, mnemonic, operand_text, register_operands, with_file_checksums

STW = re.compile(r'^\tstw (\d+), (-?\d+)\(1\)(\s|$)')
LWZ = re.compile(r'^\tlwz (\d+), (-?\d+)\(1\)(\s|$)')
STWU = re.compile(r'^\tstwu 1, -(\d+)\(1\)(\s|$)')
CFA = re.compile(r'^\t\.cfi_def_cfa_offset (\d+)\s*$')
CFI_OFF = re.compile(r'^\t\.cfi_offset r(\d+), (-?\d+)\s*$')
MEM_R1 = re.compile(r'(-?\d+)\(1\)')
TOKEN = re.compile(r'[,()\s]+')


def operands(line):
    return [t for t in TOKEN.split(operand_text(line)) if t]


def is_branch(line):
    return is_insn(line) and mnemonic(line).startswith('b')


def writes_r1(line):
    """Whether the instruction may change r1 (conservative: a first operand of 1 counts)."""
    if not is_insn(line):
        return False
    ops = operands(line)
    m = mnemonic(line)
    if m.endswith('u') or m.endswith('ux'):
        return '1' in ops
    # Stores, and the compares and condition-register operations whose first operand is a
    # condition field, write no general register.
    if m.startswith(('st', 'cmp', 'cr', 'mtcr', 'mtlr', 'mtctr', 'tw', 'dcb', 'icb')):
        return False
    return bool(ops) and ops[0] == '1'


def rewrite_function(lines, cold):
    """lines: the function's lines from .cfi_startproc to .cfi_endproc. Returns new lines or None."""
    frame = None
    saved = {}
    for line in lines:
        m = STWU.match(line)
        if m and frame is None:
            frame = int(m.group(1))
            continue
        m = CFI_OFF.match(line)
        if m:
            saved[int(m.group(1))] = int(m.group(2))
    if frame is None:
        return None
    if not saved:
        return frame_returns(frame_entry(list(lines), frame, None), frame, None) if cold else None
    regs = sorted(saved)
    low = regs[0]
    # One saved register gains nothing from stmw, except in a function whose returns go
    # through the shared ends below (they reload from rN up).
    if low < 14 or (len(regs) < 2 and not cold) or regs != list(range(low, regs[-1] + 1)) \
            or regs[-1] not in (30, 31):
        return None
    for k in regs:
        if frame + saved[k] != frame - 4 * (32 - k):
            return None
    slot = {k: frame - 4 * (32 - k) for k in range(low, 32)}
    area_lo = slot[low]
    with_hole = 31 not in saved

    # Nothing but the saves and reloads may address the save area (r31's unused word included).
    for line in lines:
        if not is_insn(line):
            continue
        if line.startswith('\t#'):
            continue
        ops = operands(line)
        sm = STW.match(line)
        lm = LWZ.match(line)
        if sm and int(sm.group(1)) in saved and int(sm.group(2)) == slot[int(sm.group(1))]:
            continue
        if lm and int(lm.group(1)) in saved and int(lm.group(2)) == slot[int(lm.group(1))]:
            continue
        for off in MEM_R1.findall(operand_text(line)):
            if area_lo <= int(off) < frame:
                return None
        m = mnemonic(line)
        if m in ('addi', 'la', 'addic') and len(ops) >= 3 and ops[1] == '1':
            if ops[0] == '1' and ops[2] == str(frame):
                continue                    # the epilogue's frame release
            try:
                if int(ops[2]) >= area_lo:
                    return None
            except ValueError:
                return None
        elif '1' in ops[1:] and m in ('mr', 'add', 'stwux', 'lwzux', 'lwzx', 'stwx', 'subf'):
            # r1 copied or indexed: the frame's words may be reached another way.
            return None

    out = list(lines)
    # Prologue: the entry block runs from the start to the first branch or block label.
    first = None
    stores = {}
    for i, line in enumerate(out):
        # Inline assembly writes only the registers it declares, and a declared callee-saved
        # one is saved before it like any other write: it may sit among the stores.
        if i > 0 and (is_block_label(line) or is_branch(line)):
            break
        sm = STW.match(line)
        if sm:
            k = int(sm.group(1))
            if k in saved and int(sm.group(2)) == slot[k]:
                if k in stores:
                    return None
                stores[k] = i
                if first is None:
                    first = i
        if first is not None and writes_r1(line):
            return None
    if set(stores) != set(saved):
        return None
    # The stwu must come before the stores (slots are relative to the new r1).
    out[first] = '\tstmw %d, %d(1)\n' % (low, slot[low])
    for k, i in stores.items():
        if i != first:
            out[i] = None

    # Epilogues.
    i = 0
    n = len(out)
    while i < n:
        line = out[i]
        lm = LWZ.match(line) if line is not None else None
        if not (lm and int(lm.group(1)) in saved and int(lm.group(2)) == slot[int(lm.group(1))]):
            i += 1
            continue
        loads = {}
        restored = set()
        j = i
        ok = True
        last = None
        while j < n:
            l = out[j]
            if l is None:
                j += 1
                continue
            if is_block_label(l) or is_branch(l) or '#APP' in l:
                break
            m2 = LWZ.match(l)
            if m2 and int(m2.group(1)) in saved and int(m2.group(2)) == slot[int(m2.group(1))]:
                k = int(m2.group(1))
                if k in loads:
                    ok = False
                    break
                loads[k] = j
                restored.add(k)
                last = j
                if len(loads) == len(saved):
                    break
            elif is_insn(l) and not l.startswith('\t#'):
                ops = operands(l)
                if writes_r1(l) or any(str(k) in ops for k in restored):
                    ok = False
                    break
            j += 1
        if ok and len(loads) == len(saved):
            for k, idx in loads.items():
                out[idx] = None
            out[last] = '\tlmw %d, %d(1)\n' % (low, slot[low])
            i = last + 1
        else:
            i = j + 1 if j > i else i + 1
    out = [l for l in out if l is not None]
    return frame_returns(frame_entry(out, frame, low), frame, low) if cold else out


def frame_entry(out, frame, low):
    """The prologue of a function built for the least size goes through one shared entry:
    "bl __varnu_frame_enter_N_F" (frame_call) for "stw 0,4(1); stwu 1,-F(1); stmw N,..(1)", after
    the "mflr 0" that stays. The return address may also be stored after the push, into the
    same word ("stwu 1,-F(1); stw 0,F+4(1)", as clang 16 orders them). The instructions among
    them, which now run before the frame exists, may not name r0 (the return address until it
    is stored), r1, r11 nor r12. A frame with no register saved (low None) has no stmw: its
    entry is the two stores, and it goes through shared code only where its size has its own
    (__varnu_frame_enter_32_F)."""
    if low is None and not sized(frame):
        return out
    stmw = None if low is None else '\tstmw %d, %d(1)' % (low, frame - 4 * (32 - low))
    at = {}
    for i, line in enumerate(out):
        if i > 0 and (is_block_label(line) or is_branch(line)):
            break
        text = line.rstrip('\n').split('#')[0].rstrip()
        if text == '\tmflr 0' and 'mflr' not in at:
            at['mflr'] = i
        elif text == '\tstw 0, %d(1)' % (frame + 4 if 'push' in at else 4) and 'lr' not in at:
            at['lr'] = i
        elif text == '\tstwu 1, -%d(1)' % frame and 'push' not in at:
            at['push'] = i
        elif stmw and text == stmw:
            at['stmw'] = i
            break
        if not stmw and len(at) == 3:
            break
    if not stmw and len(at) == 3:
        at['stmw'] = max(at['lr'], at['push'])
    if len(at) != 4 or not at['mflr'] < min(at['lr'], at['push']) or \
            max(at['lr'], at['push']) > at['stmw']:
        return out
    # The entry of the frame's size uses r0 and r1 only; that of any size r11 and r12 too.
    scratch = (0, 1) if sized(frame) else (0, 1, 11, 12)
    for i in range(at['mflr'] + 1, at['stmw']):
        line = out[i]
        if i in (at['lr'], at['push']) or not is_insn(line):
            continue
        if '#APP' in line or names_registers(line, scratch):
            return out
    if any('#APP' in out[i] for i in range(at['mflr'], at['stmw'])):
        return out
    result = list(out)
    result[at['lr']] = None
    result[at['push']] = None
    result[at['stmw']] = frame_call('bl', 'enter', 32 if low is None else low, frame,
                                    '\tli 12, -%d\n' % frame)
    return [l for l in result if l is not None]


# The largest frame whose size has shared code of its own (arch/powerpc/lib/frame_return.S).
FRAME_STUB_MAX = 1024


def sized(frame):
    """Whether frame_return.S has an entry and a return of the frame's size."""
    return frame % 16 == 0 and frame <= FRAME_STUB_MAX


def frame_call(branch, kind, low, frame, setup):
    """The call of a shared entry or the branch to a shared return for registers rLOW..r31
    (none for 32) and a frame of FRAME bytes: the one of that size where frame_return.S has it,
    otherwise SETUP (the size in r12 or the frame's top in r11) and the one of any size."""
    if sized(frame):
        return '\t%s %s%s_%d_%d\n' % (branch, FRAME_PREFIX, kind, low, frame)
    return '%s\t%s %s%s%s\n' % (setup, branch, FRAME_PREFIX, kind, '' if low == 32 else '_%d' % low)


SPECIAL_LR = re.compile(r'^\tlwz 0, (\d+)\(1\)(\s|$)')
SPECIAL_POP = re.compile(r'^\taddi 1, 1, (\d+)(\s|$)')
SPECIAL_MTLR = re.compile(r'^\tmtlr 0(\s|$)')
SPECIAL_BLR = re.compile(r'^\tblr(\s|$)')


def names_registers(line, regs):
    """Whether the instruction may read or write one of regs (conservative: a number in a
    register's place counts, constants and displacements do not)."""
    named = register_operands(line)
    return any(r in named for r in regs)


def frame_returns(out, frame, low):
    """The returns of a function built for the least size (never run by the benchmarks) go
    through one shared end: "b __varnu_frame_return_N_F" (frame_call) for the five
    instructions "lmw N,..(1); lwz 0,F+4(1); addi 1,1,F; mtlr 0; blr" (without the lmw where
    nothing is saved: N is 32). The instructions among them, moved before the branch, may not
    name r0, r1, r11 nor a reloaded register."""
    lmw = None if low is None else '\tlmw %d, %d(1)' % (low, frame - 4 * (32 - low))
    touched = ({0, 1} if sized(frame) else {0, 1, 11}) | (set() if low is None else set(range(low, 32)))
    result = list(out)
    for b, line in enumerate(out):
        if not SPECIAL_BLR.match(line):
            continue
        # Walk back over the block's end to the first of the special instructions.
        found = {}
        others = []
        k = b - 1
        while k >= 0:
            l = out[k]
            if is_block_label(l) or is_branch(l) or '#APP' in l or (directive(l) or '').startswith('cfi'):
                break
            if lmw and l.rstrip('\n').split('#')[0].rstrip() == lmw:
                found['lmw'] = k
            elif SPECIAL_LR.match(l) and int(SPECIAL_LR.match(l).group(1)) == frame + 4:
                found['lr'] = k
            elif SPECIAL_POP.match(l) and int(SPECIAL_POP.match(l).group(1)) == frame:
                found['pop'] = k
            elif SPECIAL_MTLR.match(l):
                found['mtlr'] = k
            elif is_insn(l):
                others.append(k)
            need = {'lr', 'pop', 'mtlr'} | ({'lmw'} if lmw else set())
            if set(found) == need:
                break
            k -= 1
        need = {'lr', 'pop', 'mtlr'} | ({'lmw'} if lmw else set())
        if set(found) != need:
            continue
        start = min(found.values())
        if any(o > start and names_registers(out[o], touched) for o in others):
            continue
        for idx in found.values():
            result[idx] = None
        result[b] = frame_call('b', 'return', 32 if low is None else low, frame,
                               '\taddi 11, 1, %d\n' % frame)
    return [l for l in result if l is not None]


def listed_symbols(listing, source=None):
    """The symbols of a "SOURCE SYMBOL" list, of SOURCE's lines alone where it is given."""
    with open(listing) as f:
        return {p[1] for p in (line.split() for line in f)
                if len(p) == 2 and not p[0].startswith('#') and source in (None, p[0])}


def main():
    args = sys.argv[1:]
    cold = set()                # functions built for the least size
    all_cold = False
    own_comdat = False          # --size: COMDAT copies keep their own entries and returns
    no_returns = False
    never_run = set()           # --never-run: COMDAT copies that take the shared code all the same
    rare = set()                # --rare: a speed source's rarely run functions at its own level
    while args and args[0].startswith('--'):
        opt = args.pop(0)
        if opt == '--all-cold':
            all_cold = True
            continue
        if opt == '--size':
            all_cold = own_comdat = True
            continue
        if opt == '--no-returns':       # measuring: the store and load multiple alone
            no_returns = True
            continue
        if opt == '--rare':
            listing, source = args.pop(0), args.pop(0)
            rare = listed_symbols(listing, source)
            continue
        if opt == '--never-run':
            never_run = listed_symbols(args.pop(0))
            continue
        rsp = args.pop(0)
        listed = {}
        try:
            with open(rsp) as f:
                for name, attr in re.findall(r'-force-attribute=([^:\s]+):(\w+)', f.read()):
                    if attr in ('minsize', 'optsize'):
                        listed[name] = attr
        except FileNotFoundError:
            pass
        cold = {n for n, a in listed.items() if a == 'minsize'} | rare
    path = args[0]
    with open(path, encoding='latin-1') as f:
        src = with_file_checksums(f.readlines())
    out = []
    name = None
    comdat = False              # the current section is a COMDAT group's
    done = 0
    for start, end in function_ranges(src):
        # The function's name and section: the last symbol label and section line before it.
        for line in src[done:start]:
            if is_section(line):
                comdat = is_comdat(line)
            m = SYMBOL_LABEL.match(line)
            if m and not m.group(1).startswith('.L'):
                name = m.group(1)
        out.extend(src[done:start])
        body = src[start:end]
        new = rewrite_function(body, not no_returns and
                               not (own_comdat and comdat and name not in never_run) and
                               (all_cold or name in cold))
        out.extend(body if new is None else new)
        done = end
    out.extend(src[done:])
    with open(path, 'w', encoding='latin-1') as f:
        f.writelines(out)


if __name__ == '__main__':
    main()
