#!/usr/bin/env python3
"""Section mismatch check: no code or data that outlives start-up may refer into the start-up
sections, which the kernel frees (and fills with 0xcc) once the initcalls have run.

Usage: section-check.py OBJECT...

Reads the relocations of every object. A relocation is a mismatch when it lies in a section
that stays after start-up and its target is a symbol (or a section) in a start-up section:
".init.text", ".init.data", ".init.rodata", the initcall tables (".initcall*.init") and the
start-up data that is zero at boot (".bss.init", which lies in .bss and is not freed).
Symbols that an object only refers to are looked up among the definitions of all objects
given. Allowed to refer into the start-up sections are the start-up sections themselves, the
bug table and the exception table (their entries for start-up code are never looked up
once that code is gone), the text marked __calls_init (".text.calls_init": it reaches
start-up code only before the area is freed), and what is not loaded (debug information,
notes, frame tables).

Prints one line per mismatch and exits 1 when there is any.
"""
import struct
import subprocess
import sys

SHT_SYMTAB, SHT_RELA, SHT_REL = 2, 4, 9
SHN_UNDEF, SHN_LORESERVE = 0, 0xff00
STT_SECTION, STT_FILE = 3, 4
STB_LOCAL = 0

# Sections whose references into start-up sections do no harm.
ALLOWED_PREFIXES = ('.debug', '.note', '.comment', '.eh_frame', '.llvm', '__bug_table', '__ex_table')
CALLS_INIT = '.text.calls_init'


def is_init(name):
    return (name.startswith('.init.') or name == '.bss.init' or
            (name.startswith('.initcall') and name.endswith('.init')))


class Elf:
    """The sections, symbols and relocations of one relocatable object."""

    def __init__(self, path):
        with open(path, 'rb') as f:
            self.data = f.read()
        d = self.data
        if d[:4] != b'\x7fELF':
            raise ValueError('%s: not an ELF object' % path)
        self.wide = d[4] == 2
        self.end = '<' if d[5] == 1 else '>'
        e = self.end
        if self.wide:
            shoff, = struct.unpack_from(e + 'Q', d, 0x28)
            shentsize, shnum, shstrndx = struct.unpack_from(e + 'HHH', d, 0x3a)
        else:
            shoff, = struct.unpack_from(e + 'I', d, 0x20)
            shentsize, shnum, shstrndx = struct.unpack_from(e + 'HHH', d, 0x2e)
        self.sections = []
        for i in range(shnum):
            o = shoff + i * shentsize
            if self.wide:
                name, typ, _, _, off, size, link, info, _, entsize = struct.unpack_from(e + 'IIQQQQIIQQ', d, o)
            else:
                name, typ, _, _, off, size, link, info, _, entsize = struct.unpack_from(e + 'IIIIIIIIII', d, o)
            self.sections.append({'name_off': name, 'type': typ, 'off': off, 'size': size,
                                  'link': link, 'info': info, 'entsize': entsize})
        strtab = self.sections[shstrndx]
        for s in self.sections:
            s['name'] = self.cstr(strtab['off'] + s['name_off'])
        self.symbols = []
        for s in self.sections:
            if s['type'] == SHT_SYMTAB:
                self.symbols = self.read_symbols(s)
                break

    def cstr(self, off):
        return self.data[off:self.data.index(b'\0', off)].decode('utf-8', 'replace')

    def read_symbols(self, symtab):
        e, d = self.end, self.data
        names = self.sections[symtab['link']]
        out = []
        for i in range(symtab['size'] // symtab['entsize']):
            o = symtab['off'] + i * symtab['entsize']
            if self.wide:
                name, info, _, shndx, value, size = struct.unpack_from(e + 'IBBHQQ', d, o)
            else:
                name, value, size, info, _, shndx = struct.unpack_from(e + 'IIIBBH', d, o)
            out.append({'name': self.cstr(names['off'] + name), 'value': value, 'size': size,
                        'type': info & 0xf, 'bind': info >> 4, 'shndx': shndx})
        return out

    def relocations(self):
        """Yields (section index the relocations apply to, offset, symbol index, addend)."""
        e, d = self.end, self.data
        for s in self.sections:
            if s['type'] not in (SHT_RELA, SHT_REL) or not s['entsize']:
                continue
            for i in range(s['size'] // s['entsize']):
                o = s['off'] + i * s['entsize']
                addend = 0
                if self.wide:
                    off, info = struct.unpack_from(e + 'QQ', d, o)
                    if s['type'] == SHT_RELA:
                        addend, = struct.unpack_from(e + 'q', d, o + 16)
                    sym = info >> 32
                else:
                    off, info = struct.unpack_from(e + 'II', d, o)
                    if s['type'] == SHT_RELA:
                        addend, = struct.unpack_from(e + 'i', d, o + 8)
                    sym = info >> 8
                yield s['info'], off, sym, addend

    def section_name(self, index):
        return self.sections[index]['name'] if 0 < index < len(self.sections) else ''


def container(elf, shndx, offset):
    """The function or object symbol of section shndx that holds offset, if any."""
    best = None
    for sym in elf.symbols:
        if sym['shndx'] != shndx or sym['type'] in (STT_SECTION, STT_FILE) or not sym['name']:
            continue
        if sym['value'] <= offset < sym['value'] + max(sym['size'], 1):
            best = sym['name']
    return best


def demangle(names):
    if not names:
        return {}
    try:
        out = subprocess.run(['llvm-cxxfilt'], input='\n'.join(names), capture_output=True,
                             text=True, check=True).stdout.splitlines()
    except (OSError, subprocess.CalledProcessError):
        return {n: n for n in names}
    return dict(zip(names, out))


def check(paths):
    elves = [(p, Elf(p)) for p in paths]
    # Global definitions in start-up sections, by name, across all objects.
    init_globals = {}
    for path, elf in elves:
        for sym in elf.symbols:
            if sym['bind'] != STB_LOCAL and SHN_UNDEF < sym['shndx'] < SHN_LORESERVE:
                sec = elf.section_name(sym['shndx'])
                if is_init(sec):
                    init_globals[sym['name']] = sec
    found = []
    for path, elf in elves:
        for target_sec, offset, symi, addend in elf.relocations():
            where = elf.section_name(target_sec)
            if is_init(where) or where == CALLS_INIT or where.startswith(ALLOWED_PREFIXES):
                continue
            if symi >= len(elf.symbols):
                continue
            sym = elf.symbols[symi]
            if SHN_UNDEF < sym['shndx'] < SHN_LORESERVE:
                into = elf.section_name(sym['shndx'])
                if not is_init(into):
                    continue
                name = sym['name']
                if sym['type'] == STT_SECTION:
                    name = container(elf, sym['shndx'], addend) or '%s+0x%x' % (into, addend)
            elif sym['shndx'] == SHN_UNDEF and sym['name'] in init_globals:
                name, into = sym['name'], init_globals[sym['name']]
            else:
                continue
            found.append((path, where, offset, container(elf, target_sec, offset), name, into))
    names = demangle(sorted({f[3] for f in found if f[3]} | {f[4] for f in found}))
    lines = []
    for path, where, offset, holder, name, into in found:
        at = names.get(holder, holder) if holder else '%s+0x%x' % (where, offset)
        lines.append('%s: %s (%s) refers to %s in %s' % (path, at, where, names.get(name, name), into))
    return sorted(set(lines))


def main(argv):
    lines = check(argv[1:])
    for line in lines:
        print('section mismatch: ' + line)
    if lines:
        print('section check: %d references into the start-up sections from code or data that '
              'outlives them' % len(lines))
        return 1
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
