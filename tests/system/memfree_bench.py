#!/usr/bin/env python3
"""The memory the boot leaves free, for `make bench`: the product image with the product
archive (build/usr/initramfs.cpio, which `make run` boots) boots to its shell on ttyS0 (the start-up script run, the shell at its prompt), the
deferred work of the boot is given two seconds of the guest's time to end (idle time costs
nothing under -icount), and the shell reads /proc/meminfo.

Usage: memfree_bench.py IMAGE INITRD LOG [QEMU-RUN ARGUMENTS...]
The arguments after LOG go to scripts/qemu-run.sh as they are (scripts/bench-boots.sh's
"memfree" boot gives its command line there). Prints "bench: MemFree after boot with NAME:
N kB" and the other counters as "bench: meminfo: LABEL N kB"; exits 1 when the boot did not
reach the shell or the file had no MemFree line.
"""
import os
import re
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from console import Console, Failure, boot_to_shell  # noqa: E402


def main():
    image, initrd, log = sys.argv[1:4]
    extra = sys.argv[4:]
    args = next((extra[i + 1] for i in range(len(extra) - 1) if extra[i] == '--bootargs'), '')
    mem = re.search(r'(?:^| )mem=(\S+)', args)
    con = Console(image, initrd, log, extra=extra)
    try:
        boot_to_shell(con)
        out = con.run('sleep 2; cat /proc/meminfo', timeout=120)
    except Failure as e:
        print('bench: the MemFree boot failed: %s (log: %s)' % (e, log))
        return 1
    finally:
        con.close()
    info = dict(re.findall(r'(?m)^(\w+):\s+(\d+) kB$', out))
    if 'MemFree' not in info:
        print('bench: /proc/meminfo had no MemFree line (log: %s)' % log)
        return 1
    print('bench: MemFree after boot with %s: %s kB' % ('mem=' + mem.group(1) if mem else 'the machine\'s memory',
                                                         info['MemFree']))
    for label in ('MemTotal', 'MemAvailable', 'Buffers', 'Cached', 'Slab', 'SReclaimable', 'SUnreclaim',
                  'KernelStack', 'PageTables', 'VmallocUsed', 'Percpu'):
        if label in info:
            print('bench: meminfo: %s %s kB' % (label, info[label]))
    return 0


if __name__ == '__main__':
    sys.exit(main())
