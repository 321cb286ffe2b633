"""The root from flash, as the boards boot: no initramfs, the test image's RAM flash carries
a RI-Raze firmware whose squashfs (xz with the PowerPC branch filter) holds the default
initramfs's tree. The splitters cut "rootfs" out of "firmware", the flash layer names its
mtdblock disk the root device, the root mount finds squashfs among the registered types and
/sbin/init (the toolbox's init with the start-up script) runs from it. From the shell: the
root is read-only; an overlay with a tmpfs upper layer over the root takes writes, removals
and renames that the toolbox's file applets make through it, and the squashfs below stays as
it was.
"""
import re

from console import Failure, expect_equal


def ok(con, command, timeout=60):
    out = con.run(command + '; echo st=$?', timeout=timeout)
    m = re.search(r'(?m)^st=(\d+)\n?$', out)
    if not m or m.group(1) != '0':
        raise Failure('%r failed: %r' % (command, out))
    return out[:m.start()]


def expect_content(con, path, want):
    """The toolbox shell leaves $? at 0 when a redirection cannot create its file, so a write
    through one is only known to have happened by reading the file back."""
    expect_equal('the content of %s' % path, ok(con, 'cat %s' % path), want)


def case_squashfs_root_on_flash(con):
    con.wait_for(r'mtd: device \d+ \(rootfs\) set to be root filesystem', what='the root device')
    con.wait_for(r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:\d+\.',
                 what='the squashfs root')
    con.wait_for(r'Run /sbin/init as init process', what='init from the flash root')
    con.wait_for(r"Varnu: a shell on ttyS0\.", what="the start-up script's greeting")
    con.prompt()
    line = ok(con, "grep ' / ' /proc/mounts").strip()
    if not re.fullmatch(r'/dev/root / squashfs ro(,\w+)* 0 0', line):
        raise Failure('the root in /proc/mounts: %r' % line)
    out = con.run('touch /new; echo st=$?')
    if 'Read-only file system' not in out or 'st=0' in out:
        raise Failure('a write to the root gave %r' % out)
    # The writable layer: a tmpfs upper directory stacked over the whole root.
    ok(con, 'mount -t tmpfs tm /tmp && mkdir /tmp/u /tmp/w /tmp/o')
    ok(con, 'mount -t overlay overlay -o lowerdir=/,upperdir=/tmp/u,workdir=/tmp/w /tmp/o')
    expect_equal('a lower file through the overlay', ok(con, 'cat /tmp/o/etc/inittab'),
                 ok(con, 'cat /etc/inittab'))
    ok(con, 'echo written > /tmp/o/etc/motd && echo more >> /tmp/o/etc/profile')
    ok(con, 'rm /tmp/o/etc/group && mv /tmp/o/etc/passwd /tmp/o/etc/passwd.old')
    ok(con, 'mkdir /tmp/o/data && cp /tmp/o/bin/busybox /tmp/o/data/busybox && chmod 700 /tmp/o/data/busybox')
    expect_equal('the new file', ok(con, 'cat /tmp/o/etc/motd'), 'written\n')
    expect_equal('the appended file ends with', ok(con, 'tail -n 1 /tmp/o/etc/profile'), 'more\n')
    expect_equal('the copy runs', ok(con, '/tmp/o/data/busybox echo from the copy'), 'from the copy\n')
    expect_equal('the copy matches', ok(con, 'cmp /bin/busybox /tmp/o/data/busybox && echo same'), 'same\n')
    names = ok(con, 'ls /tmp/o/etc').split()
    for name, present in (('motd', True), ('passwd.old', True), ('group', False), ('passwd', False)):
        if (name in names) != present:
            raise Failure('/tmp/o/etc lists %r' % names)
    # What the overlay left in its upper layer: copies, new files and whiteouts.
    expect_equal('the whiteout of a removed file', ok(con, 'stat -c "%F %t %T" /tmp/u/etc/group').strip(),
                 'character special file 0 0')
    expect_equal('the copied-up mode', ok(con, 'stat -c %a /tmp/u/data/busybox').strip(), '700')
    # The squashfs below is unchanged.
    names = ok(con, 'ls /etc').split()
    for name in ('group', 'passwd', 'profile'):
        if name not in names:
            raise Failure('the root lost %r: %r' % (name, names))
    if 'motd' in names or 'more' in ok(con, 'cat /etc/profile'):
        raise Failure('a write through the overlay reached the root')
    # A shell rooted in the overlay, as a system over a writable root would run.
    expect_equal('a shell in the overlay', ok(con, 'chroot /tmp/o /bin/sh -c "cat /etc/motd; ls /data"'),
                 'written\nbusybox\n')
    ok(con, 'umount /tmp/o')


case_squashfs_root_on_flash.flash_root = True
case_squashfs_root_on_flash.bootargs = 'console=ttyS0,115200 ktest.none'

def shell_on_the_flash_root(con):
    con.wait_for(r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:3\.', what='the squashfs root')
    con.wait_for(r'Run /sbin/init as init process', what='init from the flash root')
    con.prompt()
    line = ok(con, "grep ' / ' /proc/mounts").strip()
    if not re.fullmatch(r'/dev/root / squashfs ro(,\w+)* 0 0', line):
        raise Failure('the root in /proc/mounts: %r' % line)
    expect_equal('a program from the root', ok(con, 'busybox echo from the flash'), 'from the flash\n')


def case_squashfs_root_on_the_parallel_flash(con):
    """The same firmware image behind the emulator's CFI parallel flash (a read-only map),
    divided by the tree's partitions: the splitters cut "rootfs" from it and the boot runs
    init from its squashfs."""
    con.wait_for(r'pflash: CFI command set 0x0001, 8192 KiB', what='the parallel flash')
    con.wait_for(r'Creating 3 MTD partitions on "pflash":', what="the parallel flash's partitions")
    con.wait_for(r'mtd: device 3 \(rootfs\) set to be root filesystem', what='the root device')
    shell_on_the_flash_root(con)
    # The runner's tree lists the partitions last to first, and they are numbered so;
    # "rootfs_data" starts after the squashfs, whose size follows the toolbox's.
    listing = ok(con, 'cat /proc/mtd')
    if not re.fullmatch(r'dev:    size   erasesize  name\n'
                        r'mtd0: 00010000 00010000 "config"\n'
                        r'mtd1: 007b0000 00010000 "firmware"\n'
                        r'mtd2: 00100000 00010000 "kernel"\n'
                        r'mtd3: 006b0000 00010000 "rootfs"\n'
                        r'mtd4: 00[0-9a-f]{2}0000 00010000 "rootfs_data"\n'
                        r'mtd5: 00040000 00010000 "u-boot"\n', listing):
        raise Failure('/proc/mtd: %r' % listing)


case_squashfs_root_on_the_parallel_flash.flash_root = 'pflash'
case_squashfs_root_on_the_parallel_flash.bootargs = 'console=ttyS0,115200 ktest.none'


def case_rootwait_for_a_late_flash(con):
    """"rootwait" with a root device that is not there when the initcalls end: the root
    mount says it waits, the flash comes 300 ms later and the boot goes on from it."""
    con.wait_for(r'Waiting for root device /dev/mtdblock3\.\.\.[\s\S]*ramflash: 8192 KiB at 0x',
                 what='the wait for the root device, then the late flash')
    shell_on_the_flash_root(con)


case_rootwait_for_a_late_flash.flash_root = True
case_rootwait_for_a_late_flash.bootargs = 'console=ttyS0,115200 ktest.none ktest.late_flash root=/dev/mtdblock3 rootwait'

def mount_router_overlay(con):
    """The router's writable root: "rootfs_data" as JFFS2 and an overlay of it over the
    squashfs root."""
    ok(con, 'mount -t jffs2 mtd:rootfs_data /tmp/data')
    ok(con, 'mkdir -p /tmp/data/upper /tmp/data/work')
    ok(con, 'mount -t overlay overlay -o lowerdir=/,upperdir=/tmp/data/upper,workdir=/tmp/data/work /tmp/o')


def unmount_router_overlay(con):
    ok(con, 'umount /tmp/o && umount /tmp/data')


def router_first_boot(con):
    """Boots to the shell, mounts the router's writable root the first time (JFFS2 erases the
    blocks of "rootfs_data") and writes through the overlay; both are unmounted after."""
    con.wait_for(r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:\d+\.', what='the squashfs root')
    con.prompt()
    ok(con, 'mount -t tmpfs tm /tmp && mkdir /tmp/data /tmp/o')
    mount_router_overlay(con)
    line = ok(con, "grep ' /tmp/data ' /proc/mounts").strip()
    if not re.fullmatch(r'mtd:rootfs_data /tmp/data jffs2 rw(,\w+)* 0 0', line):
        raise Failure('the JFFS2 mount in /proc/mounts: %r' % line)
    ok(con, 'echo router > /tmp/o/etc/kept && mkdir /tmp/o/cfg && echo 1 > /tmp/o/cfg/n')
    expect_content(con, '/tmp/o/etc/kept', 'router\n')
    expect_content(con, '/tmp/o/cfg/n', '1\n')
    ok(con, 'cp /bin/busybox /tmp/o/cfg/copy && rm /tmp/o/etc/group && sync')
    if 'kept' in ok(con, 'ls /etc').split():
        raise Failure('a write through the overlay reached the squashfs')
    unmount_router_overlay(con)


def case_router_root_on_flash(con):
    """The router's root: the splitters leave the erased rest of "firmware" after the squashfs
    as "rootfs_data"; JFFS2 mounts it, an overlay stacks it over the squashfs root, and what
    was written through the overlay is on the JFFS2 layer when it is mounted again in the
    same boot, twice: new files, a new directory, a copied program and the whiteout of a
    removed file."""
    router_first_boot(con)
    for round in range(2):
        ok(con, 'mount -t jffs2 mtd:rootfs_data /tmp/data')
        expect_equal('a file kept on the JFFS2 layer', ok(con, 'cat /tmp/data/upper/etc/kept'),
                     'router\n' + 'again\n' * round)
        expect_equal('a file in a new directory', ok(con, 'cat /tmp/data/upper/cfg/n'), '1\n')
        expect_equal('the copied program',
                     ok(con, 'cmp /bin/busybox /tmp/data/upper/cfg/copy && echo same'), 'same\n')
        expect_equal('the whiteout of a removed file',
                     ok(con, 'stat -c "%F %t %T" /tmp/data/upper/etc/group').strip(), 'character special file 0 0')
        ok(con, 'echo again >> /tmp/data/upper/etc/kept')
        expect_content(con, '/tmp/data/upper/etc/kept', 'router\n' + 'again\n' * (round + 1))
        ok(con, 'umount /tmp/data')
    ok(con, 'mount -t jffs2 -o ro mtd:rootfs_data /tmp/data')
    expect_equal('appends in each round', ok(con, 'cat /tmp/data/upper/etc/kept'), 'router\nagain\nagain\n')
    ok(con, 'umount /tmp/data')


def case_router_overlay_mounted_again(con):
    """The same, with the overlay itself mounted again over the JFFS2 layer and the file read
    through it."""
    router_first_boot(con)
    mount_router_overlay(con)
    expect_equal('a file kept through the overlay', ok(con, 'cat /tmp/o/etc/kept'), 'router\n')
    out = con.run('ls /tmp/o/etc/group; echo st=$?')
    if 'st=0' in out:
        raise Failure('a removed file came back: %r' % out)
    unmount_router_overlay(con)


case_router_overlay_mounted_again.flash_root = True
case_router_overlay_mounted_again.bootargs = 'console=ttyS0,115200 ktest.none'

case_router_root_on_flash.flash_root = True
case_router_root_on_flash.bootargs = 'console=ttyS0,115200 ktest.none'

def case_jffs2_power_cut_by_the_knob(con):
    """The simulated NAND's power knobs (/sys/kernel/debug/simnand): JFFS2 on "simnand" keeps a
    synced file while a workload appends lines, each followed by a sync, and the knob cuts the
    power a few programs and erases later, the last one torn. With the power back (the knob
    again) the file system mounts in the same boot: the synced file reads back, the log holds
    whole lines in order, at least those synced before the cut was armed, and new work
    survives another remount."""
    con.wait_for(r'VFS: Mounted root \(squashfs filesystem\) readonly on device 31:\d+\.', what='the squashfs root')
    con.prompt()
    ok(con, 'mount -t tmpfs tm /tmp && mkdir /tmp/n')
    ok(con, 'grep -q " /sys/kernel/debug debugfs " /proc/mounts || mount -t debugfs none /sys/kernel/debug')
    knobs = '/sys/kernel/debug/simnand'
    expect_equal('the knobs before a cut', ok(con, 'cat %s/cut_after %s/power' % (knobs, knobs)), '-1\n1\n')
    con.run('echo -5 > %s/cut_after' % knobs)
    expect_equal('the cut knob after a negative cut', ok(con, 'cat %s/cut_after' % knobs), '-1\n')
    ok(con, 'mount -t jffs2 mtd:simnand /tmp/n')
    ok(con, 'echo kept > /tmp/n/kept && sync')
    expect_content(con, '/tmp/n/kept', 'kept\n')
    for cut in (3, 17):
        ok(con, '{ (i=0; while [ $i -lt 2000 ]; do echo line$i >> /tmp/n/log || break; sync; i=$((i+1)); done) '
                '>/dev/null 2>&1 & }')
        # Some lines are on the flash before the cut is armed.
        ok(con, 'while [ ! -f /tmp/n/log ] || [ $(wc -l < /tmp/n/log) -lt 20 ]; do sleep 0.01; done')
        before = int(ok(con, 'wc -l < /tmp/n/log').strip())
        ok(con, 'echo %d > %s/cut_after' % (cut, knobs))
        ok(con, 'wait')
        expect_equal('the power after the cut', ok(con, 'cat %s/power' % knobs), '0\n')
        con.run('umount /tmp/n; echo st=$?', timeout=120)
        ok(con, 'echo 1 > %s/power' % knobs)
        expect_equal('the knobs with the power back', ok(con, 'cat %s/cut_after %s/power' % (knobs, knobs)),
                     '-1\n1\n')
        ok(con, 'mount -t jffs2 mtd:simnand /tmp/n', timeout=120)
        expect_equal('the synced file after the cut', ok(con, 'cat /tmp/n/kept'), 'kept\n')
        lines = ok(con, 'cat /tmp/n/log').split('\n')[:-1]
        if lines != ['line%d' % i for i in range(len(lines))]:
            raise Failure('the log after the cut at %d: %r' % (cut, lines))
        # The line being written when the length was read may not have been synced yet.
        if len(lines) < before - 1:
            raise Failure('the cut at %d lost synced lines: %d read back, %d before' % (cut, len(lines), before))
        ok(con, 'rm /tmp/n/log && echo after%d > /tmp/n/new%d && sync' % (cut, cut))
        expect_content(con, '/tmp/n/new%d' % cut, 'after%d\n' % cut)
        ok(con, 'umount /tmp/n && mount -t jffs2 mtd:simnand /tmp/n')
        expect_equal('new work after the cut', ok(con, 'cat /tmp/n/new%d' % cut), 'after%d\n' % cut)
    ok(con, 'umount /tmp/n')


case_jffs2_power_cut_by_the_knob.flash_root = True
case_jffs2_power_cut_by_the_knob.bootargs = 'console=ttyS0,115200 ktest.none'

def case_jffs2_root_from_rootfs_data(con):
    """"root=mtd:rootfs_data rootfstype=jffs2": the root mount takes the flash partition by
    its name, JFFS2 mounts it read-only as the root and /sbin/init runs from it; remounted
    writable, the root starts its collector thread and keeps a file across a remount."""
    con.wait_for(r'VFS: Mounted root \(jffs2 filesystem\) readonly on device 31:\d+\.', what='the JFFS2 root')
    con.wait_for(r'Run /sbin/init as init process', what='init from the JFFS2 root')
    con.wait_for(r"Varnu: a shell on ttyS0\.", what="the start-up script's greeting")
    con.prompt()
    line = ok(con, "grep ' / ' /proc/mounts").strip()
    if not re.fullmatch(r'\S+ / jffs2 ro(,\w+)* 0 0', line):
        raise Failure('the root in /proc/mounts: %r' % line)
    expect_equal('a program from the root', ok(con, 'busybox echo from jffs2'), 'from jffs2\n')
    out = con.run('touch /new; echo st=$?')
    if 'Read-only file system' not in out or 'st=0' in out:
        raise Failure('a write to the read-only root gave %r' % out)
    ok(con, 'mount -o remount,rw /')
    if 'jffs2_gcd_mtd' not in ok(con, 'cat /proc/[0-9]*/comm'):
        raise Failure('no collector thread after the remount')
    ok(con, 'echo written > /etc/on-flash && sync')
    expect_content(con, '/etc/on-flash', 'written\n')
    ok(con, 'mount -o remount,ro /')
    expect_equal('a file written on the root', ok(con, 'cat /etc/on-flash'), 'written\n')


case_jffs2_root_from_rootfs_data.flash_root = 'jffs2'
case_jffs2_root_from_rootfs_data.bootargs = 'console=ttyS0,115200 ktest.none root=mtd:rootfs_data rootfstype=jffs2'

# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('squashfs_root_on_flash', case_squashfs_root_on_flash, None),
    ('squashfs_root_on_the_parallel_flash', case_squashfs_root_on_the_parallel_flash, None),
    ('rootwait_for_a_late_flash', case_rootwait_for_a_late_flash, None),
    ('router_root_on_flash', case_router_root_on_flash, None),
    ('router_overlay_mounted_again', case_router_overlay_mounted_again, None),
    ('jffs2_root_from_rootfs_data', case_jffs2_root_from_rootfs_data, None),
    ('jffs2_power_cut_by_the_knob', case_jffs2_power_cut_by_the_knob, None),
]
