"""Memory under pressure from the shell, on a machine with 128 MiB of RAM.

Each case boots the test archive with `--memory 128` and types at the shell prompt.
/bin/oomck hog maps and touches anonymous memory in a child until the machine runs out: the
out-of-memory killer must kill that child (and nothing else) with its report on the console
(the "invoked oom-killer" header, the task table, the "Killed process" line), the free memory
must come back within the allocator's reserves, and the shell must answer afterwards.
/bin/oomck stream writes and reads back a large tmpfs file: a program that only streams
through the page cache is not killed. /bin/oomck forks runs 256 processes of an
unprivileged user at RLIMIT_NPROC 256 that all retry fork, each try refused: KernelStack must
stay bounded by their own stacks and nothing may be killed.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from tmpfs import ok, status

PASSED = r'(?m)^oomck: all \d+ checks passed\nst=0$'


def killed_lines(text):
    return re.findall(r'Out of memory: Killed process (\d+) \((\S+)\) total-vm:\d+kB, anon-rss:\d+kB, '
                      r'file-rss:\d+kB, shmem-rss:\d+kB, UID:\d+ pgtables:\d+kB oom_score_adj:-?\d+', text)


def case_hog_is_killed_and_memory_comes_back(con):
    """The hog alone is killed, with the report; its memory comes back and the shell answers."""
    boot_to_shell(con)
    # The settings, at their defaults; panic_on_oom takes 0 to 2 only.
    expect_equal('the settings', con.run('cd /proc/sys/vm && cat panic_on_oom oom_kill_allocating_task '
                                         'oom_dump_tasks; cd /').split(), ['0', '0', '1'])
    st, _ = status(con, 'echo 3 > /proc/sys/vm/panic_on_oom')
    if st == 0 or con.run('cat /proc/sys/vm/panic_on_oom').strip() != '0':
        raise Failure('panic_on_oom took 3')
    start = con.mark()
    out = con.run('oomck hog; echo st=$?', timeout=600)
    if not re.search(PASSED, out):
        raise Failure('oomck hog said: %r' % out)
    log = con.text(start)
    for line in (r' invoked oom-killer: gfp_mask=0x[0-9a-f]+\(\S+\), order=\d+, oom_score_adj=-?\d+\n',
                 r'Tasks state \(memory values in pages\):\n',
                 r'\[  pid  \]   uid  tgid total_vm      rss pgtables_bytes swapents oom_score_adj name\n',
                 r'\[ *\d+\] +\d+ +\d+ +\d+ +\d+ +\d+ +\d+ +-?\d+ oomck\n',
                 r'oom-kill:constraint=CONSTRAINT_NONE,nodemask=[^,]*,global_oom,task_memcg=/,task=oomck,pid=\d+,uid=0\n'):
        if not re.search(line, log):
            raise Failure('the console has no line %r' % line)
    kills = killed_lines(log)
    if len(kills) != 1 or kills[0][1] != 'oomck':
        raise Failure('killed: %r (one oomck expected)' % kills)
    expect_equal('the shell afterwards', con.run('echo still here').strip(), 'still here')
    expect_equal('a new program afterwards', con.run('seq 3 | wc -l').strip(), '3')


case_hog_is_killed_and_memory_comes_back.memory = 128


def case_stream_is_not_killed(con):
    """Three quarters of the RAM written to a tmpfs file and read back twice, 64 KiB at a
    time: nothing is killed and the program finishes. (Needs reclaim that frees clean page
    cache before the killer runs.)"""
    boot_to_shell(con)
    ok(con, 'mkdir /t && mount -t tmpfs -o size=100% tm /t')
    info = dict(re.findall(r'(?m)^(\w+):\s+(\d+) kB$', con.run('cat /proc/meminfo')))
    if 'MemTotal' not in info or 'MemAvailable' not in info:
        raise Failure('/proc/meminfo: %r' % info)
    mib = min(int(info['MemTotal']) * 3 // 4, int(info['MemAvailable']) - 16 * 1024) // 1024
    start = con.mark()
    out = con.run('oomck stream /t %d; echo st=$?' % mib, timeout=900)
    if not re.search(PASSED, out):
        raise Failure('oomck stream said: %r' % out)
    kills = killed_lines(con.text(start))
    if kills:
        raise Failure('killed while streaming: %r' % kills)
    expect_equal('what the stream left', con.run('ls -a /t').split(), ['.', '..'])
    ok(con, 'umount /t')
    expect_equal('the shell afterwards', con.run('echo still here').strip(), 'still here')


case_stream_is_not_killed.memory = 128


def case_refused_forks_hold_no_memory(con):
    """256 processes of uid 1000 at RLIMIT_NPROC 256 retry fork for two seconds: the refused
    children's stacks come back at once, so KernelStack stays within the user's own stacks,
    no out-of-memory kill happens and every process of the user ends by itself."""
    boot_to_shell(con)
    start = con.mark()
    out = con.run('oomck forks 1000 256 2; echo st=$?', timeout=900)
    if not re.search(PASSED, out):
        raise Failure('oomck forks said: %r' % out)
    if killed_lines(con.text(start)) or 'invoked oom-killer' in con.text(start):
        raise Failure('the out-of-memory killer ran while forks were refused')


# Virtual time follows the guest, so the two seconds are as many refusals on any host.
case_refused_forks_hold_no_memory.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('oom_hog_is_killed_and_memory_comes_back', case_hog_is_killed_and_memory_comes_back, None),
    ('oom_stream_is_not_killed', case_stream_is_not_killed, None),
    ('oom_refused_forks_hold_no_memory', case_refused_forks_hold_no_memory, None),
]
