"""The toolbox's device-node tools: mdev and uevent.

`mdev -s` fills an empty /dev from sysfs (each /sys/dev/char entry becomes the node its
uevent file names); mdev as the kernel's uevent helper (/proc/sys/kernel/hotplug) makes and
removes a node on the events that writing to a device's uevent file sends, with the variables
the kernel gives the helper, and mdev's rules apply (owner, mode, a command); `mdev -d` and
`uevent` take the same events from the kernel's uevent netlink broadcast.
"""
import re

from console import Failure, boot_to_shell, expect_equal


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


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('toolbox_mdev', case_toolbox_mdev, None),
]
