#!/usr/bin/env python3
"""The image build's sharing of repeated instruction sequences: scripts/outline.py.

A sequence that a never-run function repeats becomes one body and calls to it, and running the
calls with their bodies gives back the instructions the function had; the cases that must stay
(a branch target, a branch or call, the link register in use, no shared entry) are left as they
are; a body naming a symbol of its own file stays local to the file, one naming only global
symbols goes into a COMDAT group that the linker keeps once.

Run: python3 tests/scripts/outline_test.py   (needs clang and ld.lld)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from asm_pass import TARGET, rewrite_file

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'outline.py')
WORDS = os.path.join(TOP, 'scripts', 'multiple-words.py')

# Four instructions, repeated three times: 3 * 3 words saved against a body of 5.
SEQ = ['\tlwz 3, 8(29)', '\taddi 4, 3, 12', '\tstw 4, 16(30)', '\tlwz 5, 20(30)']
OUTLINED = re.compile(r'^\tbl? (__varnu_outlined_\w+)$', re.M)
# A call through the count register: it ends a sequence and stays where it is, so that what
# comes before and after it is all a test shares.
STAY = '\tbctrl'


def function(name, body, section=None, enter=True, globl=True, sized=True):
    """A function in the form multiple-words.py leaves a never-run one: shared entry and return
    (of its frame's size, or with sized False, those of any size)."""
    lines = [section or '\t.section\t.text.%s,"ax",@progbits' % name]
    if globl:
        lines.append('\t.globl\t%s' % name)
    lines += ['\t.p2align\t2', '\t.type\t%s,@function' % name, '%s:' % name, '\t.cfi_startproc',
              '\tmflr 0']
    if enter:
        lines += ['\tbl __varnu_frame_enter_29_32'] if sized else ['\tli 12, -32', '\tbl __varnu_frame_enter_29']
    else:
        lines += ['\tstw 0, 4(1)', '\tstwu 1, -32(1)']
    lines += ['\t.cfi_def_cfa_offset 32', '\t.cfi_offset lr, 4', '\t.cfi_offset r29, -12',
              '\t.cfi_offset r30, -8', '\t.cfi_offset r31, -4']
    lines += body
    lines += end_of(sized) if enter else ['\tb __varnu_frame_return_32_32']
    lines += ['\t.cfi_endproc', '.Lfunc_end_%s:' % name, '\t.size\t%s, .Lfunc_end_%s-%s' % (name, name, name)]
    return '\n'.join(lines) + '\n'


def own_frame(name, body, prologue=('\tmflr 0', '\tstw 0, 4(1)', '\tstwu 1, -32(1)'),
              epilogue=('\tlwz 0, 36(1)', '\taddi 1, 1, 32', '\tmtlr 0', '\tblr')):
    """A function with a frame of its own, as the compiler writes one built for speed: the
    return address stored in its first block and reloaded before each return."""
    lines = ['\t.section\t.text.%s,"ax",@progbits' % name, '\t.globl\t%s' % name, '\t.p2align\t2',
             '\t.type\t%s,@function' % name, '%s:' % name, '\t.cfi_startproc']
    lines += list(prologue) + ['\t.cfi_def_cfa_offset 32', '\t.cfi_offset lr, 4'] + list(body)
    lines += list(epilogue)
    lines += ['\t.cfi_endproc', '.Lfunc_end_%s:' % name, '\t.size\t%s, .Lfunc_end_%s-%s' % (name, name, name)]
    return '\n'.join(lines) + '\n'


def end_of(sized):
    """The shared return of the fixture's frame."""
    return ['\tb __varnu_frame_return_29_32'] if sized else ['\taddi 11, 1, 32', '\tb __varnu_frame_return_29']


def repeated(seq, times=3, between=(STAY,)):
    body = []
    for _ in range(times):
        body += list(seq) + list(between)
    return body


def instructions(lines):
    return [' '.join(re.split(r'[\s,]+', l.split('#')[0].strip())) for l in lines
            if re.match(r'^\t[a-z]', l)]


def bodies_of(asm):
    """{name: (instructions, the branch that ends it or None)} of the outlined bodies: a body
    ends in its return, or in a branch to a callee or to the shared return."""
    bodies = {}
    for m in re.finditer(r'^(__varnu_outlined_\w+):\n(.*?)^\t(blr|b (\S+))$', asm, re.M | re.S):
        bodies[m.group(1)] = (instructions(m.group(2).splitlines()), m.group(4))
    return bodies


def executed(asm, name):
    """The instructions the function runs in order, each call or branch to an outlined body
    replaced by the body's instructions: a body called ("bl BODY") that ends in "b CALLEE"
    stands for a sequence that ended in "bl CALLEE" (the callee returns after "bl BODY"); one
    branched to ("b BODY") keeps its last branch, the function's end."""
    bodies = bodies_of(asm)
    start = asm.index('\n%s:' % name)
    out = []
    for line in asm[start:asm.index('.cfi_endproc', start)].splitlines():
        m = OUTLINED.match(line)
        if not m:
            out += instructions([line])
            continue
        body, branch = bodies[m.group(1)]
        out += body
        if branch:
            out.append(('bl ' if line.startswith('\tbl ') else 'b ') + branch)
    return out


def function_lines(asm, name):
    start = asm.index('\n%s:' % name)
    return asm[start:asm.index('.cfi_endproc', start)]


class Outline(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def rewrite(self, text, *args, name='f.s'):
        """The pass over one file; what it writes must still assemble."""
        return rewrite_file(SCRIPT, self.path(name), text, *args)

    def symbols(self, obj):
        """{name: (binding, section index)} and the sections that are COMDAT group members."""
        def readelf(opt):
            return subprocess.run(['llvm-readelf', '-W', opt, obj], check=True, capture_output=True,
                                  text=True).stdout
        syms = {}
        for m in re.finditer(r'^\s*\d+:\s+[0-9a-f]+\s+\d+\s+\w+\s+(\w+)\s+\w+\s+(\w+)\s+(\S+)$',
                             readelf('-s'), re.M):
            syms[m.group(3)] = (m.group(1), m.group(2))
        grouped = set(re.findall(r'^\s+\[\s*(\d+)\]\s+\S', readelf('-g'), re.M))
        names = dict(re.findall(r'^\s+\[\s*(\d+)\]\s+(\S+)', readelf('-S'), re.M))
        return syms, grouped, names

    def test_repeated_sequence_becomes_calls_that_run_the_same_instructions(self):
        text = function('f', repeated(SEQ))
        out = self.rewrite(text)
        calls = OUTLINED.findall(out)
        self.assertEqual(len(calls), 3)
        self.assertEqual(len(set(calls)), 1)
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))
        # The body is the sequence and a return, nothing else.
        self.assertEqual(bodies_of(out)[calls[0]], (instructions(SEQ), None))

    def test_record_forms_move_with_their_sequence(self):
        # A record form ("andi.", "rlwinm.") sets the condition register as it did where it was.
        seq = ['\tandi. 3, 29, 1', '\tlwz 4, 8(29)', '\trlwinm. 5, 4, 0, 31, 31', '\tstw 4, 16(30)']
        text = function('f', repeated(seq))
        out = self.rewrite(text)
        self.assertEqual(len(OUTLINED.findall(out)), 3)
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))

    def test_compiled_function_with_debug_lines_keeps_its_instructions_in_order(self):
        source = '''
        struct s { int a, b, c, d; };
        void g(int, int, int, int);
        void h(s* p, s* q) {
            g(p->a, p->b + 1, q->c, q->d); g(p->a, p->b + 1, q->c, q->d);
            g(p->a, p->b + 1, q->c, q->d); g(p->a, p->b + 1, q->c, q->d);
        }
        '''
        src = self.path('m.cpp')
        with open(src, 'w') as f:
            f.write(source)
        asm = self.path('m.s')
        subprocess.run(['clang++', *TARGET, '-Oz', '-g', '-ffreestanding', '-S', src, '-o', asm], check=True)
        subprocess.run([sys.executable, WORDS, '--all-cold', asm], check=True)
        with open(asm) as f:
            text = f.read()
        self.assertIn('__varnu_frame_enter', text)
        out = self.rewrite(text)
        self.assertGreaterEqual(len(OUTLINED.findall(function_lines(out, '_Z1hP1sS0_'))), 3)
        self.assertEqual(executed(out, '_Z1hP1sS0_'), instructions(function_lines(text, '_Z1hP1sS0_').splitlines()))
        # No line entry inside a body.
        for m in re.finditer(r'^__varnu_outlined_\w+:\n(.*?)^\tb', out, re.M | re.S):
            self.assertNotIn('.loc', m.group(1))

    def test_sequences_that_must_stay_are_left_alone(self):
        half, rest = SEQ[:2], SEQ[2:]
        cases = {
            'branch target inside': function('f', [l for k in range(3) for l in
                                                   half + ['.LBB0_%d:' % k] + rest + [STAY]] +
                                             ['\tb .LBB0_0', '\tb .LBB0_1', '\tb .LBB0_2']),
            'branch inside': function('f', repeated(half + ['\tbeq 0, .LBB0_9'] + rest) + ['.LBB0_9:']),
            'call through a register inside': function('f', repeated(half + [STAY] + rest)),
            'count register inside': function('f', repeated(half + ['\tmtctr 3'] + rest)),
            'unwind step inside': function('f', repeated(half + ['\t.cfi_remember_state'] + rest)),
            'inline assembly inside': function('f', repeated(half + ['\t#APP', '\tnop', '\t#NO_APP'] + rest)),
            'trap inside': function('f', repeated(half + ['\ttwi 31, 0, 0'] + rest)),
            'link register read': function('f', repeated(SEQ) + ['\tmflr 3']),
            'link register written': function('f', repeated(SEQ) + ['\tmtlr 3']),
            'return of its own': function('f', repeated(SEQ) + ['\tbeqlr 0']),
            'return of its own with a hint': function('f', repeated(SEQ) + ['\tbeqlr+ 0']),
            'no shared entry': function('f', repeated(SEQ), enter=False),
            'branch before the entry': function('f', repeated(SEQ)).replace(
                '\tmflr 0\n', '\tmflr 0\n\tbeq 0, .LBB0_9\n.LBB0_9:\n'),
            'in a COMDAT group': function('f', repeated(SEQ), section='\t.section\t.text.f,"axG",@progbits,f,comdat'),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertNotIn('__varnu_outlined', self.rewrite(text))

    def test_sequence_ending_in_a_call_or_the_shared_return_becomes_one_branch(self):
        def paths(sized):
            # Three paths that end alike: the branches reach them, each ends the function (the
            # last one with the fixture's own return).
            lines = ['\tbeq 0, .LBB0_1', '\tbgt 0, .LBB0_2'] + \
                [l for k in range(3) for l in (['.LBB0_%d:' % k] if k else []) + SEQ + end_of(sized)]
            return lines[:-len(end_of(sized))]
        cases = {
            # name: (function, how the places reach the body, the body's last branch)
            'direct call': (function('f', repeated(SEQ + ['\tbl g'])), '\tbl ', 'g'),
            'call after a compare': (function('f', repeated(['\tcmpwi 3, 0'] + SEQ + ['\tcrxor 6, 6, 6',
                                                                                  '\tbl printk'])),
                                     '\tbl ', 'printk'),
            'shared return': (function('f', paths(True)), '\tb ', '__varnu_frame_return_29_32'),
            'shared return of any size': (function('f', paths(False), sized=False), '\tb ',
                                          '__varnu_frame_return_29'),
        }
        for name, (text, place, branch) in cases.items():
            with self.subTest(name):
                out = self.rewrite(text)
                calls = [l for l in out.splitlines() if OUTLINED.match(l)]
                self.assertEqual(len(calls), 3)
                self.assertTrue(all(l.startswith(place) for l in calls))
                (body, end), = bodies_of(out).values()
                self.assertEqual(end, branch)
                self.assertNotIn('blr', out)
                self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))

    def test_calls_that_must_stay_in_the_function(self):
        sites = [l for k in range(3) for l in SEQ + ['\tbl g', '.Lsite%d:' % k, STAY]]
        cases = {
            # name: (function, the call that must stay as it is)
            'shared entry': (function('f', repeated(SEQ[:3] + ['\tbl __varnu_frame_enter_29'])),
                             '\tbl __varnu_frame_enter_29\n\tlwz 3, 8(29)'),
            'return address named by a table': (function('f', sites) + '\t.section\t.rodata,"a",@progbits\n'
                                                '\t.long\t.Lsite0, .Lsite1, .Lsite2\n', '\tbl g\n.Lsite0:'),
            'call to a label of its own code': (function('f', repeated(SEQ + ['\tbl .Lpc']) + ['.Lpc:']),
                                                '\tbl .Lpc\n'),
            'call through a relocation': (function('f', repeated(SEQ + ['\tbl g@PLT'])), '\tbl g@PLT\n'),
        }
        for name, (text, call) in cases.items():
            with self.subTest(name):
                out = self.rewrite(text)
                self.assertEqual(out.count(call), text.count(call))
                self.assertTrue(all(end is None for _, end in bodies_of(out).values()))
                self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))

    def test_debug_label_does_not_split_and_stays_in_order(self):
        body = [l for k in range(3) for l in SEQ[:2] + ['.Ltmp%d:' % k] + SEQ[2:] + [STAY]]
        debug = '\t.section\t.debug_loclists,"",@progbits\n' + \
            ''.join('\t.long\t.Ltmp%d\n' % k for k in range(3))
        text = function('f', body) + debug
        out = self.rewrite(text)
        self.assertEqual(len(OUTLINED.findall(out)), 3)
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))
        for k in range(3):
            self.assertRegex(out, r'\tbl __varnu_outlined_\w+\n\.Ltmp%d:\n' % k)
        # A label that an instruction names is a code address: its sequence stays whole.
        out = self.rewrite(function('f', body + ['\tlis 3, .Ltmp1@ha']) + debug)
        self.assertEqual(len(OUTLINED.findall(out)), 2)
        self.assertIn('\taddi 4, 3, 12\n.Ltmp1:\n\tstw 4, 16(30)\n', out)

    def test_body_naming_a_local_symbol_stays_in_its_file(self):
        cases = {
            'local label': ['\tlis 6, .L.str@ha', '\taddi 6, 6, .L.str@l'],
            'static variable': ['\tlis 6, counter@ha', '\tlwz 6, counter@l(6)'],
            'static function called': ['\tbl helper'],
        }
        data = '\t.section\t.rodata,"a",@progbits\n.L.str:\n\t.asciz\t"x"\ncounter:\n\t.long\t0\n' \
            '\t.text\nhelper:\n\tblr\n'
        for name, extra in cases.items():
            with self.subTest(name):
                self.rewrite(function('f', repeated(SEQ + extra)) + data)
                syms, grouped, names = self.symbols(self.path('f.s.o'))
                body = [s for s in syms if s.startswith('__varnu_outlined')]
                self.assertEqual(len(body), 1)
                bind, sec = syms[body[0]]
                self.assertEqual(bind, 'LOCAL')
                self.assertNotIn(sec, grouped)
                self.assertEqual(names[sec], '.text.' + body[0])

    def test_body_of_global_symbols_is_kept_once_for_all_objects(self):
        seq = SEQ + ['\tlis 6, counter@ha', '\tlwz 6, counter@l(6)']
        objs = []
        for k, name in enumerate(('a', 'b')):
            self.rewrite(function(name, repeated(seq)), name='%s.s' % name)
            syms, grouped, names = self.symbols(self.path('%s.s.o' % name))
            body = [s for s in syms if s.startswith('__varnu_outlined')]
            self.assertEqual(len(body), 1)
            self.assertEqual(syms[body[0]][0], 'WEAK')
            self.assertIn(syms[body[0]][1], grouped)
            objs.append(self.path('%s.s.o' % name))
        stubs = self.path('stubs.s')
        with open(stubs, 'w') as f:
            f.write('\t.text\n\t.globl g, counter, __varnu_frame_enter_29_32, __varnu_frame_return_29_32\n'
                    'g:\ncounter:\n__varnu_frame_enter_29_32:\n__varnu_frame_return_29_32:\n\tblr\n')
        subprocess.run(['clang', *TARGET, '-c', stubs, '-o', stubs + '.o'], check=True)
        elf = self.path('linked')
        subprocess.run(['ld.lld', '-m', 'elf32ppc', '--gc-sections', '--icf=safe', '-e', 'a', '-u', 'b',
                        stubs + '.o', *objs, '-o', elf], check=True)
        nm = subprocess.run(['llvm-nm', elf], check=True, capture_output=True, text=True).stdout
        self.assertEqual(len(re.findall(r'__varnu_outlined', nm)), 1)

    def test_start_up_function_keeps_its_bodies_in_its_section(self):
        init = '\t.section\t.init.text,"ax",@progbits'
        self.rewrite(function('f', repeated(SEQ), section=init))
        syms, grouped, names = self.symbols(self.path('f.s.o'))
        body = [s for s in syms if s.startswith('__varnu_outlined')]
        self.assertEqual(len(body), 1)
        self.assertEqual(names[syms[body[0]][1]], '.init.text')
        self.assertEqual(syms[body[0]][0], 'LOCAL')

    def test_listed_sequence_is_shared_from_one_place_and_the_list_comes_from_the_records(self):
        once = function('f', SEQ + [STAY])
        self.assertNotIn('__varnu_outlined', self.rewrite(once))
        # Two objects, each with the sequence twice: too few places for a body in either, but
        # enough for one body in the image.
        records = []
        for name in ('a', 'b'):
            rec = self.path(name + '.seq')
            self.rewrite(function(name, repeated(SEQ, times=2) + ['\tlwz 7, 0(29)', STAY]),
                         '--record', rec, name=name + '.s')
            records.append(rec)
        common = self.path('common.txt')
        subprocess.run([sys.executable, SCRIPT, '--write-common', common, *records], check=True)
        with open(common) as f:
            listed = [l.rstrip('\n') for l in f if not l.startswith('#')]
        self.assertEqual(listed, [' ; '.join(l.lstrip('\t') for l in SEQ)])
        out = self.rewrite(once, '--common', common)
        self.assertEqual(len(OUTLINED.findall(out)), 1)
        self.assertEqual(executed(out, 'f'), instructions(once.splitlines()))
        self.assertIn(',comdat', out)


    def test_function_with_its_own_frame_shares_after_storing_its_return_address(self):
        # Two returns: the sequences between them are shared, the prologue and the reload of
        # the return address before each return stay.
        text = own_frame('f', repeated(SEQ) + ['\tbeq 0, .LBB0_2', '\tlwz 0, 36(1)', '\taddi 1, 1, 32',
                                               '\tmtlr 0', '\tblr', '.LBB0_2:'] + repeated(SEQ, times=1))
        self.assertNotIn('__varnu_outlined', self.rewrite(text))
        # A function the list does not name (a new one) shares nothing.
        self.assertNotIn('__varnu_outlined', self.rewrite(text, '--own', self.own_list('g')))
        out = self.rewrite(text, '--own', self.own_list('f'))
        self.assertEqual(len(OUTLINED.findall(out)), 4)
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))
        lines = instructions(function_lines(out, 'f').splitlines())
        self.assertEqual(lines[:3], ['mflr 0', 'stw 0 4(1)', 'stwu 1 -32(1)'])
        self.assertEqual(lines[-2:], ['mtlr 0', 'blr'])
        # A tail call after the reload is a return too.
        tail = own_frame('f', repeated(SEQ), epilogue=('\tlwz 0, 36(1)', '\taddi 1, 1, 32', '\tmtlr 0',
                                                       '\tb g'))
        self.assertEqual(len(OUTLINED.findall(self.rewrite(tail, '--own', self.own_list('f')))), 3)

    def test_function_with_its_own_frame_whose_return_address_may_be_live_is_left_alone(self):
        cases = {
            'branch before the store': own_frame('f', repeated(SEQ), prologue=(
                '\tmflr 0', '\tbeq 0, .LBB0_9', '\tstw 0, 4(1)', '\tstwu 1, -32(1)', '.LBB0_9:')),
            'no store of the return address': own_frame('f', repeated(SEQ), prologue=('\tstwu 1, -32(1)',)),
            'another instruction after the reload': own_frame('f', repeated(SEQ), epilogue=(
                '\tlwz 0, 36(1)', '\tmtlr 0', '\taddi 1, 1, 32', '\tblr')),
            'link register read again': own_frame('f', repeated(SEQ) + ['\tmflr 3']),
            'return without the reload': own_frame('f', repeated(SEQ) + ['\tbeqlr 0']),
            'leaf': own_frame('f', repeated(SEQ), prologue=(), epilogue=('\tblr',)),
        }
        for name, text in cases.items():
            with self.subTest(name):
                self.assertNotIn('__varnu_outlined', self.rewrite(text, '--own', self.own_list('f')))

    def own_list(self, *lines):
        """A list of functions with frames of their own (scripts/outline-veto.txt's form)."""
        path = self.path('own.txt')
        with open(path, 'w') as f:
            f.write('# a comment\n' + ''.join(l + '\n' for l in lines))
        return path

    def test_vetoed_body_is_not_taken_in_that_function(self):
        text = own_frame('f', repeated(SEQ)) + own_frame('g', repeated(SEQ))
        calls = OUTLINED.findall(self.rewrite(text, '--own', self.own_list('f', 'g')))
        self.assertEqual(len(calls), 6)
        out = self.rewrite(text, '--own', self.own_list('f %s' % calls[0][len('__varnu_outlined_'):], 'g'))
        # The body's places in f keep their instructions: no other sequence takes them either.
        self.assertNotIn('__varnu_outlined', function_lines(out, 'f'))
        # The function not named keeps its places (the bodies may differ: the choice counts
        # every place of the file).
        self.assertEqual(len(OUTLINED.findall(function_lines(out, 'g'))), 3)
        self.assertEqual(executed(out, 'g'), instructions(own_frame('g', repeated(SEQ)).splitlines()))
        # With the source position of the place that ran, the body's places elsewhere are
        # still taken.
        sys.path.insert(0, os.path.join(TOP, 'scripts'))
        import outline
        body = []
        for line in (10, 20, 30):
            body += ['\t.loc 1 %d 5' % line] + SEQ + [STAY]
        text = own_frame('f', body).replace('\t.cfi_startproc', '\t.file 1 "kernel" "signal.cpp"\n\t.cfi_startproc')
        calls = OUTLINED.findall(self.rewrite(text, '--own', self.own_list('f')))
        self.assertEqual(len(set(calls)), 1)
        ran = '%s@%s' % (calls[0][len('__varnu_outlined_'):], outline.line_key('signal.cpp', 20, 5))
        out = self.rewrite(text, '--own', self.own_list('f ' + ran))
        lines = function_lines(out, 'f')
        middle = lines[lines.index('.loc 1 20 5'):lines.index('.loc 1 30 5')]
        self.assertEqual(instructions(middle.splitlines()), instructions(SEQ + [STAY]))
        self.assertEqual(len(OUTLINED.findall(lines)), 2)
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))
        self.assertEqual(executed(out, 'f'), instructions(own_frame('f', repeated(SEQ)).splitlines()))
        # At every position (a function the linker keeps one copy of, whose own positions the
        # image's line table lacks): none of the body's places is taken.
        anywhere = '%s@%s' % (calls[0][len('__varnu_outlined_'):], outline.ANY_POSITION)
        out = self.rewrite(text, '--own', self.own_list('f ' + anywhere))
        self.assertNotIn('__varnu_outlined', function_lines(out, 'f'))
        self.assertEqual(executed(out, 'f'), instructions(text.splitlines()))

if __name__ == '__main__':
    unittest.main()
