"""Swap on the test image's RAM disk, prepared on the host by mkswap.

Each case boots the test image with the disk announced as "rda" and types at the shell. On a
machine with 64 MiB of RAM, /bin/swapck enables the disk with swapon (logged "Adding ...k swap on /dev/rda.
Priority:-2 extents:1 across:...k SS"), checks /proc/swaps, fills 128 MiB of anonymous
memory and tmpfs files, checks every word twice while the pages go to swap and come back,
then lets most of it go and has swapoff bring the rest back into memory. mkswap writes the
header in the host's byte order, so the little-endian host's header is also the other-order
case of the big-endian guest. One case runs with the disk's own page read-write operation
("test_ramdisk.pages"), the other through bios. A third case partitions the disk and checks
the priorities of two areas (swapck prio).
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


PARTITIONS = [(2048, 4096), (6144, 4096)]  # (start, sectors)


def write_partitioned_disk(path):
    """An 8 MiB disk with two partitions, each holding a swap area that mkswap wrote."""
    with open(path, 'wb') as f:
        f.truncate(8 << 20)
    table = 'label: dos\nunit: sectors\n\n' + ''.join(
        'start=%d, size=%d, type=82\n' % part for part in PARTITIONS)
    subprocess.run(['sfdisk', '-q', path], input=table.encode(), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for start, sectors in PARTITIONS:
        area = path + '.area'
        with open(area, 'wb') as f:
            f.truncate(sectors * 512)
        subprocess.run(['mkswap', '-q', area], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(area, 'rb') as src, open(path, 'r+b') as dst:
            dst.seek(start * 512)
            dst.write(src.read())


def case_priorities(con):
    """Two partitions: automatic priorities -2 and -3, renumbered after a swapoff, a chosen
    priority, refused flags, and a long name's padding in /proc/swaps."""
    boot_to_shell(con)
    start = con.mark()
    out = con.run('swapck prio rda; echo st=$?', timeout=300)
    if not re.search(PASSED, out):
        raise Failure('swapck prio said: %r' % out)
    log = con.text(start)
    for name, prio in (('/dev/swap1', -2), ('/dev/a-swap-partition-with-a-rather-long-nam2', -3),
                       ('/dev/swap1', 5)):
        line = r'Adding 2044k swap on %s\.  Priority:%d extents:1 across:2044k SS\n' % (re.escape(name), prio)
        if not re.search(line, log):
            raise Failure('no swapon line %r in the log: %r' % (line, log[-2000:]))


case_priorities.disk = write_partitioned_disk
case_priorities.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('swap_through_bios', case_swap(False), None),
    ('swap_through_the_page_operation', case_swap(True), None),
    ('swap_priorities_on_partitions', case_priorities, None),
]
