#!/usr/bin/env python3
"""The image build's rewrite of register saves and restores: scripts/multiple-words.py.

A compiled function keeps its saves and reloads as one stmw and one lmw of the same words, and
a function built for the least size returns through the shared end; hand-written functions
show the cases that must be left as they are (the save area reached another way, a reloaded
register still used, r11 live at the return).

Run: python3 tests/scripts/multiple_words_test.py   (needs clang)
"""
import hashlib
import os
import re
import subprocess
import tempfile
import unittest

from asm_pass import TARGET, compiled, rewrite_file

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'multiple-words.py')

# Enough live values across calls that the compiler keeps them in r24..r30.
MANY = '''
int g(int);
int keep_many(int a, int b, int c, int d, int e, int f, int h) {
    int x = g(a), y = g(b), z = g(c), u = g(d), v = g(e), w = g(f), t = g(h);
    return g(x + y) + g(z + u) + g(v + w) + t + a + b + c + d + e + f + h;
}
'''


def frame(body, saves, frame_size=48, extra_cfi='', lr_store=None):
    """A hand-written function in the compiler's form: prologue saving `saves`, then body.
    lr_store: the return address's store as (instruction, after the push?); by default clang
    14's, into the caller's frame before the push (clang 16 stores to the same word after it)."""
    store, after = lr_store or ('\tstw 0, 4(1)', False)
    push = ['\tstwu 1, -%d(1)' % frame_size]
    lines = ['\t.text', '\t.globl f', 'f:', '\t.cfi_startproc', '\tmflr 0'] + \
        (push + [store] if after else [store] + push) + \
        ['\t.cfi_def_cfa_offset %d' % frame_size, '\t.cfi_offset lr, 4']
    lines += ['\t.cfi_offset r%d, %d' % (r, -4 * (32 - r)) for r in saves]
    lines += ['\tstw %d, %d(1)' % (r, frame_size - 4 * (32 - r)) for r in saves]
    lines += body
    lines += ['\t.cfi_endproc', '']
    return '\n'.join(lines)


def epilogue(saves, frame_size=48, before=()):
    return list(before) + ['\tlwz %d, %d(1)' % (r, frame_size - 4 * (32 - r)) for r in reversed(saves)] + \
        ['\tlwz 0, %d(1)' % (frame_size + 4), '\taddi 1, 1, %d' % frame_size, '\tmtlr 0', '\tblr']


class MultipleWords(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def rewrite(self, text, *args):
        return rewrite_file(SCRIPT, os.path.join(self.dir.name, 'f.s'), text, *args)

    def compiled(self, source, flags=('-Os',)):
        return compiled(self.dir.name, source, flags)

    def test_compiled_function_saves_and_reloads_as_one_multiple_each(self):
        text = self.compiled(MANY)
        saved = sorted(int(r) for r in re.findall(r'\.cfi_offset r(\d+),', text))
        self.assertGreaterEqual(len(saved), 3)
        out = self.rewrite(text)
        low = saved[0]
        self.assertEqual(re.findall(r'\tstmw (\d+), (-?\d+)\(1\)', out), [(str(low), re.search(
            r'\tstw %d, (-?\d+)\(1\)' % low, text).group(1))])
        self.assertEqual(len(re.findall(r'\tlmw %d, ' % low, out)), len(re.findall(r'\tblr', text)))
        for r in saved:
            self.assertNotRegex(out, r'\t(stw|lwz) %d, -?\d+\(1\)\s' % r)

    def test_least_size_function_enters_and_returns_through_the_shared_code(self):
        text = self.compiled(MANY)
        low = min(int(r) for r in re.findall(r'\.cfi_offset r(\d+),', text))
        size = re.search(r'\tstwu 1, -(\d+)\(1\)', text).group(1)
        out = self.rewrite(text, '--all-cold')
        self.assertIn('\tbl __varnu_frame_enter_%d_%s\n' % (low, size), out)
        self.assertIn('\tb __varnu_frame_return_%d_%s\n' % (low, size), out)
        for gone in (r'\tblr', r'\tlmw', r'\tstmw', r'\tstwu', r'\tstw 0, '):
            self.assertNotRegex(out, gone)

    def test_shared_entry_takes_the_return_address_store_before_or_after_the_push(self):
        # The shared entry stores r0 at 4(r1) of the caller's frame; after the push that word
        # is F+4(r1), and 4(r1) is a word of the function's own frame.
        saves = [28, 29, 30]
        cases = {
            'before the push': (('\tstw 0, 4(1)', False), True),
            'after the push': (('\tstw 0, 52(1)', True), True),
            'own frame after the push': (('\tstw 0, 4(1)', True), False),
            'caller frame offset before the push': (('\tstw 0, 52(1)', False), False),
        }
        for name, (lr_store, shared) in cases.items():
            with self.subTest(name):
                text = frame(['\tbl g'] + epilogue(saves), saves, lr_store=lr_store)
                out = self.rewrite(text, '--all-cold')
                if shared:
                    self.assertIn('\tbl __varnu_frame_enter_28_48\n', out)
                    self.assertNotRegex(out, r'\t(stw 0,|stwu|stmw)')
                else:
                    self.assertNotIn('__varnu_frame_enter', out)
                    self.assertIn(lr_store[0] + '\n', out)
                    self.assertIn('\tstwu 1, -48(1)', out)

    def test_shared_entry_with_r12_used_in_the_prologue_only_of_the_frames_size(self):
        # The entry of any size takes the frame's size in r12; that of the frame's size uses
        # r0 and r1 alone. A constant or a displacement is no register.
        saves = [28, 29, 30]
        for size, before, shared in ((48, '\tmfcr 12', True), (2048, '\tmfcr 12', False),
                                     (2048, '\tandi. 6, 6, 12', True), (2048, '\tlwz 5, 12(3)', True),
                                     (48, '\taddi 5, 1, 8', False)):
            with self.subTest(size=size, before=before):
                text = frame(['\tbl g'] + epilogue(saves, frame_size=size), saves, frame_size=size).replace(
                    '\t.cfi_offset lr, 4', '\t.cfi_offset lr, 4\n' + before, 1)
                out = self.rewrite(text, '--all-cold')
                self.assertEqual('__varnu_frame_enter' in out, shared)
                self.assertEqual('\tstwu 1, -%d(1)' % size in out, not shared)

    def test_frame_without_saves_enters_and_returns_through_the_shared_code(self):
        out = self.rewrite(frame(['\tbl g'] + epilogue([]), []), '--all-cold')
        self.assertIn('\tmflr 0\n\tbl __varnu_frame_enter_32_48\n', out)
        self.assertIn('\tb __varnu_frame_return_32_48\n', out)
        self.assertNotRegex(out, r'\t(stw 0,|stwu)')
        # Built for speed, it keeps its own.
        self.assertNotIn('__varnu_frame', self.rewrite(frame(['\tbl g'] + epilogue([]), [])))

    def test_frame_past_the_sized_ends_takes_the_ends_of_any_size(self):
        # frame_return.S has code of each size only up to FRAME_STUB_MAX bytes.
        for size, saves in ((2048, [28, 29, 30]), (2048, [])):
            text = frame(['\tbl g'] + epilogue(saves, frame_size=size), saves, frame_size=size)
            out = self.rewrite(text, '--all-cold')
            if saves:
                self.assertIn('\tli 12, -2048\n\tbl __varnu_frame_enter_28\n', out)
                self.assertIn('\taddi 11, 1, 2048\n\tb __varnu_frame_return_28\n', out)
            else:
                self.assertIn('\taddi 11, 1, 2048\n\tb __varnu_frame_return\n', out)

    def test_file_entries_without_checksums_take_theirs(self):
        # Entries without the checksum the others carry make the assembler warn: a file that
        # exists takes its contents' checksum, "<stdin>" that of no bytes unless something
        # names it.
        md5 = ' md5 0x0123456789abcdef0123456789abcdef'
        with open(os.path.join(self.dir.name, 'x.h'), 'w') as f:
            f.write('int x;\n')
        head = ['\t.text', '\t.file\t"m.cpp"', '\t.file\t0 "/d" "m.cpp"' + md5,
                '\t.file\t1 "/d" "h.h"' + md5, '\t.globl\tf', 'f:', '\t.loc\t1 3 0', '\tblr']
        stray = '\t.file\t2 "<stdin>"'
        again = '\t.file\t2 "%s" "x.h"' % self.dir.name
        empty = ' md5 0xd41d8cd98f00b204e9800998ecf8427e'
        cases = {
            # name: (lines, the entry as it must come out)
            'unused': (head + [stray], stray + empty),
            'a later entry after it': (head + [stray, '\t.file\t3 "/d" "g.h"' + md5, '\t.loc\t3 1 0', '\tblr'],
                                       stray + empty),
            'a file named again': (head + [again, '\t.loc\t2 1 0', '\tblr'],
                                   again + ' md5 0x' + hashlib.md5(b'int x;\n').hexdigest()),
            'named by a line entry': (head + [stray, '\t.loc\t2 1 0', '\tblr'], stray),
            'named by a record': (head + [stray, '\t.section\t.debug_info,"",@progbits',
                                          '\t.byte\t2 # DW_AT_decl_file'], stray),
            'its number an attribute code': (head + [stray, '\t.section\t.debug_abbrev,"",@progbits',
                                                     '\t.byte\t2 # DW_AT_decl_file'], stray + empty),
            'with a checksum': (head + [stray + md5], stray + md5),
        }
        for name, (lines, entry) in cases.items():
            with self.subTest(name):
                out = self.rewrite('\n'.join(lines) + '\n')
                self.assertIn(entry + '\n', out)
                if entry not in lines:
                    # Written anew: it assembles with no warning.
                    asm = os.path.join(self.dir.name, 'entries.s')
                    with open(asm, 'w') as f:
                        f.write(out)
                    done = subprocess.run(['clang', *TARGET, '-c', asm, '-o', asm + '.o'],
                                          capture_output=True, text=True, check=True)
                    self.assertNotIn('warning', done.stderr)

    def test_unsafe_functions_are_left_alone(self):
        saves = [28, 29, 30]
        cases = {
            # A pointer into the save area (r31's unused word is in it).
            'save area addressed': (frame(['\taddi 3, 1, 44', '\tbl g'] + epilogue(saves), saves), ()),
            'save area read': (frame(['\tlwz 3, 44(1)', '\tbl g'] + epilogue(saves), saves), ()),
            'stack pointer copied': (frame(['\tmr 3, 1', '\tbl g'] + epilogue(saves), saves), ()),
            'gap in the saved set': (frame(['\tbl g'] + epilogue([27, 29, 30]), [27, 29, 30]), ()),
            'frame of one register': (frame(['\tbl g'] + epilogue([30]), [30]), ()),
        }
        for name, (text, args) in cases.items():
            with self.subTest(name):
                out = self.rewrite(text, *args)
                self.assertNotRegex(out, r'\t(stmw|lmw)')

    def test_epilogue_using_a_reloaded_register_keeps_its_loads(self):
        saves = [28, 29, 30]
        body = ['\tbl g', '\tlwz 30, 40(1)', '\tmr 3, 30', '\tlwz 29, 36(1)', '\tlwz 28, 32(1)',
                '\tlwz 0, 52(1)', '\taddi 1, 1, 48', '\tmtlr 0', '\tblr']
        out = self.rewrite(frame(body, saves))
        self.assertIn('\tstmw 28, 32(1)', out)
        self.assertNotIn('\tlmw', out)
        self.assertIn('\tlwz 30, 40(1)', out)

    def test_shared_end_with_r11_used_at_the_return_only_of_the_frames_size(self):
        # The return of any size finds the frame's top in r11; that of the frame's size does
        # not use it.
        saves = [28, 29, 30]
        for size, shared in ((48, True), (2048, False)):
            with self.subTest(size=size):
                out = self.rewrite(frame(['\tbl g'] + epilogue(saves, frame_size=size)[:-4] +
                                         ['\tlwz 0, %d(1)' % (size + 4), '\taddi 1, 1, %d' % size,
                                          '\tmr 3, 11', '\tmtlr 0', '\tblr'], saves, frame_size=size),
                                   '--all-cold')
                self.assertEqual('__varnu_frame_return' in out, shared)
                self.assertEqual('\tblr' in out, not shared)
                if shared:
                    self.assertIn('\tmr 3, 11\n\tb __varnu_frame_return_28_48\n', out)

    def test_speed_source_shares_the_ends_of_its_least_size_functions_only(self):
        # Every function gets the store and load multiple; only the one that the response file
        # builds for the least size also takes the shared entry and return.
        text = self.compiled(MANY, ('-O2',))
        rsp = os.path.join(self.dir.name, 'm.rsp')
        for attribute, shared in (('other:minsize', False), ('_Z9keep_manyiiiiiii:optsize', False),
                                  ('_Z9keep_manyiiiiiii:minsize', True)):
            with open(rsp, 'w') as f:
                f.write('-mllvm -force-attribute=%s -mllvm -force-attribute=other:noinline\n' % attribute)
            out = self.rewrite(text, '--rsp', rsp)
            self.assertEqual('stmw' in out, not shared, attribute)
            self.assertIn('lmw' if not shared else '__varnu_frame_enter', out, attribute)
            self.assertEqual('__varnu_frame_return' in out, shared, attribute)
            self.assertNotIn('\tstw 30, ', out, attribute)

    def test_speed_source_shares_the_ends_of_its_own_rare_functions(self):
        text = self.compiled(MANY, ('-O2',))
        rsp = os.path.join(self.dir.name, 'm.rsp')
        open(rsp, 'w').close()
        rare = os.path.join(self.dir.name, 'rare')
        for owner, shared in (('m.cpp', True), ('other.cpp', False)):
            with open(rare, 'w') as f:
                f.write('# a comment line\n%s _Z9keep_manyiiiiiii\n' % owner)
            out = self.rewrite(text, '--rare', rare, 'm.cpp', '--rsp', rsp)
            self.assertEqual('__varnu_frame_return' in out, shared, owner)
            self.assertEqual('__varnu_frame_enter' in out, shared, owner)

    def test_size_source_shares_the_ends_except_in_comdat_copies(self):
        # One body as a plain function and as an inline function's out-of-line copy, which the
        # compiler puts in a COMDAT group: the linker may keep that copy for a fast path's calls.
        copy = MANY.replace('int keep_many', 'inline __attribute__((noinline)) int keep_many_inline')
        source = MANY + copy + 'int use(int a) { return keep_many_inline(a, a, a, a, a, a, a); }\n'
        out = self.rewrite(self.compiled(source, ('-Oz',)), '--size')
        plain = function_text(out, '_Z9keep_manyiiiiiii')
        inline = function_text(out, '_Z16keep_many_inlineiiiiiii')
        self.assertIn('__varnu_frame_return', plain)
        self.assertIn('__varnu_frame_enter', plain)
        self.assertIn('stmw', inline)
        self.assertNotIn('__varnu_frame', inline)


def function_text(asm, name):
    """The lines of one function, from its label to its .cfi_endproc."""
    start = asm.index('\n%s:' % name)
    return asm[start:asm.index('.cfi_endproc', start)]


if __name__ == '__main__':
    unittest.main()
