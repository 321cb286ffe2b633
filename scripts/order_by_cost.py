#!/usr/bin/env python3
"""Prints a host build's test binaries, the costliest first, so that the runs that start them
side by side do not end waiting for one long binary started last. A binary's cost is the sum
of its cases' times in CTest's record of the last run (Testing/Temporary/CTestCostData.txt);
binaries without a record follow in name order.

Usage: order_by_cost.py BUILD_DIR BINARY..."""
import json
import os
import subprocess
import sys


def costs(build):
    per_case = {}
    try:
        with open(os.path.join(build, 'Testing', 'Temporary', 'CTestCostData.txt')) as f:
            for line in f:
                if line.startswith('---'):
                    break
                name, _, rest = line.rstrip('\n').rpartition(' ')
                name = name.rpartition(' ')[0]
                try:
                    per_case[name] = float(rest)
                except ValueError:
                    pass
        listing = subprocess.run(['ctest', '--test-dir', build, '--show-only=json-v1'],
                                 capture_output=True, text=True, check=True).stdout
        tests = json.loads(listing).get('tests', [])
    except (OSError, ValueError, subprocess.CalledProcessError):
        return {}
    per_binary = {}
    for t in tests:
        command = t.get('command') or []
        if command and t.get('name') in per_case:
            binary = os.path.realpath(command[0])
            per_binary[binary] = per_binary.get(binary, 0.0) + per_case[t['name']]
    return per_binary


def main():
    build, binaries = sys.argv[1], sys.argv[2:]
    cost = costs(build)
    key = lambda b: (-cost.get(os.path.realpath(b), -1.0), b)
    for b in sorted(binaries, key=key):
        print(b)


if __name__ == '__main__':
    main()
