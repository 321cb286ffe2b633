"""Process tracing from the shell: /bin/tracer's table.

The case boots the test archive and runs /bin/tracer at the shell prompt: it attaches to
children (trace-me, attach, seize and interrupt), peeks and pokes their memory, reads and
writes their registers through GETREGS, user-area words and the general and SPE register
sets, single-steps them, stops them at system-call entry and exit (changing the call's
number on the way) and makes requests of tasks that are not traced or not stopped, which
must fail with the errors of ptrace and leave the tracee as it was.
"""
import re

from console import Failure, boot_to_shell


def case_tracer(con):
    """/bin/tracer passes every check and exits 0."""
    boot_to_shell(con)
    out = con.run('tracer; echo st=$?', timeout=300)
    if not re.search(r'(?m)^tracer: all \d+ checks passed\nst=0$', out):
        raise Failure('tracer said: %r' % out)


CASES = [
    ('trace_tracer', case_tracer, None),
]
