"""UBI from user space: the toolbox's ubiattach, ubimkvol, ubiupdatevol, ubirename, ubirsvol,
ubirmvol and ubidetach on the simulated NAND of the flash cases, through /dev/ubi_ctrl, the
device node and the volume nodes (include/uapi's UBI records).

The flash suite does not run (its NAND case leaves a page written, which is not an empty
medium). The nodes have dynamic numbers, so the case makes them from the "dev" files of their sysfs
devices, as a device manager would. After attaching, the device reports its geometry in
sysfs; a dynamic volume made with ubimkvol takes an image through ubiupdatevol and reads back
the same bytes, with its size in "data_bytes"; a rename shows in the volume's "name", a
re-size in "reserved_ebs"; the volume goes with ubirmvol and the device with ubidetach.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from flash_user import mtd_numbers


def make_node(con, path, sysfs_dev, kind='c'):
    """mknod of a character (or block) node from a sysfs "dev" file ("major:minor")."""
    out = con.run('mknod %s %s $(tr : " " < %s) && echo made' % (path, kind, sysfs_dev))
    if 'made' not in out:
        raise Failure('mknod %s: %r' % (path, out))


def ok(con, cmd, timeout=120):
    """Runs cmd; its output, failing the case when its status is not 0."""
    out = con.run(cmd + '; echo st=$?', timeout=timeout)
    if not out.rstrip().endswith('st=0'):
        raise Failure('%s said %r' % (cmd, out))
    return out.rstrip()[:-len('st=0')]


def nand_with_a_volume(con, mkvol):
    """Boots to the shell, attaches the simulated NAND as ubi0 and makes volume 0 with the
    ubimkvol arguments, with the nodes of the control device, ubi0 and ubi0_0; the NAND's MTD
    number."""
    boot_to_shell(con)
    nand = mtd_numbers(con.run('cat /proc/mtd'))['simnand'][0]
    make_node(con, '/dev/ubi_ctrl', '/sys/class/misc/ubi_ctrl/dev')
    ok(con, 'ubiattach -m %d -d 0 /dev/ubi_ctrl' % nand)
    make_node(con, '/dev/ubi0', '/sys/class/ubi/ubi0/dev')
    ok(con, 'ubimkvol /dev/ubi0 ' + mkvol)
    make_node(con, '/dev/ubi0_0', '/sys/class/ubi/ubi0_0/dev')
    return nand


def case_ubi_tools(con):
    """Attach, create, update, rename, re-size, remove and detach with the toolbox's UBI tools."""
    boot_to_shell(con)
    nand = mtd_numbers(con.run('cat /proc/mtd'))['simnand'][0]
    make_node(con, '/dev/ubi_ctrl', '/sys/class/misc/ubi_ctrl/dev')
    ok(con, 'ubiattach -m %d -d 0 /dev/ubi_ctrl' % nand)
    expect_equal('mtd_num', con.run('cat /sys/class/ubi/ubi0/mtd_num').strip(), str(nand))
    # A 128 KiB PEB less its two header pages (or sub-pages).
    leb = int(con.run('cat /sys/class/ubi/ubi0/eraseblock_size').strip())
    if leb not in (128 * 1024 - 2 * 2048, 128 * 1024 - 2048):
        raise Failure('eraseblock_size %d' % leb)
    make_node(con, '/dev/ubi0', '/sys/class/ubi/ubi0/dev')

    ok(con, 'ubimkvol /dev/ubi0 -N data -s 1MiB')
    expect_equal('volume name', con.run('cat /sys/class/ubi/ubi0_0/name').strip(), 'data')
    expect_equal('volume type', con.run('cat /sys/class/ubi/ubi0_0/type').strip(), 'dynamic')
    make_node(con, '/dev/ubi0_0', '/sys/class/ubi/ubi0_0/dev')

    ok(con, 'dd if=/dev/urandom of=/tmp/img bs=1000 count=300 2>/dev/null')
    ok(con, 'ubiupdatevol /dev/ubi0_0 /tmp/img')
    ok(con, 'head -c 300000 /dev/ubi0_0 > /tmp/back && cmp /tmp/img /tmp/back')
    expect_equal('upd_marker after the update', con.run('cat /sys/class/ubi/ubi0_0/upd_marker').strip(), '0')

    ok(con, 'ubirename /dev/ubi0 data renamed')
    expect_equal('renamed', con.run('cat /sys/class/ubi/ubi0_0/name').strip(), 'renamed')
    ok(con, 'ubirsvol /dev/ubi0 -n 0 -s 2MiB')
    expect_equal('reserved_ebs after the re-size', con.run('cat /sys/class/ubi/ubi0_0/reserved_ebs').strip(),
                 str(-(-2 * 1024 * 1024 // leb)))
    ok(con, 'ubiupdatevol -t /dev/ubi0_0')
    ok(con, 'ubirmvol /dev/ubi0 -n 0')
    out = con.run('ls /sys/class/ubi/')
    if 'ubi0_0' in out:
        raise Failure('the removed volume is still in sysfs: %r' % out)
    ok(con, 'ubidetach -d 0 /dev/ubi_ctrl')
    out = con.run('ls /sys/class/ubi/')
    if 'ubi0' in out.split():
        raise Failure('ubi0 is still attached: %r' % out)


case_ubi_tools.flash = True
# The flash suite leaves a page written on the NAND; without it the NAND is erased, as UBI
# finds a new medium.
case_ubi_tools.bootargs = 'console=ttyS0,115200 ktest.none'

def case_ubiblock(con):
    """A static volume as a read-only block device: /bin/ubiblk makes it through the volume
    node's ioctl, the disk reads the volume's bytes (a size of 1000 bytes gives one sector and
    the warning about the rest), a write is refused, and removal takes it away; a volume
    named "rootfs" does not take the root device that the flash's "rootfs" already set; the
    disk follows the volume's re-size and removal, and refuses a second creation and the
    removal of an open disk."""
    nand_with_a_volume(con, '-N blk -s 1MiB -t static')
    ok(con, 'dd if=/dev/urandom of=/tmp/img bs=1000 count=1 2>/dev/null')
    ok(con, 'ubiupdatevol /dev/ubi0_0 /tmp/img')
    ok(con, 'ubiblk -c /dev/ubi0_0')
    # Counted, not shown: the shell's output leaves the kernel's lines out.
    expect_equal('creation notices', con.run('dmesg | grep -c "block ubiblock0_0: created from ubi0:0(blk)"').strip(),
                 '1')
    expect_equal('warnings about the last 488 bytes',
                 con.run('dmesg | grep -c "UBI: block: volume size is not a multiple of 512, last 488 bytes"').strip(),
                 '1')
    expect_equal('ubiblock0_0 size', con.run('cat /sys/block/ubiblock0_0/size').strip(), '1')
    make_node(con, '/dev/ubiblock0_0', '/sys/block/ubiblock0_0/dev', 'b')
    ok(con, 'head -c 512 /tmp/img > /tmp/first && cmp /tmp/first /dev/ubiblock0_0')
    out = con.run('echo x > /dev/ubiblock0_0')
    if 'Read-only file system' not in out:
        raise Failure('an open for writing of the read-only disk: %r' % out)
    ok(con, 'ubiblk -r /dev/ubi0_0')
    out = con.run('ls /sys/block/')
    if 'ubiblock0_0' in out:
        raise Failure('the removed disk is still there: %r' % out)
    # A volume named "rootfs" becomes the root device only while none is set: here the MTD
    # partition "rootfs" of the flash set it at boot, so the disk is made and the root stays.
    ok(con, 'ubimkvol /dev/ubi0 -N rootfs -s 128KiB')
    make_node(con, '/dev/ubi0_1', '/sys/class/ubi/ubi0_1/dev')
    ok(con, 'ubiblk -c /dev/ubi0_1')
    expect_equal('the MTD root notice', con.run('dmesg | grep -c "mtd: device [0-9]* (rootfs) set to be root filesystem"').strip(), '1')
    expect_equal('creation notices of rootfs', con.run('dmesg | grep -c "block ubiblock0_1: created from ubi0:1(rootfs)"').strip(), '1')
    expect_equal('root device notices of ubiblock',
                 con.run('dmesg | grep -c "ubiblock: device ubiblock0_1 (rootfs) set to be root filesystem"').strip(), '0')
    out = con.run('ubiblk -c /dev/ubi0_1')
    if 'File exists' not in out:
        raise Failure('a second block device of one volume: %r' % out)
    # The disk follows the volume: a re-size, then a removal that is refused while it is open
    # and happens with the volume.
    ok(con, 'ubirsvol /dev/ubi0 -n 1 -s 256KiB')
    leb = int(con.run('cat /sys/class/ubi/ubi0/eraseblock_size').strip())
    size = -(-256 * 1024 // leb) * leb  # whole LEBs
    expect_equal('ubiblock0_1 size after the re-size', con.run('cat /sys/block/ubiblock0_1/size').strip(),
                 str(size // 512))
    expect_equal('re-size notices', con.run('dmesg | grep -c "block ubiblock0_1: resized to %d bytes"' % size).strip(),
                 '1')
    make_node(con, '/dev/ubiblock0_1', '/sys/block/ubiblock0_1/dev', 'b')
    out = con.run('exec 3< /dev/ubiblock0_1; ubiblk -r /dev/ubi0_1; exec 3<&-')
    if 'busy' not in out:
        raise Failure('the removal of an open disk: %r' % out)
    ok(con, 'ubirmvol /dev/ubi0 -n 1')
    out = con.run('ls /sys/block/')
    if 'ubiblock0_1' in out:
        raise Failure('the disk outlived its volume: %r' % out)


case_ubiblock.flash = True
case_ubiblock.bootargs = 'console=ttyS0,115200 ktest.none'


def case_ubi_mtd_at_boot(con):
    """"ubi.mtd" values attach at start-up in command-line order; one naming no device (no
    MTD name, so taken as a path that does not exist) is reported and the next is still
    attached; so are "ubi.block" values that name no volume."""
    con.wait_for(r'(?m)UBI error: cannot open mtd nosuch, error -2$', what='the refused value')
    con.wait_for(r'ubi0: attached mtd\d+ \(name "simnand", size 8 MiB\)', what='the attach of the NAND')
    # "ubi.block" values that name no volume are reported one by one; the boot goes on.
    con.wait_for(r'(?m)UBI: block: can\'t open volume on ubi0_-1, err=-19$', what='the block value by name')
    con.wait_for(r'(?m)UBI: block: can\'t open volume on ubi-1_-1, err=-2$', what='the block value by path')
    boot_to_shell(con)
    expect_equal('the attached devices', con.run('ls /sys/class/ubi/').split(), ['ubi0', 'version'])


case_ubi_mtd_at_boot.flash = True
case_ubi_mtd_at_boot.bootargs = ('console=ttyS0,115200 ktest.none ubi.mtd=nosuch ubi.mtd=simnand '
                                  'ubi.block=0,nosuch ubi.block=/dev/nonode')

def case_ubi_power_cut_knobs(con):
    """The debugfs knobs of an attached device: all start at 0; with VID-header cuts armed
    for the fourth write after the first, an update is cut at its second data LEB (the two
    table copies it marks take the first two), the device turns read-only, and attached again
    in the same boot the volume keeps its update marker and refuses reads until a complete
    update; the knobs of the new attach start at 0 again."""
    nand = nand_with_a_volume(con, '-N cut -s 1MiB')
    ok(con, 'grep -q " /sys/kernel/debug debugfs " /proc/mounts || mount -t debugfs none /sys/kernel/debug')
    knobs = '/sys/kernel/debug/ubi/ubi0'
    names = ('chk_gen', 'chk_io', 'chk_fastmap', 'tst_disable_bgt', 'tst_emulate_bitflips',
             'tst_emulate_io_failures', 'tst_emulate_power_cut', 'tst_emulate_power_cut_min',
             'tst_emulate_power_cut_max')
    expect_equal('the knobs at attach', ok(con, 'cd %s && cat %s; cd /' % (knobs, ' '.join(names))).split(),
                 ['0'] * len(names))
    out = con.run('echo 2 > %s/chk_gen; echo st=$?' % knobs)
    if 'st=0' in out:
        raise Failure('"2" written to chk_gen was taken: %r' % out)
    ok(con, 'echo 3 > %s/tst_emulate_power_cut_min && echo 0x3 > %s/tst_emulate_power_cut_max' % (knobs, knobs))
    ok(con, 'echo 2 > %s/tst_emulate_power_cut' % knobs)
    expect_equal('the armed knobs', ok(con, 'cat %s/tst_emulate_power_cut %s/tst_emulate_power_cut_max'
                                       % (knobs, knobs)).split(), ['2', '3'])
    ok(con, 'dd if=/dev/urandom of=/tmp/img bs=1000 count=500 2>/dev/null')
    out = con.run('ubiupdatevol /dev/ubi0_0 /tmp/img; echo st=$?', timeout=120)
    if out.rstrip().endswith('st=0'):
        raise Failure('the cut update reported success: %r' % out)
    expect_equal('power-cut notices', con.run('dmesg | grep -c "ubi0: XXXXXXXXXXXXXXX emulating a power cut XXXXXXXXXXXXXXXX"').strip(), '1')
    expect_equal('read-only notices', con.run('dmesg | grep -c "ubi0 warning: .*switch to read-only mode"').strip(), '1')
    # The power comes back: detached and attached again in the same boot.
    ok(con, 'ubidetach -d 0 /dev/ubi_ctrl')
    ok(con, 'ubiattach -m %d -d 0 /dev/ubi_ctrl' % nand)
    expect_equal('the marker after the cut', con.run('cat /sys/class/ubi/ubi0_0/upd_marker').strip(), '1')
    out = con.run('head -c 100 /dev/ubi0_0 > /dev/null; echo st=$?')
    if out.rstrip().endswith('st=0'):
        raise Failure('a read of the interrupted volume: %r' % out)
    expect_equal('the cut knob of the new attach', ok(con, 'cat %s/tst_emulate_power_cut' % knobs).strip(), '0')
    ok(con, 'ubiupdatevol /dev/ubi0_0 /tmp/img')
    expect_equal('the marker after a complete update', con.run('cat /sys/class/ubi/ubi0_0/upd_marker').strip(), '0')
    ok(con, 'head -c 500000 /dev/ubi0_0 > /tmp/back && cmp /tmp/img /tmp/back')
    ok(con, 'ubidetach -d 0 /dev/ubi_ctrl')


case_ubi_power_cut_knobs.flash = True
case_ubi_power_cut_knobs.bootargs = 'console=ttyS0,115200 ktest.none'


def case_squashfs_root_from_ubiblock(con):
    """The root from a UBI volume: the RAM flash has no "rootfs" partition, its "ubi"
    partition holds a UBI image whose static volume "rootfs" is the initramfs's tree as a
    squashfs. "ubi.mtd=ubi" attaches it at start-up, "ubi.block=0,rootfs" makes the volume's
    block device, which becomes the root device as none is set yet; the root mount finds
    squashfs on it and /sbin/init runs from it."""
    con.wait_for(r'ubi0: attached mtd\d+ \(name "ubi", size 7 MiB\)', what='the attach of the "ubi" partition')
    con.wait_for(r'block ubiblock0_0: created from ubi0:0\(rootfs\)', what='the block device of the volume')
    con.wait_for(r'ubiblock: device ubiblock0_0 \(rootfs\) set to be root filesystem', what='the root device')
    con.wait_for(r'VFS: Mounted root \(squashfs filesystem\) readonly on device (\d+):0\.', what='the squashfs root')
    con.wait_for(r'Run /sbin/init as init process', what='init from the UBI root')
    con.prompt()
    line = ok(con, "grep ' / ' /proc/mounts").strip()
    if not re.fullmatch(r'/dev/root / squashfs ro(,\w+)* 0 0', line):
        raise Failure('the root in /proc/mounts: %r' % line)
    # The root's device is the disk's: ubiblock's major, the first minor.
    expect_equal('the root device', ok(con, 'stat -c %d /').strip(),
                 str(int(ok(con, 'cut -d: -f1 /sys/block/ubiblock0_0/dev').strip()) << 8))
    expect_equal('a program from the root', ok(con, 'busybox echo from the volume').strip(), 'from the volume')
    out = con.run('touch /new; echo st=$?')
    if 'Read-only file system' not in out or 'st=0' in out:
        raise Failure('a write to the root gave %r' % out)
    # No MTD partition named the root.
    expect_equal('MTD root notices', con.run('dmesg | grep -c "mtd: device [0-9]* (rootfs) set to be root"').strip(), '0')


case_squashfs_root_from_ubiblock.flash_root = 'ubi'
case_squashfs_root_from_ubiblock.bootargs = 'console=ttyS0,115200 ktest.none ubi.mtd=ubi ubi.block=0,rootfs'

CASES = [
    ('ubi_tools', case_ubi_tools, None),
    ('ubi_mtd_at_boot', case_ubi_mtd_at_boot, None),
    ('ubiblock', case_ubiblock, None),
    ('ubi_power_cut_knobs', case_ubi_power_cut_knobs, None),
    ('squashfs_root_from_ubiblock', case_squashfs_root_from_ubiblock, None),
]
