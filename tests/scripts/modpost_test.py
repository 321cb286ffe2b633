#!/usr/bin/env python3
"""The module build's own tools: scripts/modpost.py and scripts/module.lds.

Small module sources are compiled for the e500 as module sources (clang, -DVARNU_MODULE)
and linked like scripts/module.mk does; the cases check what modpost refuses, the record
it writes, and that the final link sorts the export records by name and keeps the stub
sections executable and without file bytes.

Run: python3 tests/scripts/modpost_test.py   (needs clang and ld.lld)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
RESOURCE_DIR = subprocess.run(['clang', '-print-resource-dir'], capture_output=True, text=True).stdout.strip()
CXXFLAGS = ['--target=powerpc-unknown-none-elf', '-mcpu=e500', '-msoft-float', '-mno-altivec',
            '-ffreestanding', '-nostdinc', '-isystem', os.path.join(RESOURCE_DIR, 'include'),
            '-fno-pic', '-std=c++20', '-O2', '-fno-exceptions', '-fno-rtti',
            '-I' + os.path.join(TOP, 'include'), '-I' + os.path.join(TOP, 'arch/powerpc/include'),
            '-DVARNU_MODULE']
EXPORTS = '#include <varnu/export.h>\n#include <varnu/module.h>\n'


class ModuleBuild(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.addCleanup(self.dir.cleanup)

    def path(self, name):
        return os.path.join(self.dir.name, name)

    def compile(self, name, source):
        # A source starting with "/* C */" is C, compiled with common symbols allowed (C++
        # has none).
        c = source.startswith('/* C */')
        src = self.path(name + ('.c' if c else '.cpp'))
        with open(src, 'w') as f:
            f.write(source)
        flags = [f for f in CXXFLAGS if not c or f not in ('-std=c++20', '-fno-rtti', '-fno-exceptions')]
        cmd = ['clang' if c else 'clang++'] + flags + (['-std=gnu11', '-fcommon'] if c else [])
        subprocess.run(cmd + ['-c', src, '-o', self.path(name + '.o')], check=True)
        return self.path(name + '.o')

    def code_object(self, sources):
        objs = [self.compile('part%d' % i, s) for i, s in enumerate(sources)]
        out = self.path('code.o')
        subprocess.run(['ld.lld', '-m', 'elf32ppc', '-r', '-o', out] + objs, check=True)
        return out

    def modpost(self, obj, name='demo'):
        out = self.path('demo.mod.cpp')
        if os.path.exists(out):
            os.remove(out)
        r = subprocess.run([sys.executable, os.path.join(TOP, 'scripts/modpost.py'), '--name', name, '-o', out, obj],
                           capture_output=True, text=True)
        text = None
        if r.returncode == 0:
            with open(out) as f:
                text = f.read()
        return r.returncode, r.stderr, text

    def test_refusals(self):
        cases = [
            ('a symbol exported from two objects',
             ['int f() { return 1; }\n' + EXPORTS + 'EXPORT_SYMBOL(f);\n',
              'int f();\n' + EXPORTS + 'EXPORT_SYMBOL(f);\n'], 'demo', r'exports _Z1fv twice'),
            ('a symbol in both tables',
             ['int f() { return 1; }\n' + EXPORTS + 'EXPORT_SYMBOL(f);\n',
              'int f();\n' + EXPORTS + 'EXPORT_SYMBOL_GPL(f);\n'], 'demo', r'exports _Z1fv twice'),
            ('a common symbol', ['/* C */\nint shared_counter;\nint g(void) { return shared_counter; }\n'], 'demo',
             r'common symbol shared_counter'),
            ('a record of its own', ['#include <varnu/module.h>\n[[gnu::used, gnu::section(".gnu.linkonce.this_module")]]'
                                     ' varnu::module own_record = {};\n'], 'demo', r'already carries a module record'),
            ('a name too long', ['int f() { return 1; }\n'], 'm' * 60, r'bad module name'),
            ('a name with a dot', ['int f() { return 1; }\n'], 'a.b', r'bad module name'),
        ]
        for what, sources, name, message in cases:
            with self.subTest(what):
                code = self.code_object(sources)
                rc, err, _ = self.modpost(code, name)
                self.assertEqual(rc, 1, what)
                self.assertRegex(err, message)
                self.assertFalse(os.path.exists(self.path('demo.mod.cpp')))

    def test_record_names_the_functions_the_object_defines(self):
        cases = [
            ('init and exit', 'module_init(i);\nmodule_exit(e);\n', True, True),
            ('init only', 'module_init(i);\n', True, False),
            ('neither', '', False, False),
        ]
        for what, tail, init, exit_ in cases:
            with self.subTest(what):
                src = '#include <varnu/module.h>\nstatic int i() { return 0; }\nstatic void e() {}\n' + tail
                rc, err, text = self.modpost(self.code_object([src]))
                self.assertEqual(rc, 0, err)
                self.assertIn('.name = "demo",', text)
                self.assertEqual('.init_fn = varnu_module_init_fn,' in text, init)
                self.assertEqual('.exit_fn = varnu_module_exit_fn,' in text, exit_)
                self.assertIn('"name=demo"', text)

    def test_final_link_sorts_exports_and_keeps_stub_sections_empty(self):
        # Exports written out of name order, across two objects and both tables.
        code = self.code_object([
            'int zeta() { return 1; }\nint alpha() { return 2; }\nint gamma_gpl();\n' + EXPORTS +
            'EXPORT_SYMBOL(zeta);\nEXPORT_SYMBOL(alpha);\nEXPORT_SYMBOL_GPL(gamma_gpl);\n',
            'int mid() { return 3; }\nint gamma_gpl() { return 4; }\nint beta_gpl() { return 5; }\n' + EXPORTS +
            'EXPORT_SYMBOL(mid);\nEXPORT_SYMBOL_GPL(beta_gpl);\n'])
        rc, err, text = self.modpost(code)
        self.assertEqual(rc, 0, err)
        rec = self.path('demo.mod.cpp')
        subprocess.run(['clang++'] + CXXFLAGS + ['-c', rec, '-o', self.path('demo.mod.o')], check=True)
        ko = self.path('demo.ko')
        subprocess.run(['ld.lld', '-m', 'elf32ppc', '-r', '--strip-debug', '-T', os.path.join(TOP, 'scripts/module.lds'),
                        '-o', ko, code, self.path('demo.mod.o')], check=True)
        sections = subprocess.run(['llvm-readelf', '-S', '-W', ko], capture_output=True, text=True, check=True).stdout
        for name in ('.plt', '.init.plt'):
            m = re.search(r'\] %s\s+NOBITS\s+\S+\s+\S+\s+(\S+)\s+\S+\s+(\S+)' % re.escape(name), sections)
            self.assertIsNotNone(m, name)
            self.assertEqual(int(m.group(1), 16), 0)
            self.assertIn('X', m.group(2))
            self.assertIn('A', m.group(2))
        relocs = subprocess.run(['llvm-readelf', '-r', '-W', ko], capture_output=True, text=True, check=True).stdout

        def table(section):
            # The value word of each 12-byte record (offset 0, 12, ...) names the exported symbol.
            block = re.search(r"Relocation section '\.rela%s[^']*'.*?\n\n" % re.escape(section), relocs + '\n\n', re.S)
            self.assertIsNotNone(block, section)
            entries = re.findall(r'^([0-9a-f]{8})\s+\S+\s+R_PPC_ADDR32\s+\S+\s+(\S+)', block.group(0), re.M)
            return [name for off, name in sorted(entries) if int(off, 16) % 12 == 0]
        self.assertEqual(table('__ksymtab+'), ['_Z3midv', '_Z4zetav', '_Z5alphav'])
        self.assertEqual(table('__ksymtab_gpl+'), ['_Z8beta_gplv', '_Z9gamma_gplv'])


if __name__ == '__main__':
    unittest.main()
