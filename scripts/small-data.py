#!/usr/bin/env python3
"""Address the kernel's most used variables from r13 instead of building each address.

The compiler builds a variable's address in two halves: "lis rX, v@ha", then "addi rY, rX, v@l"
or a load or store "lwz rY, v@l(rX)". Kernel code runs with r13 = 0xc0000000 (head_e500.S: each
exception entry stores the interrupted r13 and sets it, each return loads it back), and the
variables of scripts/small-data.txt lie below 0xc0008000 (varnu.lds: .small.data). For such a
variable, r13 plus the sign-extended low half of its address is the address: its uses take r13
as their base ("addi rY, 13, v@l", "lwz rY, v@l(13)") and the "lis" goes where nothing else
reads it. A variable's access takes one instruction less, and four bytes less each time. The
list also names constants that the code builds in two instructions, "lis rX, HI" and
"ori rY, rX, LO": __varnu_small_const_HHHHLLLL, a word in the small data that each object
loading it defines in a group of its own (the linker keeps one), and "lwz rY, ...@l(13)" in the
place of the "ori".

Usage:
  small-data.py LIST ASM_FILE          rewrites the compiler's assembly in place (after
                                       scripts/vararg-calls.py, before scripts/outline.py)
  small-data.py --script LIST          prints the linker script lines that place the variables
  small-data.py --check LIST IMAGE     checks that every variable of those names lies in reach
  small-data.py --choose CAPACITY CONSTANT_ROOM LDS OBJECT...
                                       prints a list: the variables whose uses in the objects'
                                       code save the most bytes for the room they take (with
                                       the names the linker script LDS defines as a variable
                                       plus an offset, "jiffies = jiffies_64 + 4"), then the
                                       constants so, in a room of their own

LIST holds one variable a line, "NAME SIZE" ('#' starts a comment): NAME is the variable's
symbol, whose section the compiler names .data.NAME or .bss.NAME (a constant's is
.small.const.NAME), and SIZE its size in bytes.

Why the rewrite keeps the meaning:
- A use names a listed variable, plus at most SIZE bytes or minus at most 32 KB: a member, the
  end, or the start of a record that holds it. The check of the linked image (--check) makes
  sure that each variable of the name lies at or above 0xc0000000 and SIZE bytes below
  0xc0008000, so r13 plus the sign-extended low half is the address.
- The compiler pairs each v@l with the v@ha that the base register holds at that point, so a
  use stays right on its own once it takes r13: the rewrite of the uses needs no analysis.
  Uses inside inline assembly stay as they are. A use with an update of the base ("lwzu")
  leaves the variable's address in its base register: it takes r13 when every later read of
  that register in its block is a load or store at a displacement within the variable, and the
  register is written again, or dead (at a return, a branch or the block's end), before anything
  else reads it; those loads and stores take r13 too, with the displacement added to the
  variable's offset.
- A constant's "ori" becomes the load when it is the next instruction of the block that names
  the "lis" register, so that the register holds the high half alone there.
- A "lis" of a listed variable or constant goes when its register is dead right after it, in a
  liveness analysis over the function's blocks made after the uses were rewritten. It is
  conservative:
  every number an instruction names (but a displacement's or an immediate's) counts as a read of
  that register; a call reads the argument registers r3-r10 and a return r3, r4 and every
  register the caller keeps; the shared entry reads r0, r1, r12 and the registers it saves; any
  other call of shared code and any branch the analysis cannot follow (to a register, or out of
  the function) reads every register. Only the instructions known to write their first operand
  (loads, arithmetic, moves) or their base (the update forms) end a register's life, and a call
  those it does not keep (r0, r3-r12).
- A variable's high half is only ever the base of its own low half's uses: it is no value the
  source can name. So for a variable's "lis" the analysis lets a call, a return (conditional
  or not), a tail call and the shared frame return read none of the registers the convention
  passes: the other side never reads a high half there. A jump through CTR is such a tail call
  or a jump to a label of one of the file's jump tables: it goes on to every label they name
  (to every label, where the file takes a block's address). Every instruction of the function
  that names the register still reads it (a copy, a spill, an update form, inline assembly). A
  constant's high half is a number, which may be an argument or a result: its "lis" keeps the
  convention's reads.
"""
import collections
import re
import subprocess
import sys

from asm_lines import FRAME_ENTER, FRAME_RETURN, LABEL, SECTION, SYMBOL_LABEL, is_block_label, \
    is_inline_start, is_insn, marked_lines, mnemonic, operand_text, register_operands

NAME = r'([A-Za-z_.$][\w.$]*)'
ADDEND = r'(?:([+-])(\d+))?'
LIS = re.compile(r'^\tlis (\d+), ' + NAME + ADDEND + r'@ha(\s|$)')
ADDI = re.compile(r'^\taddi (\d+), (\d+), ' + NAME + ADDEND + r'@l(\s|$)')
LA = re.compile(r'^\tla (\d+), ' + NAME + ADDEND + r'@l\((\d+)\)(\s|$)')
MEMORY = re.compile(r'^\t(lwz|lhz|lha|lbz|stw|sth|stb) (\d+), ' + NAME + ADDEND + r'@l\((\d+)\)(\s|$)')
BASE = 13
BELOW = 32768
KERNELBASE = 0xc0000000
REACH = KERNELBASE + 0x8000

# Instructions that write their first operand, a general register, and read only what their
# other operands name.
WRITES_FIRST = re.compile(
    r'^(li|lis|la|mr|lwz|lhz|lha|lbz|lwzx|lhzx|lhax|lbzx|lwbrx|lhbrx|lwarx|addi|addis|addic|add|addc|'
    r'adde|addze|addme|subf|subfc|subfe|subfze|subfme|subfic|sub|subc|neg|and|andc|or|orc|xor|'
    r'nor|nand|eqv|andi|andis|ori|oris|xori|xoris|slw|srw|sraw|srawi|slwi|srwi|rlwinm|rlwnm|'
    r'rotlwi|rotlw|clrlwi|clrrwi|extsb|extsh|extlwi|extrwi|cntlzw|mullw|mulhw|mulhwu|mulli|'
    r'divw|divwu|mfcr|mflr|mfctr|mfspr|mfmsr|mfxer|not|isel\w*)\.?$')
# The loads and stores that also write their base register (the updated address).
UPDATE = re.compile(r'^(lwzu|lhzu|lhau|lbzu|stwu|sthu|stbu)x?$')
ALL = frozenset(range(32))
NONE = frozenset()
ARGUMENTS = frozenset(range(3, 11))
CLOBBERED = frozenset([0] + list(range(3, 13)))
AT_RETURN = frozenset([1, 2, 3, 4] + list(range(13, 32)))
SHARED_CODE = '__varnu_'
# What the shared frame return reads: the frame's top (r11) and the stack pointer.
FRAME_TOP = frozenset([1, 11])


def read_list(path):
    sizes = {}
    with open(path) as f:
        for line in f:
            words = line.split('#', 1)[0].split()
            if words:
                sizes[words[0]] = int(words[1])
    return sizes


def addend(sign, digits):
    """The number of an address's "+N" or "-N" (0 without one)."""
    return (-int(digits) if sign == '-' else int(digits)) if digits else 0


def in_reach(sizes, name, n):
    """Whether NAME+N is a listed variable's address, in the reach of r13."""
    return name in sizes and -BELOW <= n <= sizes[name]


def listed(sizes, name, sign, digits):
    return in_reach(sizes, name, addend(sign, digits))


def address_text(name, sign, digits):
    return offset_text(name, addend(sign, digits))


def offset_text(name, n):
    return name + ('+%d' % n if n > 0 else '-%d' % -n if n < 0 else '')


def rewritten(line, sizes):
    """The use of a listed variable's low half with r13 as its base, or None."""
    m = ADDI.match(line)
    if m and listed(sizes, *m.group(3, 4, 5)):
        return '\taddi %s, %d, %s@l%s' % (m.group(1), BASE, address_text(*m.group(3, 4, 5)), line[m.start(6):])
    m = LA.match(line)
    if m and listed(sizes, *m.group(2, 3, 4)):
        return '\taddi %s, %d, %s@l%s' % (m.group(1), BASE, address_text(*m.group(2, 3, 4)), line[m.start(6):])
    m = MEMORY.match(line)
    if m and listed(sizes, *m.group(3, 4, 5)):
        return '\t%s %s, %s@l(%d)%s' % (m.group(1), m.group(2), address_text(*m.group(3, 4, 5)), BASE,
                                        line[m.start(7):])
    return None


UPDATE_USE = re.compile(r'^\t(lwz|lhz|lha|lbz|stw|sth|stb)u (\d+), ' + NAME + ADDEND + r'@l\((\d+)\)(\s|$)')
PLAIN_USE = re.compile(r'^\t(lwz|lhz|lha|lbz|stw|sth|stb) (\d+), (-?\d+)\((\d+)\)(\s|$)')


def rewritten_update(body, k, sizes, live):
    """{line index: new line} for an update form's use of a listed variable at K and the uses of
    the address it leaves in its base register, or None. The uses must be loads and stores
    through that register in the same block, with the register written afterwards (a load into
    it, a move, a call that does not keep it) or dead where the block ends (LIVE: live_after of
    the function), before anything else reads it: then each takes r13, the update form becomes a
    plain load or store, and the base's "lis" loses its last reader."""
    m = UPDATE_USE.match(body[k])
    if not m or not listed(sizes, *m.group(3, 4, 5)):
        return None
    op, data, name, base = m.group(1), int(m.group(2)), m.group(3), int(m.group(6))
    offset = addend(*m.group(4, 5))
    if data == base:
        return None
    new = {k: '\t%s %d, %s@l(%d)%s' % (op, data, offset_text(name, offset), BASE, body[k][m.start(7):])}
    last = k
    for j in range(k + 1, len(body)):
        line = body[j]
        if is_inline_start(line) or is_block_label(line) or FUNCTION_END.match(line):
            return new if base not in live.get(last, ALL) else None
        if not is_insn(line):
            continue
        if base not in registers(line):
            if mnemonic(line).startswith('b'):
                reads, writes, flow, target = effect(line, False)
                if base in reads:
                    return None
                return new if base in writes or base not in live.get(j, ALL) else None
            last = j
            continue
        u = PLAIN_USE.match(line)
        if u and int(u.group(4)) == base and (u.group(1)[0] == 'l' or int(u.group(2)) != base):
            n = offset + int(u.group(3))
            if not in_reach(sizes, name, n):
                return None
            new[j] = '\t%s %s, %s@l(%d)%s' % (u.group(1), u.group(2), offset_text(name, n), BASE, line[u.start(5):])
            if u.group(1)[0] == 'l' and int(u.group(2)) == base:
                return new
            last = j
            continue
        reads, writes, flow, target = effect(line, False)
        return new if base in writes and base not in reads else None
    return None


def registers(line):
    """The general registers an instruction names, in operand order (asm_lines.register_operands):
    a branch names none, its numbers are condition fields and bits."""
    if mnemonic(line).startswith('b'):
        return []
    return [r for r in register_operands(line) if r < 32]


def effect(line, inline, addresses=False):
    """(reads, writes, flow, target): flow None (on to the next), 'branch' (the target or the
    next), 'jump' (the target), 'return' (out), 'return-or-next', 'anywhere' (any label of the
    function, or out), 'anywhere-or-next'. With ADDRESSES, for the life of a variable's high
    half: a call, a return and a tail call read none of the registers that the convention
    passes, because such a register never holds a high half that the other side reads, and a
    jump through CTR goes to the labels of the jump tables (the module's comment)."""
    op = mnemonic(line).rstrip('+-')
    text = operand_text(line).strip()
    regs = registers(line)
    if op.startswith('b'):
        target = text.split(',')[-1].strip() if text else ''
        local = target.startswith('.L')
        enter = FRAME_ENTER.fullmatch(target) if op == 'bl' else None
        if enter:
            # The shared entry stores the return address (r0), pushes the frame (r1, the size in
            # r12) and stores rN..r31: it reads those alone.
            low = int(enter.group(1))
            return frozenset([0, 1, 12] + list(range(low, 32))), NONE, None, None
        if op in ('bl', 'bla', 'bctrl'):
            if target.startswith(SHARED_CODE) or op == 'bla':
                return ALL, NONE, None, None
            return (NONE if addresses else ARGUMENTS) | frozenset(regs), CLOBBERED, None, None
        if op == 'blr':
            return NONE if addresses else AT_RETURN, NONE, 'return', None
        if addresses and op.endswith('lr'):
            return NONE, NONE, 'return-or-next', None
        if addresses and op.endswith('ctr'):
            # A tail call, or a jump to a label of one of the function's jump tables (inline
            # assembly's: to any label).
            flow = 'anywhere' if inline else 'table'
            return NONE, NONE, flow if op == 'bctr' else flow + '-or-next', None
        if op.endswith('lr') or op.endswith('ctr') or op.endswith('ctrl'):
            return ALL, NONE, 'return' if op == 'bctr' else 'return-or-next', None
        if not local:
            if addresses and op == 'b' and not target.startswith(SHARED_CODE):
                return NONE, NONE, 'return', None
            if addresses and op == 'b' and FRAME_RETURN.fullmatch(target):
                return FRAME_TOP, NONE, 'return', None
            return ALL, NONE, 'return' if op == 'b' else 'return-or-next', None
        # Inline assembly's branches (a patched jump) may go either way.
        return frozenset(regs), NONE, 'jump' if op == 'b' and not inline else 'branch', target
    if op in ('rfi', 'sc', 'trap'):
        return ALL, NONE, None, None
    if op == 'lmw':
        return frozenset([1]), frozenset(range(regs[0], 32)), None, None
    if op == 'stmw':
        return frozenset(range(regs[0], 32)) | {1}, NONE, None, None
    if UPDATE.match(op) and len(regs) >= 2:
        # A load with update writes its target and its base; a store with update its base.
        written = frozenset(regs[:2]) if op.startswith('l') else frozenset(regs[1:2])
        return frozenset(regs[1:]) | (NONE if op.startswith('l') else frozenset(regs[:1])), written, None, None
    if WRITES_FIRST.match(op) and regs:
        return frozenset(regs[1:]), frozenset(regs[:1]) - frozenset(regs[1:]), None, None
    return frozenset(regs), NONE, None, None


def live_after(body, addresses=False, tables=frozenset()):
    """{line index: the registers live right after that instruction} (ADDRESSES: see effect;
    TABLES: the labels that the jump tables name, None for any label)."""
    insns = []
    labels = {}
    anywhere = set()
    table = set()
    for k, line, inline in marked_lines(body):
        if LABEL.match(line):
            anywhere.add(len(insns))
            if tables is not None and LABEL.match(line).group(1) in tables:
                table.add(len(insns))
        if not inline and is_block_label(line):
            labels[LABEL.match(line).group(1)] = len(insns)
        elif is_insn(line):
            insns.append((k,) + effect(line, inline, addresses))
    n = len(insns)
    anywhere = sorted(i for i in anywhere if i < n)
    table = anywhere if tables is None else sorted(i for i in table if i < n)
    succ = []
    for i, (k, reads, writes, flow, target) in enumerate(insns):
        nxt = [i + 1] if flow in (None, 'branch', 'return-or-next', 'anywhere-or-next', 'table-or-next') and \
            i + 1 < n else []
        if flow in ('anywhere', 'anywhere-or-next'):
            succ.append(nxt + anywhere)
        elif flow in ('table', 'table-or-next'):
            succ.append(nxt + table)
        elif flow in ('branch', 'jump'):
            succ.append(nxt + [labels[target]] if target in labels and labels[target] < n else None)
        else:
            succ.append(nxt)
    live_in = [NONE] * n
    live_out = [NONE] * n
    changed = True
    while changed:
        changed = False
        for i in range(n - 1, -1, -1):
            reads, writes = insns[i][1], insns[i][2]
            out = ALL if succ[i] is None else frozenset().union(*[live_in[j] for j in succ[i]])
            inn = reads | (out - writes)
            if inn != live_in[i] or out != live_out[i]:
                live_in[i], live_out[i] = inn, out
                changed = True
    return {insns[i][0]: live_out[i] for i in range(n)}


LIS_CONSTANT = re.compile(r'^\tlis (\d+), (-?\d+)(\s|$)')
ORI = re.compile(r'^\tori (\d+), (\d+), (\d+)(\s|$)')
CONSTANT = '__varnu_small_const_'


def constant_name(value):
    return '%s%08x' % (CONSTANT, value)


def constant_pairs(body):
    """Yields (lis index, ori index, value) for each constant built as "lis rX, HI" and then
    "ori rY, rX, LO", the "ori" the next instruction of the block that names rX (HI not 0: in an
    object's code that is where a relocation goes)."""
    for k, line in enumerate(body):
        m = LIS_CONSTANT.match(line)
        if not m or int(m.group(2)) == 0:
            continue
        reg = int(m.group(1))
        for j in range(k + 1, len(body)):
            other = body[j]
            if is_inline_start(other) or is_block_label(other) or other.startswith('.Lfunc_end'):
                break
            if not is_insn(other):
                continue
            o = ORI.match(other)
            if o and int(o.group(2)) == reg:
                yield k, j, ((int(m.group(2)) & 0xffff) << 16) | int(o.group(3))
                break
            if reg in registers(other) or mnemonic(other).startswith('b'):
                break


def rewrite_function(body, sizes, constants, tables=frozenset()):
    """The function's lines rewritten, and how many "lis" went. A listed constant's "ori" becomes
    a load of the constant from the small data; CONSTANTS gathers the values loaded so."""
    body = list(body)
    for k, line, inline in marked_lines(body):
        if not inline and is_insn(line):
            new = rewritten(line, sizes)
            if new is not None:
                body[k] = new
    updates = [k for k, line, inline in marked_lines(body) if not inline and UPDATE_USE.match(line)]
    # The liveness before these rewrites: each only takes reads away, so it stays conservative.
    live = live_after(body) if updates else {}
    for k in updates:
        new = rewritten_update(body, k, sizes, live)
        for j, text in (new or {}).items():
            body[j] = text
    highs = [k for k, line in enumerate(body)
             if LIS.match(line) and listed(sizes, *LIS.match(line).group(2, 3, 4))]
    for k, j, value in list(constant_pairs(body)):
        name = constant_name(value)
        if name in sizes:
            o = ORI.match(body[j])
            body[j] = '\tlwz %s, %s@l(%d)%s' % (o.group(1), name, BASE, body[j][o.start(4):])
            constants.add(value)
            highs.append(k)
    if not highs:
        return body, 0
    # A variable's high half by the addresses' rules, a constant's by the convention's: each
    # liveness only where a high half of its kind is.
    variables = {k for k in highs if LIS.match(body[k])}
    addresses = live_after(body, addresses=True, tables=tables) if variables else {}
    live = live_after(body) if len(variables) < len(highs) else {}
    dead = {k for k in highs if registers(body[k])[0] not in (addresses if k in variables else live).get(k, ALL)}
    return [line for k, line in enumerate(body) if k not in dead], len(dead)


def constant_definitions(values):
    """The listed constants that the rewritten code loads, each in a group of its own that the
    linker keeps one of for the image."""
    lines = []
    for value in sorted(values):
        name = constant_name(value)
        lines += ['\t.section\t.small.const.%s,"aG",@progbits,%s,comdat\n' % (name, name),
                  '\t.weak\t%s\n' % name, '\t.p2align\t2\n', '\t.type\t%s,@object\n' % name,
                  '%s:\n' % name, '\t.long\t0x%08x\n' % value, '\t.size\t%s, 4\n' % name]
    return lines


FUNCTION_TYPE = re.compile(r'^\t\.type\s+([^\s,]+),\s*@function')
FUNCTION_END = re.compile(r'^\.Lfunc_end\d+:')


def function_ranges(lines):
    """Yields (start, end) for each function: from its label to the compiler's end label (a
    leaf function without a frame has no unwind directives to go by)."""
    functions = set()
    start = None
    for i, line in enumerate(lines):
        m = FUNCTION_TYPE.match(line)
        if m:
            functions.add(m.group(1))
            continue
        m = SYMBOL_LABEL.match(line)
        if m and m.group(1) in functions and start is None:
            start = i
        elif FUNCTION_END.match(line) and start is not None:
            yield start, i
            start = None


JUMP_TABLE = re.compile(r'^\.LJTI\d+_\d+:')
JUMP_TABLE_ENTRY = re.compile(r'^\t\.long\t(\.L[\w.$]+)(-\.LJTI\d+_\d+)?\s*$')


def jump_table_labels(lines):
    """The labels that the compiler's jump tables name, or None where the code takes a block's
    address (a computed goto: a jump through CTR may then go to that block)."""
    labels = set()
    inside = False
    section = ''
    for line in lines:
        m = SECTION.match(line)
        if m:
            section = m.group(2).strip().split(',')[0] if m.group(1) == 'section' else m.group(1)
        elif '.Ltmp' in line and not section.startswith('.debug') and not LABEL.match(line):
            return None
        if JUMP_TABLE.match(line):
            inside = True
            continue
        m = JUMP_TABLE_ENTRY.match(line) if inside else None
        if m:
            labels.add(m.group(1))
        else:
            inside = False
    return frozenset(labels)


def rewrite(lines, sizes):
    out = []
    done = 0
    count = 0
    constants = set()
    tables = jump_table_labels(lines)
    for start, end in function_ranges(lines):
        out.extend(lines[done:start])
        body, n = rewrite_function(lines[start:end], sizes, constants, tables)
        out.extend(body)
        count += n
        done = end
    out.extend(lines[done:])
    return out + constant_definitions(constants), count


# The sections of a variable NAME (the compiler's .data.rel.ro.NAME and .data.rel.NAME hold
# initialised data with addresses in it: varnu.lds places them with .data), and of a constant.
SECTION_KINDS = ('.data.rel.ro.', '.data.rel.', '.data.', '.bss.', '.sdata.', '.sbss.', '.small.const.')
VARIABLE_KINDS = SECTION_KINDS[:6]


def section_variable(section):
    """The variable or constant whose own section SECTION is, or None."""
    for prefix in SECTION_KINDS:
        if section.startswith(prefix):
            return section[len(prefix):]
    return None


def linker_script(sizes):
    """The input sections that hold the listed variables, for varnu.lds's .small.data."""
    lines = ['/* Written by scripts/small-data.py from scripts/small-data.txt. */\n']
    for name in sorted(sizes):
        kinds = ('.small.const.',) if name.startswith(CONSTANT) else VARIABLE_KINDS
        lines.append('\t*(%s)\n' % ' '.join(kind + name for kind in kinds))
    return lines


NM_LINE = re.compile(r'^([0-9a-f]{8}) (?:([0-9a-f]{8}) )?(\w) (\S+)$')


def check(sizes, image):
    """The listed variables that lie out of r13's reach in the linked image, with why."""
    out = subprocess.run(['llvm-nm', '-S', image], check=True, capture_output=True, text=True).stdout
    errors = []
    for line in out.splitlines():
        m = NM_LINE.match(line)
        if not m or m.group(4) not in sizes:
            continue
        name = m.group(4)
        addr = int(m.group(1), 16)
        size = max(int(m.group(2) or '0', 16), sizes[name])
        if addr < KERNELBASE or addr + size >= REACH:
            errors.append('%s at 0x%08x (%d bytes) is outside 0x%08x..0x%08x'
                          % (name, addr, size, KERNELBASE, REACH))
    return errors


# "[Nr] Name Type Address Off Size ES Flg Lk Inf Al" of llvm-readelf -S -W.
READELF_SECTION = re.compile(r'^\s*\[\s*(\d+)\]\s+(\S+)\s+(\w+)\s+[0-9a-f]+\s+[0-9a-f]+\s+([0-9a-f]+)'
                             r'\s+\S+\s+\S*\s+\d+\s+\d+\s+(\d+)\s*$')
READELF_RELOCS = re.compile(r"^Relocation section '\.rela(\S+)'")
READELF_RELOC = re.compile(r'^[0-9a-f]+\s+[0-9a-f]+\s+R_PPC_ADDR16_LO\s+[0-9a-f]+\s+(\S+)')


ALIAS = re.compile(r'^\s*' + NAME + r'\s*=\s*' + NAME + r'\s*\+\s*(\d+)\s*;')
# Other sections a variable's name may have: a constant or a thread's variable of the same name
# in another object, which the small data would not hold.
OTHER_KINDS = re.compile(r'^\.(rodata|tdata|tbss|init\.data|init\.rodata)\.')


DISASSEMBLY_INSN = re.compile(r'^\s+[0-9a-f]+:\s+(\S.*)$')


def constant_sites(objects):
    """{value: how many times the objects' compiled code builds it with "lis" and "ori"} (the
    assembly sources' constants stay as they are written)."""
    sites = collections.Counter()
    objects = [o for o in objects if not o.endswith('.S.o')]
    for start in range(0, len(objects), 200):
        out = subprocess.run(['llvm-objdump', '-d', '--no-show-raw-insn'] + objects[start:start + 200],
                             check=True, capture_output=True, text=True).stdout
        body = []
        for line in out.splitlines() + ['']:
            m = DISASSEMBLY_INSN.match(line)
            if m:
                body.append('\t' + ' '.join(m.group(1).split()) + '\n')
                continue
            for _, _, value in constant_pairs(body):
                sites[value] += 1
            body = []
    return sites


def choose(capacity, constant_room, lds, objects):
    """The list: variables by the bytes their uses' "lis" save for the room they take (a .bss
    variable's room counts twice, for the image stores it there), to CAPACITY bytes, and the
    constants so to CONSTANT_ROOM bytes more. The constants have a room of their own: ranked
    with the variables, they would push out variables of the fast paths for the bytes of code
    that never runs."""
    out = subprocess.run(['llvm-readelf', '-W', '-S', '-r'] + objects, check=True, capture_output=True,
                         text=True).stdout
    size = {}
    uses = collections.Counter()
    kinds = {}
    elsewhere = set()
    code = False
    for line in out.splitlines():
        m = READELF_SECTION.match(line)
        if m:
            name, kind, sz, align = m.group(2), m.group(3), int(m.group(4), 16), int(m.group(5))
            var = section_variable(name)
            if var is not None:
                room = (sz + max(align, 1) - 1) // max(align, 1) * max(align, 1)
                # A constant's group is kept once, however many objects load it.
                size[var] = room if var.startswith(CONSTANT) else size.get(var, 0) + room
                kinds[var] = ('constant' if var.startswith(CONSTANT) else
                              'bss' if kind == 'NOBITS' else 'data')
            other = OTHER_KINDS.match(name)
            if other:
                elsewhere.add(name[other.end():])
            continue
        m = READELF_RELOCS.match(line)
        if m:
            code = m.group(1).startswith('.text')
            continue
        m = READELF_RELOC.match(line)
        if m and code:
            var = section_variable(m.group(1)) or m.group(1)
            uses[var] += 1
    aliases = {}
    with open(lds) as f:
        for line in f:
            m = ALIAS.match(line)
            if m:
                aliases[m.group(1)] = (m.group(2), int(m.group(3)))
    for alias, (var, offset) in aliases.items():
        uses[var] += uses.pop(alias, 0)
    # The constants still built in two instructions, and the room each would take.
    for value, n in constant_sites(objects).items():
        uses[constant_name(value)] += n
        size.setdefault(constant_name(value), 4)
        kinds.setdefault(constant_name(value), 'constant')
    ranked = []
    for var, n in uses.items():
        # A private name (.L) is in no symbol table, where the image's check would look for it.
        if var not in size or size[var] == 0 or var in elsewhere or var in aliases or var.startswith('.L'):
            continue
        gain = 4 * n - (size[var] if kinds[var] in ('bss', 'constant') else 0)
        if gain > 0:
            ranked.append((gain / size[var], var))
    ranked.sort(key=lambda r: (-r[0], r[1]))
    chosen = []
    for room_left, constants in ((capacity, False), (constant_room, True)):
        used = 0
        for _, var in ranked:
            if var.startswith(CONSTANT) == constants and used + size[var] <= room_left:
                chosen.append(var)
                used += size[var]
    chosen += [alias for alias, (var, offset) in aliases.items() if var in chosen and offset < size[var]]
    room = dict(size)
    room.update((alias, size[var] - offset) for alias, (var, offset) in aliases.items())
    return ['%s %d\n' % (var, room[var]) for var in sorted(chosen)]


def main():
    args = sys.argv[1:]
    if args[0] == '--script':
        sys.stdout.writelines(linker_script(read_list(args[1])))
    elif args[0] == '--check':
        errors = check(read_list(args[1]), args[2])
        for e in errors:
            print('%s: small data: %s: remove it from %s or make the list anew (make small-data)'
                  % (args[2], e, args[1]), file=sys.stderr)
        sys.exit(1 if errors else 0)
    elif args[0] == '--choose':
        sys.stdout.write('# The variables that kernel code reaches from r13 (scripts/small-data.py):\n'
                         '# "make small-data" writes this list; NAME SIZE a line.\n')
        sys.stdout.writelines(choose(int(args[1]), int(args[2]), args[3], args[4:]))
    else:
        sizes = read_list(args[0])
        with open(args[1], encoding='latin-1') as f:
            lines = f.readlines()
        out, count = rewrite(lines, sizes)
        if count or out != lines:
            with open(args[1], 'w', encoding='latin-1') as f:
                f.writelines(out)


if __name__ == '__main__':
    main()
