"""The lines of the compiler's assembly as the image build's passes over it read them
(scripts/multiple-words.py, scripts/vararg-calls.py, scripts/small-data.py, then
scripts/outline.py): an instruction, a label, a directive, a section line, and the functions
between their unwind directives.

The compiler writes one statement a line: an instruction or a directive indented by a tab, a
label in the first column. Inline assembly (between "#APP" and "#NO_APP") is copied as the
source wrote it, so a pass that reads inside it must not trust these forms there.
"""
import hashlib
import os
import re

# An instruction: its mnemonic up to the first blank (with a record form's dot and a branch's
# hint: "andi.", "beq+"), then the operands and any comment.
INSN = re.compile(r'^\t([a-z][a-z0-9.+-]*)(?=\s|$)(.*)$')
# A label: anything up to the colon in the first column (a comment starts with '#').
LABEL = re.compile(r'^([^\s#][^\s:]*):')
# A label that is a symbol's name (what a function's first line is).
SYMBOL_LABEL = re.compile(r'^([A-Za-z_.$][\w.$]*):')
# A directive: its name without the dot.
DIRECTIVE = re.compile(r'^\t\.([A-Za-z_][\w.]*)')
# A line that makes a section current.
SECTION = re.compile(r'^\t\.(section|text|data|bss)\b(.*)$')
# The shared entries and returns of arch/powerpc/lib/frame_return.S, which
# scripts/multiple-words.py writes: of any frame size (__varnu_frame_enter_N,
# __varnu_frame_return_N, __varnu_frame_return) or of one (__varnu_frame_enter_N_F,
# __varnu_frame_return_N_F).
FRAME_PREFIX = '__varnu_frame_'
FRAME_ENTER = re.compile(FRAME_PREFIX + r'enter_(\d+)(?:_\d+)?')  # group 1: the first register it saves
FRAME_RETURN = re.compile(FRAME_PREFIX + r'return(_\d+){0,2}')


def is_insn(line):
    return INSN.match(line) is not None


def mnemonic(line):
    """The instruction's mnemonic, or None for any other line."""
    m = INSN.match(line)
    return m.group(1) if m else None


def operand_text(line):
    """An instruction's operands as written, its comment dropped."""
    return INSN.match(line).group(2).split('#', 1)[0]


def directive(line):
    """The directive's name ("loc", "cfi_startproc", "section"...), or None."""
    m = DIRECTIVE.match(line)
    return m.group(1) if m else None


def is_block_label(line):
    """Whether the line is a label that control flow may reach: branch targets and function
    labels start in the first column; the compiler's debug labels (.Ltmp, .Lfunc_begin) mark
    no control flow."""
    m = LABEL.match(line)
    if not m:
        return False
    name = m.group(1)
    return not (name.startswith('.Ltmp') or name.startswith('.Lfunc_begin'))


def is_inline_start(line):
    """Whether the line opens inline assembly: the compiler writes "#APP" indented by a tab."""
    return line.strip() == '#APP'


def is_inline_end(line):
    return line.strip() == '#NO_APP'


def marked_lines(lines):
    """Yields (index, line, inline) for each line but the inline assembly's markers: inline is
    whether the line is inline assembly's."""
    inline = False
    for k, line in enumerate(lines):
        if is_inline_start(line):
            inline = True
        elif is_inline_end(line):
            inline = False
        else:
            yield k, line, inline


OPERAND_SEPARATORS = re.compile(r'[,()\s]+')
# Instructions whose operands end in constants: how many registers come first.
IMMEDIATE_LAST = dict([(m, 2) for m in ('addi', 'addis', 'addic', 'addic.', 'andi.', 'andis.', 'ori',
                                        'oris', 'xori', 'xoris', 'mulli', 'subfic', 'rlwinm',
                                        'rlwinm.', 'rlwimi', 'rlwimi.', 'slwi', 'slwi.', 'srwi',
                                        'srwi.', 'srawi', 'srawi.', 'clrlwi', 'clrlwi.', 'clrrwi',
                                        'clrrwi.', 'rotlwi', 'extlwi', 'extrwi', 'insrwi',
                                        'clrlslwi')] + [('rlwnm', 3), ('rlwnm.', 3)])
# A memory operand's displacement before its base register.
DISPLACEMENT = re.compile(r'[^,\s()]+\((\d+)\)')


def register_operands(line):
    """The numbers in an instruction's register places, in operand order (conservative: a
    number there counts, constants, displacements and condition-register fields and bits do
    not; a special register's number does, so a caller compares with the registers it asks
    about)."""
    m = mnemonic(line)
    ops = [t for t in OPERAND_SEPARATORS.split(DISPLACEMENT.sub(r'\1', operand_text(line))) if t]
    if m in IMMEDIATE_LAST:
        ops = ops[:IMMEDIATE_LAST[m]]
    if m in ('li', 'lis') and len(ops) == 2:
        ops = ops[:1]                       # the second is a constant
    elif m.startswith('cmp'):
        if len(ops) == 3:
            ops = ops[1:]                   # a condition field first
        if m.endswith('i'):
            ops = ops[:1]                   # then a register and a constant
    elif m.startswith('cr'):
        ops = []                            # condition-register bits only
    elif m == 'mtcrf':
        ops = ops[1:]                       # a field mask, then the register
    return [int(t) for t in ops if t.isdigit()]


def is_section(line):
    return SECTION.match(line) is not None


def is_comdat(section_line):
    """Whether the section line names a COMDAT group's member."""
    return section_line.rstrip().endswith(',comdat')


def function_ranges(lines):
    """Yields (start, end) for each function: the lines of its .cfi_startproc and
    .cfi_endproc (end is len(lines) when the last one is not closed)."""
    i = 0
    n = len(lines)
    while i < n:
        if lines[i].startswith('\t.cfi_startproc'):
            j = i
            while j < n and not lines[j].startswith('\t.cfi_endproc'):
                j += 1
            yield i, j
            i = j
        i += 1


# The checksum of no bytes.
EMPTY_MD5 = hashlib.md5(b'').hexdigest()
FILE_ENTRY = re.compile(r'^\t\.file\s+(\d+)\s+"([^"]*)"(.*)$')
LOC = re.compile(r'^\t\.loc\s+(\d+)\s')
FILE_ATTRIBUTE = re.compile(r'^\t\.(?:byte|short|long|uleb128)\s+(\d+)\s*#\s*DW_AT_(?:decl|call)_file')


def with_file_checksums(lines):
    """The lines with a checksum on each line-table file entry that lacks one where others
    have one: the compiler writes such entries in some files (the source named again by a
    relative path, or "<stdin>"), and the assembler warns of the inconsistent checksums
    ("inconsistent use of MD5 checksums"). A file that exists gets its own contents' checksum;
    "<stdin>", which no line entry or debug record may use then, the checksum of an empty file
    (the entry must stay, for the table's numbers run without a gap, and stay apart from the
    others, for an entry the same as another is merged with it)."""
    entries = [(k, FILE_ENTRY.match(line)) for k, line in enumerate(lines) if line.startswith('\t.file')]
    entries = [(k, m) for k, m in entries if m]
    bare = [(k, m) for k, m in entries if 'md5' not in m.group(3)]
    if not bare or len(bare) == len(entries):
        return lines
    out = list(lines)
    for k, m in bare:
        names = [m.group(2)] + re.findall(r'"([^"]*)"', m.group(3))
        path = os.path.join(*names)
        if names == ['<stdin>']:
            if uses_file(lines, m.group(1)):
                continue
            digest = EMPTY_MD5
        elif os.path.isfile(path):
            with open(path, 'rb') as f:
                digest = hashlib.md5(f.read()).hexdigest()
        else:
            continue
        out[k] = lines[k].rstrip('\n') + ' md5 0x%s\n' % digest
    return out


def uses_file(lines, number):
    """Whether a line entry or a debug record names the line table's file NUMBER (a record's
    file in .debug_info; the same words in .debug_abbrev are attribute codes)."""
    info = False
    for line in lines:
        if is_section(line):
            info = directive(line) == 'section' and line.split()[1].split(',')[0] == '.debug_info'
        m = LOC.match(line) or (info and FILE_ATTRIBUTE.match(line))
        if m and m.group(1) == number:
            return True
    return False
