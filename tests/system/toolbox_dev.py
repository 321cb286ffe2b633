"""The toolbox's device-node tools: mdev and uevent.

`mdev -s` fills an empty /dev from sysfs (each /sys/dev/char entry becomes the node its
uevent file names); mdev as the kernel's uevent helper (/proc/sys/kernel/hotplug) makes and
removes a node on the events that writing to a device's uevent file sends, with the variables
the kernel gives the helper, and mdev's rules apply (owner, mode, a command); `mdev -d` and
`uevent` take the same events from the kernel's uevent netlink broadcast.

The block tools on the test image's RAM disk (rda, 1 MiB, an MBR with two partitions, the
first holding an ext2 superblock with a label and a UUID): fdisk lists the table, blockdev asks
the sizes and sets the read-only flag, blkid and findfs find the file system by its label and
UUID; iostat shows the disk's row of /proc/diskstats; blkdiscard discards a range and partprobe
has the table read again. ionice sets and reads the I/O class of a
process.

The watchdog (in the ionice boot): the Book-E driver's start-up line, the misc device at
minor 130, the "watchdogd" worker at FIFO priority 99, the device files' rules (wdtck), and
the toolbox's watchdog daemon holding /dev/watchdog, which it closes on SIGTERM.
"""
import re
import struct
import subprocess

from console import Failure, boot_to_shell, expect_equal, run_checks


def has_line(out, pattern, what):
    if not re.search(pattern, out, re.M):
        raise Failure('%s: no line like %r in %r' % (what, pattern, out))


def wait_until(con, test, what):
    """Polls the shell test `test` once a second for up to 20 seconds of the guest's clock."""
    out = con.run('for i in $(seq 20); do %s && break; sleep 1; done; %s && echo ready' % (test, test))
    if 'ready' not in out:
        raise Failure('%s: %r' % (what, out))


def background(con, cmd, out):
    got = con.run('%s </dev/null >%s 2>&1 & echo bg=$!' % (cmd, out))
    m = re.search(r'bg=(\d+)', got)
    if not m:
        raise Failure('%s: no pid in %r' % (cmd, got))
    return m.group(1)


def sysfs_char_devices(con):
    """name -> (major, minor) of every character device sysfs lists under /sys/dev/char."""
    out = con.run("for d in /sys/dev/char/*; do echo \"$(sed -n 's/^DEVNAME=//p' $d/uevent) ${d##*/}\"; done")
    got = {}
    for line in out.strip().splitlines():
        f = line.split()
        if len(f) != 2 or not re.match(r'^\d+:\d+$', f[1]):
            raise Failure('sysfs entry: %r' % line)
        got[f[0]] = tuple(int(x) for x in f[1].split(':'))
    if len(got) < 10:
        raise Failure('sysfs lists only %r' % got)
    return got


def check_scan(con):
    want = sysfs_char_devices(con)
    out = con.run("unshare -m sh -c 'mount -t tmpfs none /dev && mdev -s && echo scanned && "
                  "stat -c \"%n %F %t %T\" $(find /dev ! -type d)'", timeout=120)
    if 'scanned' not in out:
        raise Failure('mdev -s: %r' % out)
    got = {}
    for line in out.splitlines():
        m = re.match(r'^/dev/(\S+) character special file ([0-9a-f]+) ([0-9a-f]+)$', line)
        if m:
            got[m.group(1)] = (int(m.group(2), 16), int(m.group(3), 16))
        elif line.startswith('/dev/'):
            raise Failure('mdev -s made %r' % line)
    expect_equal('the nodes of mdev -s', got, want)


def check_helper(con):
    con.run("printf 'full 0:0 0640 @env > /tmp/helper.env\\n' > /etc/mdev.conf")
    con.run('rm /dev/full; echo /sbin/mdev > /proc/sys/kernel/hotplug')
    con.run('echo add > /sys/class/mem/full/uevent')
    wait_until(con, 'test -c /dev/full', 'the helper made no /dev/full')
    has_line(con.run('ls -l /dev/full'), r'^crw-r-----\s+1 root\s+root\s+1,\s+7 ', 'the rule\'s owner and mode')
    wait_until(con, 'test -s /tmp/helper.env', 'the rule\'s command did not run')
    env = con.run('cat /tmp/helper.env').split()
    for var in ('ACTION=add', 'DEVPATH=/devices/virtual/mem/full', 'SUBSYSTEM=mem', 'MAJOR=1', 'MINOR=7',
                'DEVNAME=full', 'MDEV=full'):
        if var not in env:
            raise Failure('helper environment: no %s in %r' % (var, env))
    if not any(re.match(r'^SEQNUM=\d+$', v) for v in env):
        raise Failure('helper environment: no SEQNUM in %r' % env)

    con.run('echo remove > /sys/class/mem/full/uevent')
    wait_until(con, '! test -e /dev/full', 'the helper left /dev/full after remove')
    # Without a rule the node gets mdev's own mode.
    con.run('rm /etc/mdev.conf; echo add > /sys/class/mem/full/uevent')
    wait_until(con, 'test -c /dev/full', 'the helper made no /dev/full without rules')
    has_line(con.run('ls -l /dev/full'), r'^crw-rw----\s+1 root\s+root\s+1,\s+7 ', 'mdev\'s default mode')
    con.run('echo > /proc/sys/kernel/hotplug')


def check_netlink(con):
    """mdev -d and uevent hear the events on the uevent netlink broadcast."""
    daemon = background(con, 'mdev -d -f', '/tmp/mdevd.out')
    listener = background(con, "uevent sh -c 'env > /tmp/ue.$SEQNUM'", '/tmp/uevent.out')
    # mdev -d scans /sys when it starts; only the events remove the node and make it again.
    con.run('sleep 1; rm -f /tmp/ue.*')
    con.run('echo remove > /sys/class/mem/full/uevent')
    wait_until(con, '! test -e /dev/full', 'mdev -d left /dev/full after remove: %s' % con.run('cat /tmp/mdevd.out'))
    con.run('echo add > /sys/class/mem/full/uevent')
    wait_until(con, 'test -c /dev/full', 'mdev -d made no /dev/full: %s' % con.run('cat /tmp/mdevd.out'))
    wait_until(con, 'grep -qs ACTION=add /tmp/ue.*', 'uevent ran nothing: %s' % con.run('cat /tmp/uevent.out'))
    has_line(con.run('cat /tmp/ue.*'), r'^ACTION=remove$', 'uevent: the remove event')
    env = con.run('grep -l ACTION=add /tmp/ue.* | xargs cat').split()
    for var in ('ACTION=add', 'DEVPATH=/devices/virtual/mem/full', 'SUBSYSTEM=mem', 'MAJOR=1', 'MINOR=7',
                'DEVNAME=full'):
        if var not in env:
            raise Failure('uevent environment: no %s in %r' % (var, env))
    con.run('kill %s %s; wait' % (daemon, listener))


def case_toolbox_mdev(con):
    """mdev -s, mdev as the uevent helper, mdev -d and uevent make the nodes sysfs names."""
    boot_to_shell(con)
    check_scan(con)
    check_helper(con)
    check_netlink(con)


case_toolbox_mdev.test_image = True
case_toolbox_mdev.bootargs = 'console=ttyS0,115200 ktest.none'


DISK_BYTES = 1 << 20
LABEL = 'toolbox'
UUID = bytes(range(0x10, 0x20))
UUID_TEXT = '10111213-1415-1617-1819-1a1b1c1d1e1f'


def write_disk(path):
    """1 MiB: an MBR with partitions of 256 sectors at 64 and 128 at 320; the first holds an
    ext2 superblock (magic, UUID, label: what blkid reads) at its 1024th byte."""
    with open(path, 'wb') as f:
        f.write(bytes(DISK_BYTES))
    subprocess.run(['sfdisk', '-q', path], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   input=b'label: dos\nunit: sectors\n\nstart=64, size=256, type=83\nstart=320, size=128, type=83\n')
    sb = bytearray(1024)
    struct.pack_into('<H', sb, 0x38, 0xEF53)
    sb[0x68:0x78] = UUID
    sb[0x78:0x78 + len(LABEL)] = LABEL.encode()
    with open(path, 'r+b') as f:
        f.seek(64 * 512 + 1024)
        f.write(sb)


def case_toolbox_block(con):
    """fdisk, blockdev, blkid and findfs on the RAM disk, its nodes made by mdev -s."""
    boot_to_shell(con)
    con.run('mdev -s')
    out = con.run('fdisk -l /dev/rda; echo st=$?')
    has_line(out, r'^Disk /dev/rda: 1 MB, 1048576 bytes, 2048 sectors$', 'fdisk -l')
    has_line(out, r'^/dev/rda1\s+\S+\s+\S+\s+64\s+319\s+256\s+128K 83 ', 'fdisk -l: the first partition')
    has_line(out, r'^/dev/rda2\s+\S+\s+\S+\s+320\s+447\s+128\s+\d+ 83 ', 'fdisk -l: the second partition')
    has_line(out, r'^st=0$', 'fdisk -l status')
    # The 64-bit answers; busybox reads the int and long ones (--getro, --getss, --getsize) from
    # the wrong half of its 64-bit word on a big-endian machine, so the flag is read back
    # through sysfs.
    expect_equal('blockdev sizes', con.run('blockdev --getsize64 /dev/rda; blockdev --getsz /dev/rda1; '
                                           'blockdev --getsz /dev/rda2').split(), [str(DISK_BYTES), '256', '128'])
    expect_equal('read-only flag', con.run('cat /sys/block/rda/ro; blockdev --setro /dev/rda; cat /sys/block/rda/ro; '
                                           'blockdev --setrw /dev/rda; cat /sys/block/rda/ro').split(), ['0', '1', '0'])
    has_line(con.run('blockdev --rereadpt /dev/rda; echo st=$?'), r'^st=0$', 'blockdev --rereadpt')

    out = con.run('blkid; echo st=$?')
    expect_equal('blkid', [line for line in out.splitlines() if line.startswith('/dev/')],
                 ['/dev/rda1: LABEL="%s" UUID="%s" TYPE="ext2"' % (LABEL, UUID_TEXT)])
    expect_equal('findfs', con.run('findfs LABEL=%s; findfs UUID=%s' % (LABEL, UUID_TEXT)).split(),
                 ['/dev/rda1', '/dev/rda1'])
    has_line(con.run('findfs LABEL=none; echo st=$?'), r'^st=1$', 'findfs of no such label')

    # iostat's row of the disk from /proc/diskstats: the reads above, and no writes.
    out = con.run('iostat -d -k rda; echo st=$?')
    m = re.search(r'(?m)^rda\s+\S+\s+\S+\s+\S+\s+(\d+)\s+(\d+)\s*$', out)
    if not m or int(m.group(1)) == 0 or int(m.group(2)) != 0:
        raise Failure('iostat -d -k rda: %r' % out)

    # blkdiscard takes whole sectors of the second partition and refuses a part of one.
    has_line(con.run('blkdiscard -o %d -l 65536 /dev/rda; echo st=$?' % (320 * 512)), r'^st=0$', 'blkdiscard')
    out = con.run('blkdiscard -o 100 -l 512 /dev/rda; echo st=$?')
    has_line(out, r'^blkdiscard: /dev/rda: BLKDISCARD failed: Invalid argument$', 'blkdiscard of part of a sector')
    has_line(out, r'^st=1$', 'blkdiscard of part of a sector: status')
    # partprobe has the kernel read the table again: without its second entry rda2 goes.
    con.run('dd if=/dev/zero of=/dev/rda bs=1 seek=462 count=16 conv=notrunc 2>/dev/null; sync')
    has_line(con.run('partprobe /dev/rda; echo st=$?'), r'^st=0$', 'partprobe')
    parts = con.run('cat /proc/partitions')
    if not re.search(r'(?m) rda1$', parts) or re.search(r'(?m) rda2$', parts):
        raise Failure('the partitions after partprobe: %r' % parts)


def case_toolbox_ionice(con):
    """ionice sets a process's I/O class and level and reads them back; a bad class fails.
    Then the watchdog's files and the toolbox's watchdog daemon."""
    boot_to_shell(con)
    out = con.run('ionice -c 3 sh -c "ionice -p \\$\\$"; ionice -c 2 -n 4 sh -c "ionice -p \\$\\$"')
    expect_equal('ionice', out.strip().splitlines(), ['idle', 'best-effort: prio 4'])
    has_line(con.run('ionice -c 9 -p $$; echo st=$?'), r'^st=1$', 'ionice with a bad class')
    check_watchdog(con)


# ---- the watchdog ----

def check_watchdog(con):
    has_line(con.run('dmesg | grep booke_wdt', kernel_lines=True), r'booke_wdt: powerpc book-e watchdog driver loaded$',
             "the driver's start-up line")
    has_line(con.run('cat /proc/misc'), r'^\s*130 watchdog$', '/proc/misc')
    # The 40th and 41st fields of /proc/PID/stat: real-time priority and policy (1: FIFO).
    expect_equal("the worker's priority and policy",
                 con.run('cut -d" " -f2,40,41 /proc/$(pidof watchdogd)/stat').split(), ['(watchdogd)', '99', '1'])
    # The core's two parameters with their modes; the driver's (mode 0) have no files.
    p = '/sys/module/watchdog/parameters'
    expect_equal("the core's parameters",
                 con.run("stat -c '%%A %%n' %s/*; cat %s/handle_boot_enabled %s/open_timeout; "
                         "ls /sys/module/booke_wdt/parameters 2>/dev/null | wc -l" % (p, p, p)).split(),
                 ['-r--r--r--', p + '/handle_boot_enabled', '-rw-r--r--', p + '/open_timeout', 'Y', '0', '0'])
    con.run('mknod /dev/watchdog0 c $(tr : " " < /sys/class/watchdog/watchdog0/dev)')
    run_checks(con, 'wdtck', 'wdtck')

    # The daemon pings once a second; while it holds the device nobody else opens it.
    daemon = background(con, 'watchdog -F -T 30 -t 1 /dev/watchdog', '/tmp/watchdog.out')
    # Its descriptor 3, not an open of ours: an opener racing the daemon's would make it fail.
    wait_until(con, 'test -e /proc/%s/fd/3' % daemon, 'the daemon did not open /dev/watchdog')
    con.run('sleep 3')
    has_line(con.run('kill -0 %s; echo st=$?' % daemon), r'^st=0$', 'the daemon after three seconds')
    # dd opens the file itself: a refused open is its failure (a builtin's redirection that
    # fails leaves the shell's status 0).
    out = con.run('dd if=/dev/null of=/dev/watchdog0; dd if=/dev/null of=/dev/watchdog; echo st=$?')
    has_line(out, r"^dd: can't open '/dev/watchdog0': Resource busy$", 'a second opener beside the daemon')
    has_line(out, r"^dd: can't open '/dev/watchdog': Resource busy$", 'a second opener beside the daemon')
    has_line(out, r'^st=1$', 'a second opener beside the daemon: status')
    # SIGTERM: the daemon writes the magic character and closes; the device is free again.
    con.run('kill %s; wait %s' % (daemon, daemon))
    has_line(con.run('dd if=/dev/null of=/dev/watchdog 2>/dev/null && echo opened'), r'^opened$',
             'open after the daemon')
    expect_equal("the daemon's messages (its ioctls' warnings)", con.run('cat /tmp/watchdog.out'), '')


case_toolbox_block.test_image = True
case_toolbox_block.disk = write_disk
case_toolbox_block.bootargs = 'console=ttyS0,115200 ktest.none test_ramdisk.announce'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_mdev', case_toolbox_mdev, None),
    ('toolbox_block', case_toolbox_block, None),
    ('toolbox_ionice', case_toolbox_ionice, None),
]
