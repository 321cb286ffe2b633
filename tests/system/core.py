"""Core dumps from the shell: `ulimit -c` decides whether a faulting program leaves a core file,
and the file is an ELF core of that program.

Each case boots the test archive, mounts a tmpfs on /c and types at the shell prompt,
running the programs from /c in a subshell (the prompt stays at /): with `ulimit -c 0` a crash of /bin/corechk leaves no file; with
`ulimit -c unlimited` it leaves "core", whose ELF header reads as a 32-bit big-endian core
file and which /bin/corechk checks in full (notes, the buffer the crash wrote); and
/bin/corechk's own table (the core-dumped bit, replacing an old core, core_uses_pid, a
pattern with %e and %s, and the core of a forked child that crashes without exec); and a
pattern of the pipe form, whose program the user-mode helper starts with the dump on its
standard input.
"""
import re

from console import Failure, boot_to_shell, expect_equal
from tmpfs import ok, status

SEGV_STATUS = 128 + 11


def into_tmpfs(con):
    boot_to_shell(con)
    ok(con, 'mkdir /c && mount -t tmpfs tm /c')


def case_ulimit_decides(con):
    """A limit of 0 writes nothing; no limit writes "core" with the ELF core header."""
    into_tmpfs(con)
    st, _ = status(con, '(cd /c; ulimit -c 0; exec corechk crash)')
    expect_equal('status of the crash without a core limit', st, SEGV_STATUS)
    expect_equal('files after a crash with limit 0', con.run('ls -a /c').split(), ['.', '..'])
    st, _ = status(con, '(cd /c; ulimit -c unlimited; exec corechk crash)')
    expect_equal('status of the crash with a core', st, SEGV_STATUS)
    expect_equal('files after the dump', con.run('ls /c').split(), ['core'])
    # Magic, class 1 (32-bit), data 2 (big-endian), version 1, then e_type 4 (ET_CORE).
    header = con.run("head -c 18 /c/core | cksum; printf '\\177ELF\\001\\002\\001\\000\\000\\000"
                     "\\000\\000\\000\\000\\000\\000\\000\\004' | cksum").split('\n')
    sums = [l.split()[0] for l in header if l.strip()]
    if len(sums) != 2 or sums[0] != sums[1]:
        raise Failure('the first 18 bytes of core differ from an ELF core header: %r' % header)
    out = con.run('corechk check /c/core; echo st=$?', timeout=60)
    if not re.search(r'(?m)^corechk: all \d+ checks passed\nst=0$', out):
        raise Failure('corechk check said: %r' % out)


def case_corechk_table(con):
    """/bin/corechk's table: the core-dumped bit, an old core replaced, a limit of 0,
    core_uses_pid, a pattern with the command name and the signal, and a forked child that
    crashes without exec."""
    into_tmpfs(con)
    out = con.run('(cd /c && exec corechk); echo st=$?', timeout=120)
    if not re.search(r'(?m)^corechk: all \d+ checks passed\nst=0$', out):
        raise Failure('corechk said: %r' % out)
    expect_equal('what corechk left', con.run('ls -a /c').split(), ['.', '..'])


def case_pipe_pattern(con):
    """A "|program %p" pattern: the helper starts the program with the crashed process's
    number, and what it reads on its standard input is the whole core."""
    into_tmpfs(con)
    # Renamed once whole: the program may still be reading when the shell has the status.
    ok(con, "printf '#!/bin/sh\\ncat > /c/part.$1 && mv /c/part.$1 /c/core.$1\\n' > /c/save && chmod 755 /c/save")
    ok(con, 'echo "|/c/save %p" > /proc/sys/kernel/core_pattern')
    st, _ = status(con, '(cd /c; ulimit -c unlimited; exec corechk crash)')
    expect_equal('status of the crash', st, SEGV_STATUS)
    files = []
    for _ in range(50):
        files = [f for f in con.run('ls /c').split() if f.startswith('core.')]
        if files:
            break
        con.run('sleep 0.1')
    if len(files) != 1:
        raise Failure('files after the dump: %r' % con.run('ls /c'))
    out = con.run('corechk check /c/%s; echo st=$?' % files[0], timeout=60)
    if not re.search(r'(?m)^corechk: all \d+ checks passed\nst=0$', out):
        raise Failure('corechk check of the piped core said: %r' % out)
    ok(con, 'echo core > /proc/sys/kernel/core_pattern')


# The wait for the pipe program's file counts guest time, whatever the host's load.
case_pipe_pattern.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('core_ulimit_decides', case_ulimit_decides, None),
    ('core_corechk_table', case_corechk_table, None),
    ('core_pipe_pattern', case_pipe_pattern, None),
]
