"""The sync calls from the shell: the toolbox's `sync` (of everything, of files with fsync, of
their data alone with fdatasync, of their file systems with syncfs), `fsync` and `dd
conv=fsync` succeed on the root and on a tmpfs mount and leave the data as written; files
whose operations have no fsync (proc, debugfs, the memory devices, a pipe, the
pseudo-terminal multiplexer) refuse it with EINVAL, those with one (sysfs, the devpts root)
give 0.
"""
from console import Failure, boot_to_shell, expect_equal
from tmpfs import md5, ok, status

EINVAL = 'Invalid argument'


def case_sync_calls_succeed(con):
    """sync, sync FILE, sync -d FILE, sync -f FILE, fsync FILE and dd conv=fsync all exit 0 on
    the root (ramfs or tmpfs) and on a tmpfs mount, and what they synced reads back whole;
    adduser and deluser, which sync /etc/passwd's new text, and svlogd work."""
    boot_to_shell(con)
    ok(con, 'mkdir /t && mount -t tmpfs tm /t')
    ok(con, 'sync')
    for d in ('/tmp', '/t'):
        ok(con, 'seq 1 3000 > %s/f' % d)
        for command in ('sync %s/f', 'sync -d %s/f', 'sync -f %s/f', 'fsync %s/f', 'fsync %s/f %s'):
            ok(con, command.replace('%s', d))
        ok(con, 'dd if=/tmp/f of=%s/g bs=4096 conv=fsync' % d)
        expect_equal('the data dd synced on ' + d, md5(con, 'md5sum %s/g' % d), md5(con, 'seq 1 3000 | md5sum'))
    ok(con, 'umount /t')
    # The tools that sync a new file before renaming it over the old one, and svlogd, which
    # syncs its log.
    ok(con, 'adduser -D -H syncer && grep -q ^syncer: /etc/passwd && deluser syncer')
    ok(con, 'mkdir /tmp/log && echo logged | svlogd /tmp/log')
    expect_equal('the log svlogd synced', con.run('cat /tmp/log/current').strip(), 'logged')


# What fsync of each kind of file gives: 0 where its operations have an fsync (sysfs files,
# the devpts root directory), EINVAL where they have none.
FSYNC_OF = [
    ('/proc/meminfo', EINVAL),
    ('/dev/null', EINVAL),
    ('/dev/zero', EINVAL),
    ('/dev/pts/ptmx', EINVAL),
    ('/sys/kernel/debug/fault_around_bytes', EINVAL),
    ('/sys/kernel/uevent_seqnum', None),
    ('/dev/pts', None),
]


def case_files_without_fsync_refuse_it(con):
    """fsync of a proc file, a memory device, the pseudo-terminal multiplexer, a debugfs file
    and a pipe fails with EINVAL, of a sysfs file and the devpts root succeeds; sync -f of the
    proc file (its file system's sync) succeeds."""
    boot_to_shell(con)
    ok(con, 'mount -t debugfs debugfs /sys/kernel/debug')
    for path, error in FSYNC_OF:
        st, out = status(con, 'fsync ' + path)
        if (st == 0) != (error is None) or (error and error not in out):
            raise Failure('fsync %s: status %d, %r' % (path, st, out))
    st, out = status(con, 'echo x | fsync /proc/self/fd/0')
    if st == 0 or EINVAL not in out:
        raise Failure('fsync of a pipe: status %d, %r' % (st, out))
    ok(con, 'sync -f /proc/meminfo')
    ok(con, 'umount /sys/kernel/debug')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('sync_calls_succeed', case_sync_calls_succeed, None),
    ('sync_files_without_fsync_refuse_it', case_files_without_fsync_refuse_it, None),
]
