"""The flash devices from user space: /proc/mtd, the MTD character nodes of the initramfs,
the toolbox's nandwrite and nanddump on the simulated NAND (include/uapi's records), and the
mtdblock disks.

The case boots the test image with the RAM flash of the flash cases (flash_image.py) and the
test archive: the flash suite runs first, then the shell. /proc/mtd lists the tree's
partitions with the pieces of the firmware split and the NAND chip; the root image's magic
reads through /dev/mtdN of "rootfs" and through the device's NVMEM provider; a page written with nandwrite at the start of block 3 of
the NAND reads back with nanddump, the same bytes. Every MTD device has its mtdblock disk in
/proc/partitions and /sys/block, numbered as the device, read-only where the device is, and
its node reads the device's bytes.
"""
import re

from console import Failure, boot_to_shell, expect_equal


def mtd_numbers(proc_mtd):
    """Name -> (number, size, erase size) from /proc/mtd's text."""
    table = {}
    for m in re.finditer(r'(?m)^mtd(\d+): ([0-9a-f]{8}) ([0-9a-f]{8}) "([^"]*)"$', proc_mtd):
        table[m.group(4)] = (int(m.group(1)), int(m.group(2), 16), int(m.group(3), 16))
    return table


def case_mtd_from_user_space(con):
    """/proc/mtd, a read of /dev/mtdN, nandwrite and nanddump."""
    boot_to_shell(con)
    proc = con.run('cat /proc/mtd')
    if not proc.startswith('dev:    size   erasesize  name\n'):
        raise Failure('/proc/mtd begins %r' % proc[:60])
    table = mtd_numbers(proc)
    for name, size in (('u-boot', 0x40000), ('firmware', 0x7b0000), ('kernel', 0x100000), ('rootfs', 0x6b0000),
                       ('config', 0x10000), ('simnand', 0x800000)):
        if name not in table:
            raise Failure('no %r in /proc/mtd: %r' % (name, proc))
        expect_equal('size of ' + name, table[name][1], size)
    if 'rootfs_data' not in table:
        raise Failure('no rootfs_data in /proc/mtd: %r' % proc)
    rootfs = table['rootfs'][0]
    expect_equal('the root image magic', con.run('head -c 4 /dev/mtd%d | od -An -tx1' % rootfs).split(),
                 ['68', '73', '71', '73'])
    # Each MTD device is an NVMEM provider of its own name, readable by root alone, whose
    # "nvmem" file holds the device's bytes.
    providers = con.run('ls /sys/bus/nvmem/devices').split()
    for number, _, _ in table.values():
        if 'mtd%d' % number not in providers:
            raise Failure('mtd%d is not an NVMEM provider: %r' % (number, providers))
    nvmem = '/sys/bus/nvmem/devices/mtd%d/nvmem' % rootfs
    expect_equal('the provider file of rootfs', con.run('stat -L -c %%a %s' % nvmem).strip(), '400')
    expect_equal('the root image magic through NVMEM', con.run('head -c 4 %s | od -An -tx1' % nvmem).split(),
                 ['68', '73', '71', '73'])
    nand = table['simnand'][0]
    out = con.run('dd if=/dev/urandom of=/tmp/page bs=2048 count=1 2>/dev/null; '
                  'nandwrite -s 0x60000 /dev/mtd%d /tmp/page; echo st=$?' % nand, timeout=120)
    if not out.rstrip().endswith('st=0'):
        raise Failure('nandwrite said %r' % out)
    out = con.run('nanddump -s 0x60000 -l 2048 -f /tmp/back /dev/mtd%d; cmp /tmp/page /tmp/back && echo same'
                  % nand, timeout=120)
    if 'same' not in out:
        raise Failure('nanddump said %r' % out)


case_mtd_from_user_space.flash = True


def case_mtdblock_from_user_space(con):
    """/proc/partitions, /sys/block and reads through the initramfs's nodes of the mtdblock disks."""
    boot_to_shell(con)
    table = mtd_numbers(con.run('cat /proc/mtd'))
    parts = con.run('cat /proc/partitions')
    for name, (number, size, _) in table.items():
        line = r'(?m)^ +31 +%d +%d mtdblock%d$' % (number, size // 1024, number)
        if not re.search(line, parts):
            raise Failure('no mtdblock%d for %r in /proc/partitions: %r' % (number, name, parts))
        expect_equal('/sys/block/mtdblock%d/size' % number,
                     con.run('cat /sys/block/mtdblock%d/size' % number).strip(), str(size // 512))
        expect_equal('/sys/block/mtdblock%d/dev' % number,
                     con.run('cat /sys/block/mtdblock%d/dev' % number).strip(), '31:%d' % number)
    # A partition without the writeable flag has a read-only disk.
    expect_equal('u-boot read-only', con.run('cat /sys/block/mtdblock%d/ro' % table['u-boot'][0]).strip(), '1')
    expect_equal('config writable', con.run('cat /sys/block/mtdblock%d/ro' % table['config'][0]).strip(), '0')
    # The disk's node reads what the character node reads: the root image's magic, and the
    # whole of the config partition byte for byte.
    rootfs, config = table['rootfs'][0], table['config'][0]
    expect_equal('the root image magic through mtdblock%d' % rootfs,
                 con.run('head -c 4 /dev/mtdblock%d | od -An -tx1' % rootfs).split(), ['68', '73', '71', '73'])
    out = con.run('cmp /dev/mtdblock%d /dev/mtd%d && echo same' % (config, config), timeout=120)
    if 'same' not in out:
        raise Failure('mtdblock%d and mtd%d differ: %r' % (config, config, out))


case_mtdblock_from_user_space.flash = True

CASES = [
    ('mtd_from_user_space', case_mtd_from_user_space, None),
    ('mtdblock_from_user_space', case_mtdblock_from_user_space, None),
]
