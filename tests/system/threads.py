"""Threads of the C library on this kernel's futexes, from the shell.

The case boots the test archive and runs /bin/threads: mutexes (normal, error-checking,
recursive) under contention, condition variables with broadcast and timed waits, robust
mutexes whose owner thread dies holding them (through the library's thread exit and through
the bare exit call, which leaves the marking and the wake-up to the kernel's robust-list
walk), priority-inheritance mutexes, pthread_join woken by the exit's clear of the thread id,
shared and private futexes across processes, and the futex call's errors.
"""
import re

from console import Failure, boot_to_shell


def case_threads(con):
    """/bin/threads passes every check and exits 0."""
    boot_to_shell(con)
    out = con.run('threads; echo st=$?', timeout=300)
    if not re.search(r'(?m)^threads: all \d+ checks passed\nst=0$', out):
        raise Failure('threads said: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('threads', case_threads, None),
]
