#!/usr/bin/env python3
"""The image build's small data: scripts/small-data.py.

Compiled functions reach the listed variables from r13 and lose the "lis" nothing else reads;
hand-written blocks show the "lis" that must stay; the list's choice and the linked image's
check are run on small objects and images.

Run: python3 tests/scripts/small_data_test.py   (needs clang and ld.lld)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

from asm_pass import TARGET, compiled, rewrite_file

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'small-data.py')

SOURCE = '''
struct rec { int a; int b[4]; };
int counter;
rec table;
int other;
void note(int);
int touch(int n) {
    counter++;
    for (int i = 0; i < n; i++) {
        table.b[i & 3] += counter;
        note(table.a);
    }
    other = counter;
    return table.b[n & 3];
}
int* where() { return &table.b[2]; }
'''
LIST = 'counter 4\ntable 20\n'


# A block that reads r9, and the jump table that names it.
SWITCH = ['.LBB0_1:', '\tmr 3, 9', '\tblr']
TABLE = '\t.section\t.rodata.f,"a",@progbits\n.LJTI0_0:\n\t.long\t.LBB0_1\n\t.long\t.LBB0_1\n'


def function(body):
    return '\n'.join(['\t.text', '\t.globl f', '\t.type f,@function', 'f:', '.Lfunc_begin0:'] + body +
                     ['.Lfunc_end0:', '\t.size f, .Lfunc_end0-f', ''])


def high(text, name):
    return len(re.findall(r'\tlis \d+, %s(?:[+-]\d+)?@ha' % name, text))


class SmallData(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)
        self.list = self.path('list.txt', LIST)

    def path(self, name, text=None):
        p = os.path.join(self.dir.name, name)
        if text is not None:
            with open(p, 'w') as f:
                f.write(text)
        return p

    def rewrite(self, text):
        return rewrite_file(SCRIPT, self.path('f.s'), text, self.list)

    def test_compiled_uses_take_r13_and_lose_their_high_halves(self):
        for flags in (('-O2',), ('-Oz',)):
            text = compiled(self.dir.name, SOURCE, flags)
            self.assertGreater(high(text, 'counter') + high(text, 'table'), 2, flags)
            out = self.rewrite(text)
            # What stays is the base of an update form: the address itself is kept there.
            for reg in re.findall(r'\tlis (\d+), (?:counter|table)\S*@ha', out):
                self.assertRegex(out, r'\t(lwzu|stwu) \d+, (counter|table)\S*@l\(%s\)' % reg, flags)
            self.assertLessEqual(high(out, 'counter') + high(out, 'table'), 1, flags)
            self.assertIn('_Z5wherev:', out)
            where = out[out.index('_Z5wherev:'):]
            self.assertIn('\taddi 3, 13, table@l', where[:where.index('blr')], flags)
            # Every use of a listed variable's low half has r13 for its base; the others keep
            # theirs, and so do their "lis".
            for line in out.splitlines():
                if re.search(r'\b(counter|table)(\+\d+)?@l', line) and not re.match(r'\t\w+u ', line):
                    self.assertRegex(line, r'(@l\(13\)|, 13, \w+(\+\d+)?@l)$', flags)
            self.assertEqual(high(out, 'other'), high(text, 'other'), flags)
            self.assertNotIn('other@l(13)', out)

    def test_high_halves_that_stay(self):
        use = '\tlwz 3, counter@l(9)'
        for name, body, *extra in (
                ('read as a value', ['\tlis 9, counter@ha', use, '\tmr 4, 9', '\tblr']),
                ('read in a block a branch reaches',
                 ['\tlis 9, counter@ha', use, '\tbeq 0, .LBB0_2', '\tblr', '.LBB0_2:', '\tmr 3, 9', '\tblr']),
                ('the base of an update, its address read', ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)',
                                                              '\tmr 4, 9', '\tblr']),
                ('the base of an update, used past the listed size',
                 ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)', '\tlwz 4, 8(9)', '\tblr']),
                ('the base of an update, read past a branch',
                 ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)', '\tbeq 0, .LBB0_1', '\tlwz 4, 4(9)', '.LBB0_1:',
                  '\tli 9, 0', '\tblr']),
                ('the base of an update, live into the next block',
                 ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)', '.LBB0_1:', '\tlwz 4, 4(9)', '\tblr']),
                ('the base of an update, an argument of a call',
                 ['\tlis 5, counter@ha', '\tlwzu 3, counter@l(5)', '\tbl g', '\tblr']),
                ('in a register the shared entry saves',
                 ['\tlis 30, counter@ha', '\tbl __varnu_frame_enter_30_16', '\tlwz 3, counter@l(30)', '\tblr']),
                ('named in inline assembly', ['\tlis 9, counter@ha', use, '\t#APP', '\tmr 5, 9', '\t#NO_APP', '\tblr']),
                ('live into a block of a jump table', ['\tlis 9, counter@ha', use, '\tmtctr 5', '\tbctr'] + SWITCH,
                 TABLE),
                ('live into a block whose address the code takes',
                 ['\tlis 9, counter@ha', use, '\tmtctr 5', '\tbctr', '.Ltmp0:'] + SWITCH[1:],
                 '\t.section\t.rodata.g,"a",@progbits\n\t.long\t.Ltmp0\n')):
            with self.subTest(name):
                out = self.rewrite(function(body) + (extra[0] if extra else ''))
                self.assertEqual(high(out, 'counter'), 1)
        for name, body in (
                ('past the listed size', ['\tlis 9, counter+8@ha', '\tlwz 3, counter+8@l(9)', '\tblr']),
                ('not listed', ['\tlis 9, other@ha', '\tlwz 3, other@l(9)', '\tblr'])):
            with self.subTest(name):
                out = self.rewrite(function(body))
                self.assertEqual(out.count('@ha'), 1)
                self.assertNotIn('(13)', out)
        # A high half is no value that a call, a return or a tail call passes on, whatever the
        # convention's registers: those do not keep it.
        for name, body in (
                ('ended by a write', ['\tlis 9, counter@ha', use, '\tli 9, 0', '\tmr 3, 9', '\tblr']),
                ('ended by a load with update', ['\tlis 9, counter@ha', use, '\tlbzu 9, 1(5)', '\tmr 3, 9',
                                                 '\tblr']),
                ('clobbered by a call', ['\tlis 11, counter@ha', '\tlwz 3, counter@l(11)', '\tbl g', '\tblr']),
                ('in a register a return passes', ['\tlis 4, counter@ha', '\tlwz 3, counter@l(4)', '\tblr']),
                ('in a register a conditional return passes',
                 ['\tlis 4, counter@ha', '\tlwz 3, counter@l(4)', '\tbeqlr 0', '\tli 3, 0', '\tblr']),
                ('in an argument register of a call',
                 ['\tlis 4, counter@ha', '\tlwz 3, counter@l(4)', '\tbl g', '\tblr']),
                ('in an argument register of a tail call', ['\tlis 5, counter@ha', '\tlwz 3, counter@l(5)', '\tb g']),
                ('the base of an update, its address used by loads and stores alone',
                 ['\tlis 9, table@ha', '\tlwzu 3, table+4@l(9)', '\tlwz 4, 4(9)', '\tstw 3, -4(9)', '\tlwz 9, 8(9)',
                  '\tmr 3, 9', '\tblr']),
                ('the base of an update, dead where its block ends',
                 ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)', '\tlwz 4, 4(9)', '.LBB0_1:', '\tli 9, 0', '\tblr']),
                ('the base of an update, dead after a branch',
                 ['\tlis 9, counter@ha', '\tlwzu 3, counter@l(9)', '\tlwz 4, 4(9)', '\tbeq 0, .LBB0_1', '\tli 3, 0',
                  '.LBB0_1:', '\tli 9, 0', '\tblr']),
                ('the base of an update, dead at the return', ['\tlis 9, counter@ha', '\tstwu 3, counter@l(9)',
                                                              '\tstw 4, 4(9)', '\tblr']),
                ('before a branch whose condition fields look like registers',
                 ['\tlis 4, counter@ha', '\tlwz 3, counter@l(4)', '\tbc 4, 1, .LBB0_1', '\tli 3, 0', '.LBB0_1:',
                  '\tblr']),
                ('before a tail call through CTR', ['\tlis 9, counter@ha', use, '\tmtctr 5', '\tbctr'] + SWITCH),
                ('in a register the shared entry leaves alone',
                 ['\tmflr 0', '\tlis 4, counter@ha', '\tbl __varnu_frame_enter_30_16', '\tlwz 3, counter@l(4)',
                  '\tbl g', '\tb __varnu_frame_return_30_16']),
                ('in a saved register at the shared return',
                 ['\tlis 30, counter@ha', '\tlwz 3, counter@l(30)', '\taddi 11, 1, 32', '\tb __varnu_frame_return_30']),
                ('used in blocks beyond branches',
                 ['\tlis 30, table@ha', '.LBB0_1:', '\tlwz 3, table+4@l(30)', '\tbl g', '\taddi 4, 30, table@l',
                  '\tbne 0, .LBB0_1', '\tlmw 30, 8(1)', '\tblr'])):
            with self.subTest(name):
                out = self.rewrite(function(body))
                self.assertEqual(out.count('@ha'), 0)
                self.assertNotRegex(out, r'@l\((?!13\))\d+\)|, 30, ')
        # An update form and the uses of the address it leaves: each reaches the same bytes.
        out = self.rewrite(function(['\tlis 9, table@ha', '\tlwzu 3, table+4@l(9)', '\tlwz 4, 4(9)',
                                     '\tstw 3, -4(9)', '\tlwz 9, 8(9)', '\tmr 3, 9', '\tblr']))
        self.assertIn('\tlwz 3, table+4@l(13)\n\tlwz 4, table+8@l(13)\n\tstw 3, table@l(13)\n'
                      '\tlwz 9, table+12@l(13)\n\tmr 3, 9\n', out)

    def test_listed_constants_come_from_the_small_data(self):
        source = ('unsigned limit(unsigned x) { return x < 0x12345678u ? x : 0x12345678u; }\n'
                  'unsigned mask(unsigned x) { return x > 0x7ffffff0u ? 4 : 5; }\n'
                  'unsigned other(unsigned x) { return x < 0x0abc0def ? 2 : 3; }\n')
        self.path('list.txt', '__varnu_small_const_12345678 4\n__varnu_small_const_7ffffff0 4\n')
        for flags in (('-O2',), ('-Oz',)):
            text = compiled(self.dir.name, source, flags)
            self.assertIn('\tlis', text, flags)
            out = self.rewrite(text)
            for name, value in (('12345678', 0x12345678), ('7ffffff0', 0x7ffffff0)):
                self.assertNotRegex(out, r'\tlis \d+, %d\b' % (value >> 16), flags)
                self.assertRegex(out, r'\tlwz \d+, __varnu_small_const_%s@l\(13\)' % name, flags)
                # One definition an object, in a group the linker keeps one of.
                self.assertEqual(out.count('\t.long\t0x%s\n' % name), 1, flags)
                self.assertIn('.small.const.__varnu_small_const_%s,"aG",@progbits,' % name, out)
            self.assertRegex(out, r'\tlis \d+, %d\b' % (0x0abc0def >> 16), flags)
        for name, body in (
                ('read between', ['\tlis 9, 4660', '\tmr 3, 9', '\tori 9, 9, 22136', '\tblr']),
                ('a label between', ['\tlis 9, 4660', '.LBB0_1:', '\tori 9, 9, 22136', '\tblr'])):
            with self.subTest(name):
                out = self.rewrite(function(body))
                self.assertIn('\tlis 9, 4660', out)
                self.assertIn('\tori 9, 9, 22136', out)
        # Kept where its high half goes on to another use: a constant's high half is a number,
        # which a call may take as its argument.
        for tail in (['\tmr 4, 9', '\tblr'], ['\tbl g', '\tblr']):
            reg = 9 if tail[0].startswith('\tmr') else 4
            out = self.rewrite(function(['\tlis %d, 4660' % reg, '\tori 3, %d, 22136' % reg] + tail))
            self.assertIn('\tlis %d, 4660' % reg, out)
            self.assertIn('\tlwz 3, __varnu_small_const_12345678@l(13)', out)

    def link(self, sections, script):
        asm = ['\t.text', '\t.globl _start', '_start:', '\tblr']
        for section, name, size in sections:
            asm += ['\t.section %s,"aw",@%s' % (section, 'nobits' if section.startswith('.bss') else 'progbits'),
                    '\t.globl %s' % name, '%s:' % name, '\t.space %d' % size, '\t.size %s, %d' % (name, size)]
        src = self.path('v.s', '\n'.join(asm) + '\n')
        subprocess.run(['clang', *TARGET, '-c', src, '-o', src + '.o'], check=True)
        image = self.path('v.elf')
        subprocess.run(['ld.lld', '-m', 'elf32ppc', '-T', self.path('v.lds', script), src + '.o', '-o', image],
                       check=True)
        return image

    def test_check_names_each_variable_out_of_reach(self):
        image = self.link([('.data.counter', 'counter', 4), ('.bss.table', 'table', 20)],
                          'SECTIONS { . = 0xc0007fe0; .a : { *(.data.counter) } . = 0xc0009000; '
                          '.b : { *(.bss.table) } .text : { *(.text) } }')
        run = subprocess.run([sys.executable, SCRIPT, '--check', self.list, image], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('table at 0xc0009000', run.stderr)
        self.assertNotIn('counter', run.stderr)
        # Its listed size reaches 0xc0008000: one past the end would wrap to below r13.
        self.path('list.txt', 'counter 32\n')
        run = subprocess.run([sys.executable, SCRIPT, '--check', self.list, image], capture_output=True, text=True)
        self.assertEqual(run.returncode, 1)
        self.assertIn('counter at 0xc0007fe0 (32 bytes)', run.stderr)
        self.path('list.txt', 'counter 4\n')
        self.assertEqual(subprocess.run([sys.executable, SCRIPT, '--check', self.list, image]).returncode, 0)

    def test_choice_and_script(self):
        src = '''
        int hot; int warm; int big[64]; extern const int shared[2];
        int jiffy_word;
        extern int jiffy_alias;
        void f() { hot++; hot++; hot++; warm++; big[1]++; jiffy_alias++; jiffy_alias++; }
        int g() { return hot + shared[0] + shared[1] + shared[0]; }
        unsigned k1(unsigned x) { return x * 0x12345679u; }
        unsigned k2(unsigned x) { return x < 0x12345679u; }
        unsigned k3(unsigned x) { return x > 0x12345679u; }
        struct ops { void (*call)(); };
        extern const ops hot_ops;
        const ops hot_ops = { f };
        const ops* h1() { return &hot_ops; }
        const ops* h2() { return &hot_ops; }
        const ops* h3() { return &hot_ops; }
        '''
        objects = []
        for k, text in enumerate((src, 'extern const int shared[2] = {1, 2};', 'int shared[2];')):
            compiled(self.dir.name, text, ('-O2', '-fdata-sections', '-ffunction-sections'))
            obj = self.path('m%d.o' % k)
            subprocess.run(['clang', *TARGET, '-c', self.path('m.s'), '-o', obj], check=True)
            objects.append(obj)
        lds = self.path('a.lds', 'SECTIONS { }\njiffy_alias = jiffy_word + 0;\n')
        run = subprocess.run([sys.executable, SCRIPT, '--choose', '16', '4', lds] + objects, check=True,
                             capture_output=True, text=True)
        chosen = dict(line.split() for line in run.stdout.splitlines() if not line.startswith('#'))
        # The most bytes saved for the room first: the constant built three times, then the
        # variables; the large array does not fit, and the name that a constant has in another
        # object is left out. A table of addresses has a section of its own kind, and keeps its name.
        self.assertEqual(chosen, {'__varnu_small_const_12345679': '4', 'hot': '4', 'jiffy_word': '4',
                                  'jiffy_alias': '4', 'warm': '4', 'hot_ops': '4'})
        lines = subprocess.run([sys.executable, SCRIPT, '--script', self.path('c.txt', run.stdout)], check=True,
                               capture_output=True, text=True).stdout
        self.assertIn('\t*(.data.rel.ro.hot_ops .data.rel.hot_ops .data.hot_ops .bss.hot_ops .sdata.hot_ops '
                      '.sbss.hot_ops)\n', lines)
        self.assertIn('\t*(.small.const.__varnu_small_const_12345679)\n', lines)


if __name__ == '__main__':
    unittest.main()
