"""System V IPC, POSIX message queues, IPC namespaces and the capability policy from the shell.

Each case boots the test archive and types at the shell prompt: /bin/ipcck runs its
tables (semaphores, message queues and shared memory through both entries, the POSIX
queues, IPC namespaces; and with "caps" the capability sets at exec, prctl's options and
the floor of user mappings); the toolbox's ipcs and ipcrm are compared with
/proc/sysvipc; the IPC sysctls keep the rules of their table; "ipcmni_extend" raises the
index limit.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

HEADERS = {
    'msg': '       key      msqid perms      cbytes       qnum lspid lrpid   uid   gid  cuid  cgid'
           '      stime      rtime      ctime',
    'sem': '       key      semid perms      nsems   uid   gid  cuid  cgid      otime      ctime',
    'shm': '       key      shmid perms       size  cpid  lpid nattch   uid   gid  cuid  cgid'
           '      atime      dtime      ctime        rss       swap',
}
# The rows' formats, as the kernel writes them.
ROWS = {
    'msg': '%10d %10d  %4o  %10lu %10lu %5u %5u %5u %5u %5u %5u %10llu %10llu %10llu',
    'sem': '%10d %10d  %4o %10u %5u %5u %5u %5u %10llu %10llu',
    'shm': '%10d %10d  %4o %10lu %5u %5u  %5lu %5u %5u %5u %5u %10llu %10llu %10llu %10lu %10lu',
}


def sysvipc(con, kind):
    """/proc/sysvipc/KIND: its header and its rows, each checked byte for byte against its
    format and given as the list of its fields (the mode as an octal text)."""
    lines = con.run('cat /proc/sysvipc/%s' % kind).rstrip('\n').split('\n')
    expect_equal('the /proc/sysvipc/%s header' % kind, lines[0], HEADERS[kind])
    fmt = ROWS[kind]
    conversions = re.findall(r'%\d+(l*[duo])', fmt)
    python_fmt = re.sub(r'%(\d+)l*u', r'%\1d', fmt)
    rows = []
    for line in lines[1:]:
        fields = line.split()
        if len(fields) != len(conversions):
            raise Failure('a /proc/sysvipc/%s row with %d fields: %r' % (kind, len(fields), line))
        try:
            values = [int(f, 8) if conv == 'o' else int(f) for f, conv in zip(fields, conversions)]
        except ValueError:
            raise Failure('a /proc/sysvipc/%s row out of form: %r' % (kind, line))
        if python_fmt % tuple(values) != line:
            raise Failure('a /proc/sysvipc/%s row not in its format: %r' % (kind, line))
        rows.append(fields)
    return rows


def ipcs_rows(con, option):
    """The object rows of `ipcs OPTION`: the lines that start with a key."""
    return [l.split() for l in con.run('ipcs %s' % option).splitlines() if l.startswith('0x')]


def case_ipcck(con):
    """/bin/ipcck's System V, POSIX queue and namespace checks all pass, both entries."""
    boot_to_shell(con)
    run_checks(con, 'ipcck', 'ipcck', timeout=600)




def case_capabilities(con):
    """The capability checks of "ipcck caps" all pass; the initial namespace's files."""
    boot_to_shell(con)
    run_checks(con, 'ipcck caps', 'capck', timeout=300)
    expect_equal('cap_last_cap', con.run('cat /proc/sys/kernel/cap_last_cap').strip(), '37')
    expect_equal('mmap_min_addr', con.run('cat /proc/sys/vm/mmap_min_addr').strip(), '4096')


def case_toolbox_and_sysvipc(con):
    """ipcs lists what /proc/sysvipc lists, ipcrm removes by identifier and by key, and the
    files keep their header lines and record formats."""
    boot_to_shell(con)
    for kind in ('msg', 'sem', 'shm'):
        if sysvipc(con, kind):
            raise Failure('/proc/sysvipc/%s is not empty at boot' % kind)
    m = re.search(r'(?m)^made (\d+) (\d+) (\d+)$', con.run('ipcck make'))
    if not m:
        raise Failure('ipcck make did not make its objects')
    msqid, semid, shmid = m.groups()
    (q,) = sysvipc(con, 'msg')
    (s,) = sysvipc(con, 'sem')
    (g,) = sysvipc(con, 'shm')
    expect_equal('the queue row', q[:5], [str(0x1234), msqid, '640', '11', '2'])
    expect_equal('the set row', s[:4], [str(0x2345), semid, '600', '3'])
    expect_equal('the segment row', g[:7], [str(0x3456), shmid, '666', '5000', g[4], '0', '0'])
    # ipcs: key in hex, identifier, owner, octal permissions, then bytes and messages,
    # semaphores, or size and attachments.
    expect_equal('ipcs -q', ipcs_rows(con, '-q'), [['0x00001234', msqid, 'root', '640', '11', '2']])
    expect_equal('ipcs -s', ipcs_rows(con, '-s'), [['0x00002345', semid, 'root', '600', '3']])
    expect_equal('ipcs -m', [r[:6] for r in ipcs_rows(con, '-m')], [['0x00003456', shmid, 'root', '666', '5000', '0']])
    limits = con.run('ipcs -l')
    for want in (r'max number of segments = 4096', r'max number of arrays = 32000',
                 r'max semaphores per array = 32000', r'max ops per semop call = 500',
                 r'max queues system wide = 32000', r'max size of message \(bytes\) = 8192',
                 r'default max size of queue \(bytes\) = 16384'):
        if not re.search(want, limits):
            raise Failure('ipcs -l has no line %s: %r' % (want, limits))
    out = con.run('ipcrm -q %s -s %s; echo st=$?' % (msqid, semid))
    if 'st=0' not in out:
        raise Failure('ipcrm -q -s: %r' % out)
    out = con.run('ipcrm -M 0x3456; echo st=$?')
    if 'st=0' not in out:
        raise Failure('ipcrm -M: %r' % out)
    for kind in ('msg', 'sem', 'shm'):
        if sysvipc(con, kind):
            raise Failure('/proc/sysvipc/%s still lists an object after ipcrm' % kind)
    if ipcs_rows(con, '-a'):
        raise Failure('ipcs still lists objects')
    out = con.run('ipcrm -q %s; echo st=$?' % msqid)
    if 'st=0' in out:
        raise Failure('a second ipcrm of the queue succeeded: %r' % out)


def case_sysctls(con):
    """The IPC limits under /proc/sys/kernel and /proc/sys/fs/mqueue read their defaults;
    a sem write with semmni out of range is refused and leaves semmni only as it was; the
    bounds of the table refuse what they must; the initial namespace's file."""
    boot_to_shell(con)
    defaults = {
        'kernel/shmmax': '4278190079', 'kernel/shmall': '4278190079', 'kernel/shmmni': '4096',
        'kernel/shm_rmid_forced': '0', 'kernel/msgmax': '8192', 'kernel/msgmni': '32000',
        'kernel/auto_msgmni': '0', 'kernel/msgmnb': '16384', 'kernel/sem': '32000\t1024000000\t500\t32000',
        'fs/mqueue/queues_max': '256', 'fs/mqueue/msg_max': '10', 'fs/mqueue/msgsize_max': '8192',
        'fs/mqueue/msg_default': '10', 'fs/mqueue/msgsize_default': '8192',
    }
    for name, want in defaults.items():
        expect_equal(name, con.run('cat /proc/sys/%s' % name).strip('\n'), want)
    # semmni out of range: -ERANGE, and the three values before it stay written.
    out = con.run('echo 1 2 3 40000 > /proc/sys/kernel/sem; echo st=$?')
    if not re.search(r'(?m)^st=1$', out):
        raise Failure('the out-of-range sem write: %r' % out)
    expect_equal('sem after the refusal', con.run('cat /proc/sys/kernel/sem').strip(), '1\t2\t3\t32000')
    for name, value in (('kernel/shm_rmid_forced', '2'), ('kernel/auto_msgmni', '5'),
                        ('kernel/msgmni', '32769'), ('fs/mqueue/msg_max', '0'),
                        ('fs/mqueue/msgsize_max', '127')):
        before = con.run('cat /proc/sys/%s' % name).strip()
        out = con.run('echo %s > /proc/sys/%s; echo st=$?' % (value, name))
        if not re.search(r'(?m)^st=1$', out):
            raise Failure('%s accepted %s: %r' % (name, value, out))
        expect_equal('%s after the refusal' % name, con.run('cat /proc/sys/%s' % name).strip(), before)
    con.run('echo 1 > /proc/sys/kernel/auto_msgmni')
    expect_equal('auto_msgmni', con.run('cat /proc/sys/kernel/auto_msgmni').strip(), '0')
    # (The shell's reader leaves out lines that look like the kernel's own: count them.)
    expect_equal('auto_msgmni messages in the log',
                 con.run("dmesg | grep -c 'writing to auto_msgmni has no effect'").strip(), '1')
    expect_equal('the initial IPC namespace', con.run('readlink /proc/self/ns/ipc').strip(), 'ipc:[4026531839]')


def case_ipcmni_extend(con):
    """With "ipcmni_extend" the index limit is 16777216: the boot says so and the limits
    that it bounds accept it."""
    boot_to_shell(con)
    expect_equal('the boot message', con.run("dmesg | grep -c 'IPCMNI extended to 16777216\\.$'").strip(), '1')
    out = con.run('echo 16777216 > /proc/sys/kernel/msgmni; echo st=$?; cat /proc/sys/kernel/msgmni')
    if not re.search(r'(?m)^st=0\n16777216$', out):
        raise Failure('msgmni 16777216: %r' % out)
    out = con.run('echo 16777217 > /proc/sys/kernel/shmmni; echo st=$?')
    if not re.search(r'(?m)^st=1$', out):
        raise Failure('shmmni above the extended limit: %r' % out)


case_ipcmni_extend.bootargs = 'console=ttyS0,115200 ipcmni_extend'


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('ipc_checks', case_ipcck, None),
    ('ipc_capabilities', case_capabilities, None),
    ('ipc_toolbox_and_sysvipc', case_toolbox_and_sysvipc, None),
    ('ipc_sysctls', case_sysctls, None),
    ('ipc_ipcmni_extend', case_ipcmni_extend, None),
]
