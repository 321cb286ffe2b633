"""Pipes, FIFOs, locks, change notification and the asynchronous rings from the shell.

Each case boots the test archive and types at the shell prompt: the toolbox's
pipelines carry a few megabytes through pipes, a FIFO made by name and gzip and back, and
each copy's checksum is compared with the file's own; a writer whose reader has gone dies of
SIGPIPE; flock's locks exclude each other and show in /proc/locks; inotifyd reports what
happens in a watched directory; /bin/uring drives an io_uring instance from user space and
/bin/uringreg registers buffers, files and an event descriptor with one; /bin/iovck reads
and writes vectors with empty segments through every path on every kind of file; /bin/waitck
makes every kind of timed wait under load and checks that none reports its timeout early.
"""
import re

from console import Failure, boot_to_shell, expect_equal, run_checks

# 2 MiB of random data: more than any pipe holds, so every stage blocks and wakes many times.
MAKE_BIG = 'dd if=/dev/urandom of=/tmp/big bs=4096 count=512 2>/dev/null; echo made=$?'


def md5(con, command):
    out = con.run(command, timeout=120).split()
    if not out or not re.match(r'^[0-9a-f]{32}$', out[0]):
        raise Failure('%r printed no checksum: %r' % (command, out))
    return out[0]


def case_pipelines_with_large_data(con):
    """A file's checksum is the same after cat | cat | cat, tee, gzip | gunzip and sort."""
    boot_to_shell(con)
    expect_equal('making the file', con.run(MAKE_BIG, timeout=120).strip(), 'made=0')
    expect_equal('its size', con.run('wc -c < /tmp/big').strip(), str(512 * 4096))
    want = md5(con, 'md5sum /tmp/big')
    expect_equal('cat | cat | cat', md5(con, 'cat /tmp/big | cat | cat | md5sum'), want)
    expect_equal('through tee', md5(con, 'cat /tmp/big | tee /tmp/copy | md5sum'), want)
    expect_equal("tee's copy", md5(con, 'md5sum /tmp/copy'), want)
    expect_equal('gzip | gunzip', md5(con, 'gzip -c < /tmp/big | gunzip -c | md5sum'), want)
    # Lines reversed and sorted back: sort reads all of its input before it writes.
    lines = md5(con, 'seq 1 60000 | md5sum')
    expect_equal('sort -r | sort -n', md5(con, 'seq 1 60000 | sort -r | sort -n | md5sum'), lines)


def case_fifo_from_a_path(con):
    """mkfifo makes a FIFO; a writer and a reader that open it by name meet, and the data
    arrives whole; the FIFO stays behind, empty, for the next pair."""
    boot_to_shell(con)
    expect_equal('making the file', con.run(MAKE_BIG, timeout=120).strip(), 'made=0')
    want = md5(con, 'md5sum /tmp/big')
    con.run('mkfifo /tmp/fifo')
    mode = con.run('ls -l /tmp/fifo').split()
    if not mode or not mode[0].startswith('p'):
        raise Failure('ls does not show a FIFO: %r' % mode)
    expect_equal('writer in the background', md5(con, 'cat /tmp/big > /tmp/fifo & md5sum < /tmp/fifo'),
                 want)
    expect_equal('reader in the background',
                 con.run('(cat /tmp/fifo > /tmp/back & seq 1 3 > /tmp/fifo; wait); cat /tmp/back')
                 .splitlines(), ['1', '2', '3'])


def case_sigpipe_ends_the_writer(con):
    """yes writes for ever; when head has its lines and leaves, yes dies of SIGPIPE (status
    128 + 13) and the pipeline ends."""
    boot_to_shell(con)
    out = con.run('{ yes; echo status=$? > /tmp/st; } | head -n 2; cat /tmp/st')
    expect_equal("head's lines and yes's status", out.splitlines(), ['y', 'y', 'status=141'])


def case_flock_and_proc_locks(con):
    """flock's lock keeps a second, non-blocking flock out until the first lets go, and
    /proc/locks lists it while it is held."""
    boot_to_shell(con)
    out = con.run("flock -n /tmp/lock -c 'flock -n /tmp/lock -c true; echo inner=$?'")
    expect_equal('second flock while held', out.strip(), 'inner=1')
    expect_equal('after release', con.run('flock -n /tmp/lock -c true; echo after=$?').strip(), 'after=0')
    ino = con.run('ls -i /tmp/lock').split()[0]
    # The lock belongs to flock's own process: the parent of the shell that flock runs.
    out = con.run("flock /tmp/lock -c 'read -r pid comm state ppid rest < /proc/$$/stat; "
                  "echo holder=$ppid; cat /proc/locks'")
    m = re.search(r'holder=(\d+)', out)
    if not m:
        raise Failure('the holder did not say its number: %r' % out)
    want = r'(?m)^1: FLOCK  ADVISORY  WRITE %s [0-9a-f]{2}:[0-9a-f]{2}:%s 0 EOF$' % (m.group(1), ino)
    if not re.search(want, out):
        raise Failure('/proc/locks has no flock line of process %s for inode %s: %r'
                      % (m.group(1), ino, out))
    if con.run('cat /proc/locks').strip():
        raise Failure('the lock outlived its holder')


def case_inotifyd_reports_changes(con):
    """inotifyd watching a directory reports a file made in it, written and closed, and
    removed, each with the file's name."""
    boot_to_shell(con)
    con.run('mkdir /tmp/watched')
    con.run('inotifyd - /tmp/watched:nwd > /tmp/events & sleep 1')
    con.run('echo hello > /tmp/watched/note; rm /tmp/watched/note; sleep 1; kill %1; wait')
    events = [l.split('\t') for l in con.run('cat /tmp/events').splitlines()]
    expect_equal('events', events, [['n', '/tmp/watched', 'note'], ['w', '/tmp/watched', 'note'],
                                    ['d', '/tmp/watched', 'note']])


def case_uring_program(con):
    """A program sets up an io_uring instance, maps its rings and drives reads, writes, a
    timeout, poll requests and messages on TCP, UDP and Unix sockets through it; a ring sent
    in the queue of a socket it holds is collected."""
    boot_to_shell(con)
    out = con.run('uring; echo status=$?', timeout=120)
    if not re.search(r'(?m)^uring: all \d+ checks passed\nstatus=0$', out):
        raise Failure('uring said: %r' % out)


def case_uring_registration(con):
    """A program registers buffers, files and an event descriptor with an io_uring instance
    through the system call and checks what each registration refuses."""
    boot_to_shell(con)
    out = con.run('uringreg; echo status=$?', timeout=120)
    if not re.search(r'(?m)^uringreg: all \d+ checks passed\nstatus=0$', out):
        raise Failure('uringreg said: %r' % out)


def case_iterator_paths_end(con):
    """A program reads and writes vectors with empty segments (first, between, last, alone,
    in runs) through every path (plain, vectored, io_uring, AIO, splice) on seq files of
    /proc and sysfs, tmpfs, a pipe, the memory devices and a pseudo-terminal: each ends with
    the bytes the file gives. A path that loops for ever hangs the program's check (its alarm)
    or the whole machine (this case's time limit)."""
    boot_to_shell(con)
    run_checks(con, 'iovck', 'iovck', timeout=600)


def case_timed_waits_keep_their_time(con):
    """Semaphores, futexes, message queues, sleeps, the poll family and sigtimedwait wait a
    few hundred times each while other processes wake the object, signal the waiter and keep
    timers expiring: no wait that reports its timeout has lasted less than its time."""
    boot_to_shell(con)
    run_checks(con, 'waitck', 'waitck', timeout=900)



# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('waits_pipelines_with_large_data', case_pipelines_with_large_data, None),
    ('waits_fifo_from_a_path', case_fifo_from_a_path, None),
    ('waits_sigpipe_ends_the_writer', case_sigpipe_ends_the_writer, None),
    ('waits_flock_and_proc_locks', case_flock_and_proc_locks, None),
    ('waits_inotifyd_reports_changes', case_inotifyd_reports_changes, None),
    ('waits_uring_program', case_uring_program, None),
    ('waits_uring_registration', case_uring_registration, None),
    ('waits_iterator_paths_end', case_iterator_paths_end, None),
    ('waits_timed_waits_keep_their_time', case_timed_waits_keep_their_time, None),
]
