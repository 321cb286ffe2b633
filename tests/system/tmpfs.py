"""tmpfs from the shell: mounts with limits, data kept at the limits, mappings and dirty counts.

Each case boots the test archive and types at the shell prompt: a tmpfs mounted with
size, nr_inodes, mode, uid and gid shows them in /proc/mounts and on its root directory,
refuses the inode after the last with ENOSPC and takes one again once a name is gone; a file
written past the size limit ends at the limit with ENOSPC and keeps every byte written
before it (md5sum against the source); /bin/mapck checks write(), read() and mmap() against
each other in a tmpfs mount; and the dirty and writeback counts of /proc/vmstat come back to
where they started after writing, syncing and truncating.
"""
import re

from console import Failure, boot_to_shell, expect_equal

ENOSPC = 'No space left on device'


def status(con, command, timeout=60):
    """Runs a command and returns its exit status and output (the status line taken off)."""
    out = con.run(command + '; echo st=$?', timeout=timeout)
    m = re.search(r'(?m)^st=(\d+)\n?$', out)
    if not m:
        raise Failure('%r printed no status: %r' % (command, out))
    return int(m.group(1)), out[:m.start()]


def ok(con, command, timeout=60):
    st, out = status(con, command, timeout)
    if st != 0:
        raise Failure('%r failed with status %d: %r' % (command, st, out))
    return out


def md5(con, command):
    out = con.run(command, timeout=120).split()
    if not out or not re.match(r'^[0-9a-f]{32}$', out[0]):
        raise Failure('%r printed no checksum: %r' % (command, out))
    return out[0]


def listing(con, path):
    """ls -ldn's mode, link count, uid, gid and size of a path."""
    fields = con.run('ls -ldn ' + path).split()
    if len(fields) < 5:
        raise Failure('ls -ldn %s printed %r' % (path, fields))
    return fields[:5]


def case_mount_parameters(con):
    """size, nr_inodes, mode, uid and gid show in /proc/mounts and on the root directory;
    the inode limit counts the root, refuses the next file with ENOSPC and takes one again
    once a name is removed; a bad size is refused and mounts nothing."""
    boot_to_shell(con)
    ok(con, 'mkdir /t && mount -t tmpfs -o size=256k,nr_inodes=4,mode=750,uid=12,gid=34 tm /t')
    line = con.run("grep ' /t ' /proc/mounts").strip()
    if not re.fullmatch(r'tm /t tmpfs rw(,\w+)*,size=256k,nr_inodes=4,mode=750,uid=12,gid=34 0 0', line):
        raise Failure('/proc/mounts line: %r' % line)
    expect_equal('the root directory', listing(con, '/t'), ['drwxr-x---', '2', '12', '34', '40'])
    # The root is one of the four inodes: three files fit, the fourth does not.
    ok(con, 'for i in 1 2 3; do echo $i > /t/f$i; done')
    st, out = status(con, 'mkdir /t/d4')
    if st == 0 or ENOSPC not in out:
        raise Failure('a fifth inode: status %d, %r' % (st, out))
    expect_equal('the files made', con.run('cat /t/f1 /t/f2 /t/f3; ls /t').split(),
                 ['1', '2', '3', 'f1', 'f2', 'f3'])
    # 40 for the directory itself and 20 per name.
    expect_equal('the root after three names', listing(con, '/t')[4], '100')
    expect_equal('a file made after a removal', ok(con, 'rm /t/f1 && echo 4 > /t/f4 && cat /t/f4'), '4\n')
    # A remount may not cut the inode limit below what is in use.
    st, _ = status(con, 'mount -o remount,nr_inodes=2 /t')
    if st == 0:
        raise Failure('a remount below the inodes in use succeeded')
    ok(con, 'umount /t')
    st, out = status(con, 'mount -t tmpfs -o size=10x tm /t')
    if st == 0 or con.run("grep -c ' /t ' /proc/mounts").strip() != '0':
        raise Failure('a bad size mounted: %r' % out)


def case_enospc_keeps_what_was_written(con):
    """dd into a 256 KiB tmpfs stops at the limit with ENOSPC; the file holds exactly the
    first 256 KiB of the source, an append to the full file fails and changes nothing, and
    removing the file gives the space back."""
    boot_to_shell(con)
    ok(con, 'dd if=/dev/urandom of=/tmp/src bs=4096 count=80 2>/dev/null')
    ok(con, 'mkdir /t && mount -t tmpfs -o size=256k tm /t')
    st, out = status(con, 'dd if=/tmp/src of=/t/f bs=4096', timeout=120)
    if st == 0 or ENOSPC not in out:
        raise Failure('dd past the limit: status %d, %r' % (st, out))
    expect_equal('the size kept', con.run('wc -c < /t/f').strip(), str(256 * 1024))
    want = md5(con, 'head -c 262144 /tmp/src | md5sum')
    expect_equal('the data kept', md5(con, 'md5sum /t/f'), want)
    st, out = status(con, 'echo more >> /t/f')
    if st == 0 or ENOSPC not in out:
        raise Failure('an append to the full file: status %d, %r' % (st, out))
    expect_equal('the data after the failed append', md5(con, 'md5sum /t/f'), want)
    # A remount may not cut the size below what is in use.
    st, _ = status(con, 'mount -o remount,size=128k /t')
    if st == 0:
        raise Failure('a remount below the space in use succeeded')
    ok(con, 'rm /t/f && dd if=/tmp/src of=/t/g bs=4096 count=60 2>/dev/null')
    expect_equal('a new file after the removal', md5(con, 'md5sum /t/g'),
                 md5(con, 'head -c 245760 /tmp/src | md5sum'))
    ok(con, 'umount /t')


def case_mapck(con):
    """/bin/mapck's table in a tmpfs mount: write() and mmap() agree byte for byte across
    page boundaries, holes, truncation, fallocate, private and shared anonymous mappings."""
    boot_to_shell(con)
    ok(con, 'mkdir /t && mount -t tmpfs tm /t')
    out = con.run('mapck /t; echo st=$?', timeout=300)
    if not re.search(r'(?m)^mapck: all \d+ checks passed\nst=0$', out):
        raise Failure('mapck said: %r' % out)
    # Every case removes its file.
    expect_equal('what mapck left', con.run('ls -a /t').split(), ['.', '..'])


def vmstat(con):
    out = con.run("grep -E '^nr_(dirty|writeback) ' /proc/vmstat")
    counts = dict(l.split() for l in out.splitlines() if l.strip())
    if set(counts) != {'nr_dirty', 'nr_writeback'}:
        raise Failure('/proc/vmstat: %r' % out)
    return counts


def case_dirty_counts_balance(con):
    """nr_dirty and nr_writeback are where they started after 2 MiB written to a tmpfs file
    and to the root, sync, truncation to the middle of a page and to zero, and removal."""
    boot_to_shell(con)
    ok(con, 'mkdir /t && mount -t tmpfs tm /t')
    start = vmstat(con)
    ok(con, 'dd if=/dev/zero of=/t/f bs=4096 count=512 2>/dev/null', timeout=120)
    ok(con, 'dd if=/dev/zero of=/tmp/f bs=4096 count=512 2>/dev/null', timeout=120)
    ok(con, 'sync')
    ok(con, 'dd of=/t/f bs=1000 seek=5 count=0 && wc -c < /t/f')
    expect_equal('the truncated size', con.run('wc -c < /t/f').strip(), '5000')
    # A failed redirection leaves $? at 0: the emptied sizes are read back.
    expect_equal('the emptied files', ok(con, ': > /t/f && : > /tmp/f && sync && wc -c < /t/f && wc -c < /tmp/f').split(),
                 ['0', '0'])
    ok(con, 'rm /t/f /tmp/f')
    expect_equal('the counts at the end', vmstat(con), start)
    ok(con, 'umount /t')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('tmpfs_mount_parameters', case_mount_parameters, None),
    ('tmpfs_enospc_keeps_what_was_written', case_enospc_keeps_what_was_written, None),
    ('tmpfs_mapck', case_mapck, None),
    ('tmpfs_dirty_counts_balance', case_dirty_counts_balance, None),
]
