"""An oops in a system call, from the shell of the test image: debugfs "provoke_oops" makes
the writing task's call touch an unmapped address in kernel mode.

With kernel.panic_on_oops 0 the oops ends that task alone, with SIGSEGV: the report is on
the console, the shell that ran it answers and the machine goes on. With 1 the machine
panics with "Fatal exception" and restarts.
"""
import re

from console import PROMPT_RX, Failure, boot_to_shell, expect_equal
from tmpfs import ok

OOPS = r'Oops: Kernel access of bad area, sig: 11 \[#1\]'
END = r'---\[ end trace [0-9a-f]+ \]---'


def provoke(con, panic_on_oops):
    boot_to_shell(con)
    ok(con, 'mount -t debugfs none /sys/kernel/debug')
    ok(con, 'echo %d > /proc/sys/kernel/panic_on_oops' % panic_on_oops)
    # From here the report is what the case waits for.
    con.hopeless = [h for h in con.hopeless if h not in ('Oops', 'Kernel panic')]
    start = con.mark()
    # The subshell is the task that dies; the shell reports how it ended.
    con.type("sh -c 'echo x > /sys/kernel/debug/provoke_oops; echo survived'; echo st=$?\n")
    con.wait_for(OOPS, since=start, what='the oops report')
    con.wait_for(END, since=start, what='the end of the report')
    return start


def case_oops_ends_the_task(con):
    """panic_on_oops 0: the oops ends the writing task with SIGSEGV and the shell lives."""
    start = provoke(con, 0)
    con.wait_for(r'st=\d+' + PROMPT_RX, since=start, what='the prompt after the oops')
    text = con.text(start)
    # (the command line's echo holds the word too: the program's line is alone)
    if re.search(r'(?m)^survived$', text) or not re.search(r'(?m)^Segmentation fault\nst=139$', text):
        raise Failure('the task was not ended by its signal: %r' % text)
    expect_equal('the shell after the oops', ok(con, 'echo alive').strip(), 'alive')
    expect_equal('tainted by the oops', int(ok(con, 'cat /proc/sys/kernel/tainted')) & 0x80, 0x80)


case_oops_ends_the_task.test_image = True
case_oops_ends_the_task.bootargs = 'console=ttyS0,115200 ktest.none'
case_oops_ends_the_task.faults = ('BUG', 'Oops')


def case_oops_panics(con):
    """panic_on_oops 1: the oops ends the machine with "Fatal exception"."""
    start = provoke(con, 1)
    con.wait_for(r'Kernel panic - not syncing: Fatal exception', since=start, what='the panic', timeout=120)
    if con.exited(120) is None:
        raise Failure('the machine did not restart after the panic')


case_oops_panics.test_image = True
case_oops_panics.bootargs = 'console=ttyS0,115200 ktest.none'
case_oops_panics.faults = ('BUG', 'Oops', 'Kernel panic')


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('oops_ends_the_task', case_oops_ends_the_task, None),
    ('oops_panics_the_machine', case_oops_panics, None),
]
