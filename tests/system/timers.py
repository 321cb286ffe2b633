"""POSIX clocks and timers from the shell, on a clock that counts instructions.

The case boots the test archive (under `-icount shift=0,sleep=off`, as every emulator
case: guest time is the instruction count, idle time is skipped, so that expiry times and
overrun counts do not depend on the host's speed) and runs /bin/timers: every clock id's
read, resolution, set and sleep answers, the settimeofday limit through the 64-bit call, timers with SIGEV_SIGNAL,
SIGEV_NONE, SIGEV_THREAD_ID, TIMER_ABSTIME and intervals with their signal information, the
overruns of a blocked interval timer, timer ids private to their process, the real, virtual
and profiling interval timers, alarm() and a timer on the process CPU clock.
"""
import re

from console import Failure, boot_to_shell


def case_timers(con):
    """/bin/timers passes every check and exits 0; it runs twice with the same result."""
    boot_to_shell(con)
    for run in (1, 2):
        out = con.run('timers; echo st=$?', timeout=300)
        if not re.search(r'(?m)^timers: all \d+ checks passed\nst=0$', out):
            raise Failure('run %d: timers said: %r' % (run, out))


CASES = [
    ('timers_user_checks', case_timers, None),
]
