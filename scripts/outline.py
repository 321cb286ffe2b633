#!/usr/bin/env python3
"""Share the straight-line instruction sequences that the never-run functions repeat.

The functions built for the least size enter and return through the shared code of
arch/powerpc/lib/frame_return.S (scripts/multiple-words.py writes their prologues and returns
so): the entry stores the return address in the caller's frame and the shared return reloads
it from there. From the entry's call on, the link register holds nothing such a function
needs, so a sequence of its instructions that occurs several times can be moved into a
function of its own, "SEQUENCE; blr", and each occurrence replaced by "bl" to it: the call
writes only the link register, the moved instructions run in the same order on the same
registers and memory, and the return comes back to the instruction after the call.

The functions that keep frames of their own (the ones built for speed, which the figures run)
share theirs the same way with --own: once such a function has stored its return address in
its frame, the link register holds nothing it needs until a return loads the address back. Only
where no boot of `make bench` runs them, though: the list --own reads names the functions that
a profile has seen, each with the bodies whose places a profile ran and the source positions
of those places (scripts/outline-veto.py), and those places stay as they were, so the paths the
figures take keep their instructions. A function the list does not name (a new one) shares
nothing.

Two kinds of sequence end in a branch, and their bodies need no return of their own:
- "SEQUENCE; bl CALLEE" becomes "bl BODY", the body "SEQUENCE; b CALLEE": the body's call
  wrote the link register with the address after "bl BODY", the body leaves it alone, and the
  callee returns there, where it returned after its own call before. The callee sees the same
  registers, the same stack pointer (its arguments in the caller's frame included) and, as its
  return address, an address in the same function: what records its caller (an allocation's
  owner, a sleeping task's wait channel) names the same function.
- "SEQUENCE; b __varnu_frame_return_N_F" (or "...; addi 11,1,F; b __varnu_frame_return_N"
  for a frame without a return of its size), a path's end, becomes "b BODY", the body
  the same instructions: a plain branch, so the link register is not written at all, and the
  shared return reloads the return address from the stack as before.

Usage: outline.py [--own LIST] [--common LIST] [--record SEQ] [--no-tails] ASM_FILE
       (rewritten in place; run after scripts/multiple-words.py)
       outline.py --write-common LIST SEQ...
--common LIST: the sequences that many objects share (scripts/outline-common.txt): their
bodies count as shared (below). --record SEQ: writes the parts of the file's sequences that
another object could share, before any is taken. --own LIST: the functions with frames of
their own that LIST names qualify too (below); LIST (scripts/outline-veto.txt) gives each one a
"SYMBOL BODY@POSITION..." line: a body named without the common prefix, and the source position
(line_key: the .loc in force at the place's first instruction) of a place of it that ran, or
"*" for every place of the body in the function. Such a place, and every instruction of it,
stays where it is.
--write-common: chooses LIST from the
records of all the image's objects, as if they were one file. --no-tails: no sequence ends
in the shared return (to measure what those save).

Why each rule keeps the meaning (anything not matching is left alone):
- Only functions that enter through "bl __varnu_frame_enter_N_F" (or "bl
  __varnu_frame_enter_N") in their first block (no label
  and no branch before it, so every instruction after it runs after it), and that name the
  link register nowhere else, inline assembly included: no mflr (but the "mflr 0" the entry
  stores), mtlr, blr, bclr, blrl, nor mfspr/mtspr of it. Their returns all go through the
  shared code, which reloads the return address from the stack, and their calls already
  overwrite the link register: one more call in between changes nothing they read. Only the
  instructions after the entry's call are taken; before it the link register is the return
  address.
- With --own, also the listed functions with a frame of their own that store the return
  address in their first block: "mflr 0", then "stw 0, N(1)" with at most the frame's push
  ("stwu 1") between, no label and no branch before it, so that every path stores it first.
  Each other instruction of the function that names the link register must be an "mtlr 0"
  followed directly by "blr" or by a branch to another function (a tail call): the return
  address is loaded back and used at once, and nothing runs in between. Any other (a second
  mflr, a conditional return, a return with no reload, a call between the reload and the leave)
  leaves the function alone. Only the instructions after the store are taken; in between, the
  link register is written by the function's own calls anyway, and nothing reads it.
- A function in a COMDAT group is left alone: the linker may keep another object's copy.
- A sequence is consecutive instructions of one block: a label that anything but the debug
  information refers to ends it (a branch target, an address taken), and so do every
  directive but ".loc" (".cfi_*" unwind steps, alignment, data) and inline assembly
  (#APP..#NO_APP: its labels, table entries and special instructions stay where they are).
  It holds no branch or call of any kind (every mnemonic starting with "b") but its last
  instruction, which may be a call "bl SYMBOL" or the branch to the shared return. Such a call
  is direct, to a symbol with no relocation specifier (not through the count register, not to
  a label of the file's code, which would be taken for its own address); not to the shared
  entry or returns (before the entry the link register is the return address); and not followed
  by a label that anything but the debug information or a branch names (a table that records
  the call's return address expects the call before it). Nothing else in it
  moves the link or count register (mflr, mtlr, mfctr, mtctr, mfspr, mtspr), and it holds no trap (the
  bug table looks traps up by address), no system call or interrupt return, no machine-state
  or TLB instruction, and no operand that names the location counter ".", a quoted symbol or
  a relocation other than @ha, @h and @l: nothing in it depends on its own address. The
  outlined body has no unwind information of its own: the kernel's stack traces follow the
  back chain through r1, which the call does not change.
- The debug information stays out of the body: the call keeps the line of the sequence's
  first instruction, the last ".loc" inside the sequence moves after the call (the
  instructions after it keep their line), and the debug labels inside it (the ".Ltmp"
  labels that only the debug sections name) move after the call too, in their order.
- A sequence that names a symbol local to its file (a ".L" label, or a symbol the file defines
  without .globl/.weak: a static, an anonymous namespace's function) is shared only within
  the file, as a local function in a section of its own. One that names only registers and
  global or undefined symbols means the same in every object: its body goes into a COMDAT
  group named by a hash of its exact text, so that the linker keeps one copy of it.
- A function in a special section (start-up text, the scheduler's text, anything but ".text"
  and the function sections ".text.NAME") shares only within the file and puts its bodies in
  the same section, so that what refers into start-up code or data stays in start-up code
  (scripts/section-check.py) and the section's address range keeps all of its code.
- Outlining pays when it saves words in the file: a sequence of L instructions at n places
  that do not overlap becomes n calls and one body of L + 1 words, a gain of n*(L-1) - (L+1)
  (of L words when it ends in a call or the shared return: n*(L-1) - L).
  The sequences are taken greedily, the largest gain first, each place at most once. A body
  of the shared list counts as paid for: the list holds the sequences that pay when the
  places of all the image's objects are counted together (written from a previous build's
  records), and the linker keeps one copy of the COMDAT body for all of them, so each place
  saves L-1 words. Which sequences are listed changes only the size, never the meaning.
- The bodies are ordinary functions in sections of their own: --gc-sections drops one that
  nothing calls, --icf=safe may fold identical ones (nothing takes their address), and the
  functions that call them still fold when they are identical, their calls going to the same
  or to folded bodies.
"""
import hashlib
import heapq
import os
import re
import sys

from asm_lines import FRAME_ENTER, FRAME_PREFIX, FRAME_RETURN, INSN, LABEL, directive, \
    function_ranges, is_comdat, is_inline_end, is_inline_start, is_section, mnemonic, operand_text

ENTER = re.compile(r'^\tbl\s+' + FRAME_ENTER.pattern + r'\s*(#.*)?$')
RETURN = FRAME_RETURN
SYMBOL = re.compile(r'[A-Za-z_.$][\w.$]*')
LTMP = re.compile(r'\.Ltmp\d+\b')
RELOC = re.compile(r'@(\w+)')
DEFINES = re.compile(r'^\t\.(set|equ|lcomm|comm|local)\s+([^\s,]+)')
GLOBAL = re.compile(r'^\t\.(globl|global|weak)\s+([^\s,]+)')
LR_NAMED = re.compile(r'^(mflr|mtlr|b\w*lr\w*[+-]?)$')
SPR = re.compile(r'^(mfspr|mtspr)$')
# Inline assembly may hold several instructions on a line: any word naming the register counts.
APP_LR = re.compile(r'\b(mflr|mtlr|b\w*lr\w*|mfspr|mtspr|lr)\b')

MAX_LEN = 32
CALLS_INIT = '.text.calls_init'
PREFIX = '__varnu_outlined_'
# The position of an --own list entry that stands for every place of its body in the function.
ANY_POSITION = '*'
# Mnemonics that never go into a body (besides every branch and call, which start with "b").
KEEP = ('mflr', 'mtlr', 'mfctr', 'mtctr', 'mfspr', 'mtspr', 'mfmsr', 'mtmsr', 'wrtee', 'wrteei',
        'sc', 'rfi', 'rfci', 'rfmci', 'rfdi', 'isync', 'trap', 'tlbwe', 'tlbre', 'tlbsx',
        'tlbivax', 'tlbsync', 'mfpmr', 'mtpmr')


FILE_LINE = re.compile(r'^\t\.file\s+(\d+)\s+"([^"]*)"(?:\s+"([^"]*)")?')
LOC_LINE = re.compile(r'^\t\.loc\s+(\d+)\s+(\d+)(?:\s+(\d+))?')


def line_key(file, line, column):
    """The short name of a source position, as scripts/outline-veto.py writes it from the line
    table: the file's base name, line and column, hashed to eight hex digits."""
    text = '%s:%d:%d' % (file, int(line), int(column or 0))
    return hashlib.sha1(text.encode()).hexdigest()[:8]


def text_of(line):
    """The instruction as a canonical text: mnemonic and operands, comment and spacing dropped."""
    ops = re.sub(r'\s*,\s*', ', ', operand_text(line).strip())
    return '\t' + mnemonic(line) + (' ' + ops if ops else '')


def operand_symbols(text):
    """The symbols an instruction's operands name (relocation specifiers dropped)."""
    ops = INSN.match(text).group(2)
    return [s for s in SYMBOL.findall(RELOC.sub('', ops))]


def movable(text):
    """Whether the instruction may run from another address with the link register changed."""
    m = mnemonic(text)
    if m.startswith(('b', 'tw', 'td', 'tlb')) or m in KEEP:
        return False
    ops = INSN.match(text).group(2)
    if '"' in ops or re.search(r'(^|[\s,(+-])\.($|[\s,)+-])', ops):
        return False
    return all(r in ('ha', 'h', 'l') for r in RELOC.findall(ops))


def names_lr(line):
    m = mnemonic(line)
    if m is None:
        return False
    if LR_NAMED.match(m):
        return True
    if SPR.match(m):
        ops = [o.strip() for o in operand_text(line).split(',')]
        return '8' in ops
    return False


class Source:
    """One assembly file: its lines, the symbols it keeps local and the debug-only labels."""

    def __init__(self, lines):
        self.lines = lines
        self.defined = set()
        self.exported = set()
        self.code_labels = set()        # .Ltmp labels named outside the debug sections
        self.section_at = []            # the section line in force at each line
        self.loc_at = []                # the key of the source position in force at each line
        files = {}
        loc = ''
        section = '\t.text'
        stack = []
        in_app = False
        for line in lines:
            if is_inline_start(line):
                in_app = True
            elif is_inline_end(line):
                in_app = False
            s = line.rstrip('\n')
            if not in_app:
                if is_section(s):
                    section = s
                elif directive(s) == 'pushsection':
                    stack.append(section)
                    section = s.replace('.pushsection', '.section', 1)
                elif directive(s) == 'popsection' and stack:
                    section = stack.pop()
            self.section_at.append(section)
            m = FILE_LINE.match(s)
            if m:
                name = m.group(3) if m.group(3) is not None else m.group(2)
                files[m.group(1)] = os.path.basename(name)
            m = LOC_LINE.match(s)
            if m:
                loc = line_key(files.get(m.group(1), ''), m.group(2), m.group(3))
            self.loc_at.append(loc)
            m = LABEL.match(s)
            if m:
                self.defined.add(m.group(1))
            m = DEFINES.match(s)
            if m:
                self.defined.add(m.group(2))
            m = GLOBAL.match(s)
            if m:
                self.exported.add(m.group(2))
            if in_app or not debug_section(section):
                m = LABEL.match(s)
                named = s[m.end():] if m else s
                self.code_labels.update(LTMP.findall(named if in_app else named.split('#', 1)[0]))

    def is_local(self, sym):
        return sym.startswith('.L') or (sym in self.defined and sym not in self.exported)

    def debug_only(self, k):
        """Whether line k holds nothing of the code: a line-table step, a comment, a blank line
        or a label that only the debug information names."""
        s = self.lines[k].rstrip('\n')
        return s.startswith('\t.loc') or s.startswith('\t#') or s.startswith('#') or \
            not s.strip() or self.debug_label(self.lines[k])

    def debug_label(self, line):
        m = LABEL.match(line)
        return bool(m) and LTMP.fullmatch(m.group(1)) is not None and m.group(1) not in self.code_labels \
            and line.rstrip('\n') == m.group(0)


def debug_section(section):
    return re.match(r'^\t\.section\s+"?\.debug', section) is not None


def function_class(section):
    """Where a function's bodies go: '' for the ordinary text (a section of its own per body,
    shared across files where it may be), else the function's own section line."""
    m = re.match(r'^\t\.(text)\s*$|^\t\.section\s+"?([^",\s]+)"?\s*(,\s*"([^"]*)")?', section)
    if m:
        name = '.text' if m.group(1) else m.group(2)
        flags = m.group(4)
        if (name == '.text' or name.startswith('.text.')) and name != CALLS_INIT and \
                (flags is None or flags == 'ax'):
            return ''
    return section.rstrip('\n')


def code_lines(src, i, end):
    """The indices of the instructions and labels from line i on, the debug-only lines left out."""
    for k in range(i, end):
        if not src.debug_only(k) and not src.lines[k].startswith('\t.cfi'):
            yield k


def own_save(src, start, end):
    """The line of the return address's store in a function with its own frame: "mflr 0", then
    "stw 0, N(1)" with at most the frame's push between, in its first block (no label or branch
    before it, so every path through the function stores it first); None for any other."""
    seen = None
    for k in code_lines(src, start, end):
        s = src.lines[k].rstrip('\n')
        if LABEL.match(s) and not LABEL.match(s).group(1).startswith('.Lfunc_begin'):
            return None
        m = mnemonic(s)
        if m is None:
            continue
        words = s.split('#')[0].replace(',', ' ').split()
        if seen is None:
            if words == ['mflr', '0']:
                seen = k
            elif m.startswith('b') or names_lr(s):
                return None
            continue
        if m == 'stw' and len(words) == 3 and words[1] == '0' and re.fullmatch(r'-?\d+\(1\)', words[2]):
            return k
        if m != 'stwu' or words[1] != '1':
            return None
    return None


def own_returns(src, save, end):
    """The lines that name the link register in a function with its own frame after its store:
    each "mtlr 0" directly followed by "blr" or by a branch to another function (a tail call),
    which restore the return address and leave. None when another instruction names it: then
    the register may hold something the function needs."""
    lines = src.lines
    out = set()
    pending = None
    for k in code_lines(src, save + 1, end):
        s = lines[k].rstrip('\n')
        m = mnemonic(s)
        if pending is not None:
            ops = operand_text(s).strip() if m else ''
            if m == 'blr' or (m == 'b' and SYMBOL.fullmatch(ops) and not ops.startswith('.L')):
                out.update((pending, k))
                pending = None
                continue
            return None
        if m is None:
            continue
        if s.split('#')[0].split() == ['mtlr', '0']:
            pending = k
        elif names_lr(s):
            return None
    return None if pending is not None else out


def runs_of(src, start, end, tails=True, own=False):
    """The candidate runs of one function: lists of (line index, canonical text), or None when
    the function does not qualify. With own, a function with a frame of its own qualifies too,
    from the store of its return address on."""
    section = src.section_at[start]
    if is_comdat(section):
        return None
    lines = src.lines
    enter = None
    for i in range(start, end):
        line = lines[i]
        if ENTER.match(line):
            enter = i
            break
        if i > start and (LABEL.match(line) and not src.debug_label(line) and
                          not LABEL.match(line).group(1).startswith('.Lfunc_begin')):
            break
        m = mnemonic(line)
        if m and (m.startswith('b') or is_inline_start(line)):
            break
    if enter is None:
        enter = own_save(src, start, end) if own else None
        if enter is None:
            return None
        returns = own_returns(src, enter, end)
        if returns is None:
            return None
    else:
        returns = set()
    mflr = [i for i in range(start, enter) if names_lr(lines[i])]
    if len(mflr) != 1 or lines[mflr[0]].split('#')[0].split() != ['mflr', '0']:
        return None
    in_app = False
    for i in range(start, end):
        line = lines[i]
        if is_inline_start(line):
            in_app = True
        elif is_inline_end(line):
            in_app = False
        elif i not in mflr and i not in returns and (names_lr(line) or (in_app and APP_LR.search(line))):
            return None
    runs = []
    run = []
    in_app = False
    for i in range(enter + 1, end):
        line = lines[i]
        s = line.rstrip('\n')
        if is_inline_start(s):
            in_app = True
        if in_app:
            if is_inline_end(s):
                in_app = False
            if run:
                runs.append(run)
            run = []
            continue
        if src.debug_only(i):
            continue
        if INSN.match(s) and movable(s):
            run.append((i, text_of(s)))
            continue
        if INSN.match(s) and run_end(src, i, tails):
            run.append((i, text_of(s)))
        if run:
            runs.append(run)
        run = []
    if run:
        runs.append(run)
    return [r for r in runs if len(r) >= 2]


def run_end(src, i, tails):
    """Whether the instruction at line i may end a sequence: a direct call to a symbol (not
    the shared entry, not to a label of this file's code) whose return address nothing names,
    or, with tails, the branch to the shared return."""
    line = src.lines[i]
    m = mnemonic(line)
    ops = operand_text(line).strip()
    if m == 'b':
        return tails and RETURN.fullmatch(ops) is not None
    if m != 'bl' or not SYMBOL.fullmatch(ops) or ops.startswith(('.L', FRAME_PREFIX)):
        return False
    # The instruction after the call is its return address: a label there that anything but
    # the debug information or a branch names (a table of call sites, an address taken) keeps
    # the call where it is.
    for k in range(i + 1, len(src.lines)):
        if src.debug_only(k):
            continue
        label = LABEL.match(src.lines[k].rstrip('\n'))
        return label is None or label.group(1).startswith('.LBB')
    return True


def ends_in_branch(texts):
    """Whether a sequence ends in a call or branch: its body needs no return of its own."""
    return mnemonic(texts[-1]) in ('b', 'bl')


def gain(n, texts, shared=False):
    """Words saved by n calls in place of a sequence of instructions, with the body's words
    counted unless it is shared with the other objects: the sequence and its return, or the
    sequence alone when it ends in a call or branch (which becomes the body's last branch)."""
    return n * (len(texts) - 1) - (0 if shared else len(texts) + (0 if ends_in_branch(texts) else 1))


def choose(all_runs, shared=frozenset(), vetoed=None, locs=None):
    """Greedy choice of sequences: returns {key: [(run, i)]}, key = (class, texts), all_runs
    a list of (class, [(line, text)]); shared: the texts whose bodies count as shared; vetoed:
    for each run, {body: the source positions of its places that ran}; locs: for each run, the
    source position of each instruction."""
    places = {}
    used = [[False] * len(run) for _, run in all_runs]
    for r, (cls, run) in enumerate(all_runs):
        texts = [t for _, t in run]
        no = vetoed[r] if vetoed else {}
        for i in range(len(texts)):
            for length in range(2, min(MAX_LEN, len(texts) - i) + 1):
                key = (cls, tuple(texts[i:i + length]))
                at = no.get(body_name(key, False), no.get(body_name(key, True))) if no else None
                if at is not None and (locs[r][i] in at or ANY_POSITION in at):
                    # A place of a body that ran, at the position where it ran, stays as it is:
                    # no other sequence takes its instructions either (a part of one that ran
                    # runs as well).
                    for k in range(i, i + length):
                        used[r][k] = True
                    continue
                places.setdefault(key, []).append((r, i))

    def key_gain(key, n):
        return gain(n, key[1], key[0] == '' and key[1] in shared)

    def free_places(key):
        length = len(key[1])
        out = []
        last = {}
        for r, i in places[key]:
            if i < last.get(r, -1):
                continue                    # overlaps the previous place in this run
            if any(used[r][i:i + length]):
                continue
            out.append((r, i))
            last[r] = i + length
        return out

    heap = [(-key_gain(k, len(v)), -len(k[1]), k) for k, v in places.items() if key_gain(k, len(v)) > 0]
    heapq.heapify(heap)
    chosen = {}
    while heap:
        _, _, key = heapq.heappop(heap)
        free = free_places(key)
        g = key_gain(key, len(free))
        if g <= 0:
            continue
        if heap and (-g, -len(key[1]), key) > heap[0]:
            heapq.heappush(heap, (-g, -len(key[1]), key))
            continue
        chosen[key] = free
        for r, i in free:
            for k in range(i, i + len(key[1])):
                used[r][k] = True
    return chosen


def body_name(key, local):
    h = hashlib.sha1(('\n'.join(key[1]) + '\n' + key[0]).encode('latin-1')).hexdigest()[:16]
    return PREFIX + ('l' if local else '') + h


def shareable_segments(src, all_runs):
    """The parts of the ordinary text's runs that name no local symbol: what another object
    could share (scripts/outline-common.txt is chosen from them)."""
    out = []
    for cls, run in all_runs:
        if cls:
            continue
        seg = []
        for _, t in run + [(None, None)]:
            if t is not None and not any(src.is_local(s) for s in operand_symbols(t)):
                seg.append(t)
                continue
            if len(seg) >= 2:
                out.append(seg)
            seg = []
    return out


def function_symbol(src, start):
    """The symbol of the function whose .cfi_startproc is at line start."""
    for k in range(start - 1, -1, -1):
        m = LABEL.match(src.lines[k])
        if m and not m.group(1).startswith('.L'):
            return m.group(1)
    return None


def outline(lines, shared=frozenset(), tails=True, own=None):
    """Returns the rewritten lines and the shareable segments of the input. own: the functions
    with frames of their own that may share (scripts/outline-veto.txt), symbol -> {body: the
    source positions of its places that ran}."""
    src = Source(lines)
    all_runs = []
    vetoed = []
    for start, end in function_ranges(src.lines):
        no = (own or {}).get(function_symbol(src, start))
        runs = runs_of(src, start, end, tails, no is not None)
        if runs:
            cls = function_class(src.section_at[start])
            all_runs.extend((cls, run) for run in runs)
            vetoed.extend([no or {}] * len(runs))
    locs = [[src.loc_at[i] for i, _ in run] for _, run in all_runs]
    segments = shareable_segments(src, all_runs)
    chosen = choose(all_runs, shared, vetoed, locs)
    if not chosen:
        return lines, segments
    out = list(lines)
    bodies = []
    for key in sorted(chosen):
        cls, texts = key
        local = cls != '' or any(src.is_local(s) for t in texts for s in operand_symbols(t))
        name = body_name(key, local)
        if cls:
            bodies.append(cls + '\n')
        elif local:
            bodies.append('\t.section\t.text.%s,"ax",@progbits\n' % name)
        else:
            bodies.append('\t.section\t.text.%s,"axG",@progbits,%s,comdat\n\t.weak\t%s\n' % (name, name, name))
        bodies.append('\t.p2align\t2\n\t.type\t%s,@function\n%s:\n' % (name, name))
        end = mnemonic(texts[-1])
        if end == 'bl':
            # The call becomes the body's branch: the callee returns where the body would have.
            bodies.extend(t + '\n' for t in texts[:-1])
            bodies.append('\tb %s\n' % operand_text(texts[-1]).strip())
        else:
            bodies.extend(t + '\n' for t in texts)
            if end != 'b':
                bodies.append('\tblr\n')
        bodies.append('.L%s_end:\n\t.size\t%s, .L%s_end-%s\n' % (name, name, name, name))
        for r, i in chosen[key]:
            run = all_runs[r][1]
            first, last = run[i][0], run[i + len(texts) - 1][0]
            moved = []
            loc = None
            for k in range(first, last + 1):
                line = out[k]
                if line.startswith('\t.loc'):
                    loc = line
                elif src.debug_label(line):
                    moved.append(line)
                out[k] = None
            out[first] = '\t%s %s\n' % ('b' if end == 'b' else 'bl', name)
            if loc is not None:
                moved.append(loc)
            out[last] = ''.join(moved) if moved else None
    return [l for l in out if l is not None] + bodies, segments


def seq_line(texts):
    return ' ; '.join(t.lstrip('\t') for t in texts) + '\n'


def seq_texts(line):
    return tuple('\t' + t for t in line.rstrip('\n').split(' ; '))


def read_own(path):
    """The list of functions with frames of their own (scripts/outline-veto.py): "SYMBOL
    BODY@POSITION..." lines, each body named without the prefix, with the source position
    (line_key) of a place of it that ran; symbol -> {body name: positions}."""
    own = {}
    with open(path) as f:
        for line in f:
            p = line.split()
            if p and not line.startswith('#'):
                bodies = own.setdefault(p[0], {})
                for w in p[1:]:
                    body, _, at = w.partition('@')
                    bodies.setdefault(PREFIX + body, set()).add(at)
    return own


def read_common(path):
    with open(path, encoding='latin-1') as f:
        return frozenset(seq_texts(l) for l in f if l.strip() and not l.startswith('#'))


COMMON_HEADER = """\
# The instruction sequences of the never-run functions that several objects share, one a line
# (instructions separated by " ; "): scripts/outline.py counts each one's body as shared, since
# the linker keeps one copy of it for all the objects (a COMDAT group). Written from a build by
# `make outline-common` (outline.py --write-common): the sequences that the objects' places
# would save words with, their bodies counted once for the image.
"""


def write_common(out_path, seq_paths):
    runs = []
    for path in seq_paths:
        with open(path, encoding='latin-1') as f:
            runs.extend(('', [(None, t) for t in seq_texts(l)]) for l in f if l.strip())
    chosen = choose(runs)
    with open(out_path, 'w', encoding='latin-1') as f:
        f.write(COMMON_HEADER)
        f.writelines(seq_line(key[1]) for key in sorted(chosen))


def main():
    args = sys.argv[1:]
    if args and args[0] == '--write-common':
        write_common(args[1], args[2:])
        return
    shared = frozenset()
    record = None
    tails = True
    own = None
    while args and args[0].startswith('--'):
        opt = args.pop(0)
        if opt == '--common':
            shared = read_common(args.pop(0))
        elif opt == '--record':
            record = args.pop(0)
        elif opt == '--no-tails':
            tails = False
        elif opt == '--own':
            own = read_own(args.pop(0))
        else:
            sys.exit('outline.py: unknown option ' + opt)
    path = args[0]
    with open(path, encoding='latin-1') as f:
        lines = f.readlines()
    new, segments = outline(lines, shared, tails, own)
    if new is not lines:
        with open(path, 'w', encoding='latin-1') as f:
            f.writelines(new)
    if record:
        with open(record, 'w', encoding='latin-1') as f:
            f.writelines(seq_line(s) for s in segments)


if __name__ == '__main__':
    main()
