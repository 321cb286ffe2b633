#!/usr/bin/env python3
"""The order in which `make check` starts the host test binaries: scripts/order_by_cost.py.

A fake `ctest` on PATH lists the cases of a build with the binary each runs, as the real one
does with --show-only=json-v1, beside a cost record in CTest's format: the costliest binary
comes first, every binary is printed once, and without a record (or a listing) the order is
the names'.

Run: python3 tests/scripts/order_by_cost_test.py
"""
import json
import os
import stat
import subprocess
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
SCRIPT = os.path.join(TOP, 'scripts', 'order_by_cost.py')


class OrderByCost(unittest.TestCase):
    def run_order(self, build, binaries, listing):
        tools = os.path.join(build, 'tools')
        os.makedirs(tools, exist_ok=True)
        fake = os.path.join(tools, 'ctest')
        with open(fake, 'w') as f:
            if listing is None:
                f.write('#!/bin/sh\nexit 1\n')
            else:
                f.write('#!/bin/sh\ncat <<"END"\n%s\nEND\n' % json.dumps(listing))
        os.chmod(fake, os.stat(fake).st_mode | stat.S_IEXEC)
        env = dict(os.environ, PATH=tools + os.pathsep + os.environ['PATH'])
        out = subprocess.run(['python3', SCRIPT, build] + binaries, env=env,
                             capture_output=True, text=True, check=True).stdout
        return out.split()

    def test_orders(self):
        with tempfile.TemporaryDirectory() as build:
            a, b, c = (os.path.join(build, n) for n in ('test_a', 'test_b', 'test_c'))
            listing = {'tests': [
                {'name': 'A.one', 'command': [a, '--gtest_filter=A.one']},
                {'name': 'A.two', 'command': [a, '--gtest_filter=A.two']},
                {'name': 'B.slow/x  # GetParam() = x', 'command': [b, '--gtest_filter=B.slow/x']},
            ]}
            # The record as CTest writes it: name, runs, seconds; then its list of failures.
            record = ('A.one 1 0.5\nA.two 3 0.7\nB.slow/x  # GetParam() = x 1 4.25\n'
                      '---\nA.two\n')
            cases = [
                ('by cost, unrecorded last', record, listing, [b, a, c]),
                ('no record: by name', None, listing, [a, b, c]),
                ('no listing: by name', record, None, [a, b, c]),
            ]
            for what, rec, lst, want in cases:
                with self.subTest(what):
                    temporary = os.path.join(build, 'Testing', 'Temporary')
                    os.makedirs(temporary, exist_ok=True)
                    path = os.path.join(temporary, 'CTestCostData.txt')
                    if rec is None:
                        if os.path.exists(path):
                            os.remove(path)
                    else:
                        with open(path, 'w') as f:
                            f.write(rec)
                    self.assertEqual(self.run_order(build, [c, a, b], lst), want)


if __name__ == '__main__':
    unittest.main()
