"""The root from a UBI volume: no initramfs and no "root=", the flash's "ubi" partition is
attached at start-up ("ubi.mtd=ubi"; the RAM flash programs single bits, as UBI needs of NOR)
and holds the volume "rootfs" with UBIFS of the default
initramfs's tree. The root mount tries "ubi0:rootfs" as UBIFS first, mounts it read-write and
/sbin/init runs from it; from the shell the root takes a file that reads back after a sync,
renames over an existing file while sync runs in a loop leave no kernel message, and an
overlay with its upper layer on the root copies up, whites out and renames.
"""
import re

from console import Failure, expect_equal
from flashroot import ok


def case_ubifs_root(con):
    con.wait_for(r'ubi0: attached mtd\d+ \(name "ubi", size \d+ MiB\)', what='the attach of the "ubi" partition')
    con.wait_for(r'UBIFS \(ubi0:0\): UBIFS: mounted UBI device 0, volume 0, name "rootfs"\n',
                 what="UBIFS's mount notice")
    con.wait_for(r'VFS: Mounted root \(ubifs filesystem\) on device 0:\d+\.', what='the UBIFS root')
    con.wait_for(r'Run /sbin/init as init process', what='init from the UBIFS root')
    con.prompt()
    line = ok(con, "grep ' / ' /proc/mounts").strip()
    if not re.fullmatch(r'\S+ / ubifs rw(,[\w=-]+)* 0 0', line):
        raise Failure('the root in /proc/mounts: %r' % line)
    ok(con, 'echo written on flash > /note && mv /note /note.txt && sync')
    expect_equal('the new file', ok(con, 'cat /note.txt'), 'written on flash\n')
    expect_equal('a program from the root', ok(con, 'busybox echo from ubifs'), 'from ubifs\n')
    # Renames over existing files while sync runs in a loop: the replaced file's last put
    # evicts it, which writes to the journal and sleeps; the console stays free of kernel
    # messages and the last rename wins.
    # (In a subshell: the interactive shell's job notices stay out of the output.)
    out = con.run('( (while :; do sync; done) & s=$!; i=0; '
                  'while [ $i -lt 200 ]; do echo $i > /r.new && mv /r.new /r.cur || break; i=$((i+1)); done; '
                  'kill $s; wait $s; cat /r.cur; echo renamed=$i )', timeout=300, kernel_lines=True)
    expect_equal('renames over a file during syncs', out.strip().splitlines()[-2:], ['199', 'renamed=200'])
    for fault in ('BUG', 'WARNING', 'Oops', 'Aiee', 'segfault'):
        if fault in out:
            raise Failure('renames during syncs gave a kernel message: %r' % out)
    # An overlay whose upper layer is on the UBIFS root: copies up, whiteouts and renames.
    ok(con, 'mkdir -p /ov/l /ov/u /ov/w /ov/m && echo low > /ov/l/f && echo gone > /ov/l/g')
    ok(con, 'mount -t overlay overlay -o lowerdir=/ov/l,upperdir=/ov/u,workdir=/ov/w /ov/m')
    ok(con, 'echo up >> /ov/m/f && rm /ov/m/g && mv /ov/m/f /ov/m/h')
    expect_equal('the renamed copy', ok(con, 'cat /ov/m/h'), 'low\nup\n')
    expect_equal('the merged directory', ok(con, 'ls /ov/m').split(), ['h'])
    expect_equal('the whiteout in the upper layer', ok(con, 'stat -c "%F %t %T" /ov/u/g').strip(),
                 'character special file 0 0')
    expect_equal('the lower layer', ok(con, 'cat /ov/l/f /ov/l/g'), 'low\ngone\n')
    ok(con, 'umount /ov/m')


case_ubifs_root.flash_root = 'ubifs'
case_ubifs_root.bootargs = 'console=ttyS0,115200 ktest.none ktest.nor_bits ubi.mtd=ubi'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ubifs_root', case_ubifs_root, None),
]
