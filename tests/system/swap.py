"""Swap on the test image's RAM disk, prepared on the host by mkswap (util-linux), on a
machine with 64 MiB of RAM.

Each case boots the test image with the disk announced as "rda" and types at the shell:
/bin/swapck enables the disk with swapon (logged "Adding ...k swap on /dev/rda.
Priority:-2 extents:1 across:...k SS"), checks /proc/swaps, fills 128 MiB of anonymous
memory and tmpfs files, checks every word twice while the pages go to swap and come back,
then lets most of it go and has swapoff bring the rest back into memory. mkswap writes the
header in the host's byte order, so the little-endian host's header is also the other-order
case of the big-endian guest. One case runs with the disk's own page read-write operation
("test_ramdisk.pages"), the other through bios.
"""
import re
import subprocess

from console import Failure, boot_to_shell

DISK_BYTES = 160 << 20
PASSED = r'(?m)^swapck: all \d+ checks passed\nst=0$'


def write_swap_disk(path):
    with open(path, 'wb') as f:
        f.truncate(DISK_BYTES)
    subprocess.run(['mkswap', '-q', path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def case_swap(pages):
    def case(con):
        boot_to_shell(con)
        start = con.mark()
        out = con.run('swapck rda; echo st=$?', timeout=1800)
        if not re.search(PASSED, out):
            raise Failure('swapck said: %r' % out)
        log = con.text(start)
        usable = DISK_BYTES // 4096 - 1
        line = r'Adding %dk swap on /dev/rda\.  Priority:-2 extents:1 across:%dk SS\n' % (usable * 4, usable * 4)
        if not re.search(line, log):
            raise Failure('no swapon line %r in the log: %r' % (line, log[-2000:]))
    case.__doc__ = ('swapon, /proc/swaps, 128 MiB through swap on 64 MiB of RAM and swapoff, with the '
                    'disk\'s %s.' % ('page read-write operation' if pages else 'bios'))
    case.disk = write_swap_disk
    case.memory = 64
    case.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce' + (' test_ramdisk.pages' if pages else '')
    return case


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('swap_through_bios', case_swap(False), None),
    ('swap_through_the_page_operation', case_swap(True), None),
]
