#!/usr/bin/env python3
"""The compatibility tree of a package's kernel-interface headers: scripts/uapi_compat.py.

A small package asks for headers by another tree's paths; our include/uapi holds some of them
by name (in names/ and varnu/), the C library serves others. Each requested header that
include/uapi holds, and that neither the C library nor include/uapi serves at that path,
becomes one file that includes ours, names/ before varnu/; nothing else is written, and a
header planned by an earlier run but no longer requested goes. A name the package spells with
the requested directory's name in front, whose rest our header (or one it includes) defines,
becomes an alias of ours in that header's file.

Run: python3 tests/scripts/uapi_compat_test.py
"""
import os
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'uapi_compat.py')


def write(path, text=''):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, 'w') as f:
        f.write(text)


def tree(root):
    """Every file under root: relative path -> text."""
    out = {}
    for d, _dirs, files in os.walk(root):
        for f in files:
            p = os.path.join(d, f)
            with open(p) as fh:
                out[os.path.relpath(p, root)] = fh.read()
    return out


class UapiCompat(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        t = self.tmp.name
        self.pkg, self.uapi, self.libc, self.out = (os.path.join(t, n) for n in ('pkg', 'uapi', 'libc', 'out'))
        for name in ('netlink.h', 'rtnetlink.h', 'types.h'):
            write(os.path.join(self.uapi, 'names', name))
        for name in ('netlink.h', 'filter.h', 'if.h'):
            write(os.path.join(self.uapi, 'varnu', name))
        write(os.path.join(self.uapi, 'mtd', 'mtd-user.h'))
        write(os.path.join(self.libc, 'net', 'if.h'))

    def tearDown(self):
        self.tmp.cleanup()

    def generate(self):
        return subprocess.run(['python3', SCRIPT, self.pkg, self.uapi, self.libc, self.out],
                              capture_output=True, text=True, check=True).stdout

    def test_requested_headers_that_we_hold_become_includes_of_ours(self):
        write(os.path.join(self.pkg, 'a', 'one.c'),
              '#include <sys/x/netlink.h>\n'        # no single directory: not a request
              '#include <zz/netlink.h>\n'           # names/ wins over varnu/
              ' #  include\t<zz/filter.h>\n'        # only varnu/ has it
              '#include <asm/types.h>\n#include <zz/types.h>\n'  # one name, two directories
              '#include <zz/absent.h>\n'            # we hold no such name
              '#include <net/if.h>\n'               # the C library serves it
              '#include <mtd/mtd-user.h>\n'         # include/uapi serves it at that path
              '#include "zz/rtnetlink.h"\n'         # quoted: the package's own
              '/* #include <yy/rtnetlink.h> */\n')  # not at a line's start
        write(os.path.join(self.pkg, 'b', 'two.h'), '#include <zz/netlink.h>\n')
        write(os.path.join(self.pkg, 'b', 'notes.txt'), '#include <zz/if.h>\n')
        printed = self.generate()
        got = tree(self.out)
        self.assertEqual(sorted(got), ['asm/types.h', 'zz/filter.h', 'zz/netlink.h', 'zz/types.h'])
        self.assertIn('#include <names/netlink.h>\n', got['zz/netlink.h'])
        self.assertIn('#include <varnu/filter.h>\n', got['zz/filter.h'])
        self.assertIn('#include <names/types.h>\n', got['asm/types.h'])
        for text in got.values():
            self.assertEqual(len([l for l in text.splitlines() if l.startswith('#')]), 1, text)
        self.assertEqual(printed.splitlines(), [
            'asm/types.h -> names/types.h', 'zz/filter.h -> varnu/filter.h',
            'zz/netlink.h -> names/netlink.h', 'zz/types.h -> names/types.h'])

    def test_a_header_no_longer_requested_goes_and_others_stay(self):
        src = os.path.join(self.pkg, 'one.c')
        write(src, '#include <zz/netlink.h>\n#include <zz/filter.h>\n')
        self.generate()
        write(os.path.join(self.out, 'list.txt'), 'kept')
        write(src, '#include <zz/filter.h>\n')
        self.generate()
        self.assertEqual(sorted(tree(self.out)), ['list.txt', 'zz/filter.h'])

    def test_prefixed_names_become_aliases_of_ours(self):
        write(os.path.join(self.uapi, 'varnu', 'caps.h'),
              '#ifndef _UAPI_VARNU_CAPS_H\n#define _UAPI_VARNU_CAPS_H\n#include "caps_more.h"\n'
              '#define CAPS_VERSION_1 0x1\n#  define CAPS_MASK(x) (1u << (x))\n#endif\n')
        write(os.path.join(self.uapi, 'varnu', 'caps_more.h'), '#define CAPS_WORDS 2\n')
        write(os.path.join(self.uapi, 'names', 'caps.h'), '#include <varnu/caps.h>\n#define NAMES_ONLY 3\n')
        write(os.path.join(self.pkg, 'one.c'),
              '#include <zz/caps.h>\n#include <yy/filter.h>\n'
              'int v = _ZZ_CAPS_VERSION_1, w = ZZ_CAPS_WORDS, m = __ZZ_CAPS_MASK(3), n = ZZ_NAMES_ONLY;\n'
              'int o = _ZZ_CAPS_UNKNOWN, p = YY_CAPS_VERSION_1, q = _ZZ_VARNU_CAPS_H, r = ZZCAPS_WORDS;\n'
              'int s = _YY_CAPS_VERSION_1;\n')
        self.generate()
        got = tree(self.out)
        self.assertEqual(sorted(got), ['yy/filter.h', 'zz/caps.h'])
        defines = [l for l in got['zz/caps.h'].splitlines() if l.startswith('#define')]
        # Only the names whose rest is a macro of ours (through names/, varnu/ and the header
        # varnu/ includes), with zz's prefix: not another directory's, not a guard.
        self.assertEqual(defines, ['#define ZZ_CAPS_WORDS CAPS_WORDS',
                                   '#define ZZ_NAMES_ONLY NAMES_ONLY',
                                   '#define _ZZ_CAPS_VERSION_1 CAPS_VERSION_1',
                                   '#define __ZZ_CAPS_MASK CAPS_MASK'])
        self.assertNotIn('#define', got['yy/filter.h'])

    def test_a_header_that_include_uapi_adds_later_is_written(self):
        write(os.path.join(self.pkg, 'one.c'), '#include <zz/if_vlan.h>\n')
        self.assertEqual(self.generate(), '')
        write(os.path.join(self.uapi, 'names', 'if_vlan.h'))
        self.assertEqual(self.generate(), 'zz/if_vlan.h -> names/if_vlan.h\n')


if __name__ == '__main__':
    unittest.main()
