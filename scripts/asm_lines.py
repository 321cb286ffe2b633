"""The lines of the compiler's assembly as the image build's passes over it read them
(scripts/multiple-words.py, then scripts/outline.py): an instruction, a label, a directive, a
section line, and the functions between their unwind directives.

The compiler writes one statement a line: an instruction or a directive indented by a tab, a
label in the first column. Inline assembly (between "#APP" and "#NO_APP") is copied as the
source wrote it, so a pass that reads inside it must not trust these forms there.
"""
import re

# An instruction: its mnemonic, then the operands and any comment.
INSN = re.compile(r'^\t([a-z][a-z0-9.+-]*)\b(.*)$')
# A label: anything up to the colon in the first column (a comment starts with '#').
LABEL = re.compile(r'^([^\s#][^\s:]*):')
# A label that is a symbol's name (what a function's first line is).
SYMBOL_LABEL = re.compile(r'^([A-Za-z_.$][\w.$]*):')
# A directive: its name without the dot.
DIRECTIVE = re.compile(r'^\t\.([A-Za-z_][\w.]*)')
# A line that makes a section current.
SECTION = re.compile(r'^\t\.(section|text|data|bss)\b(.*)$')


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
