"""Another process's memory from the shell: /bin/remoteck's table.

The case boots the default initramfs and runs /bin/remoteck at the shell prompt: its own
memory through /proc/self/mem, root reading and writing a child's, a process that gave up
root refused another user's memory with EACCES, and mremap requests with a wrapping old range
or an old length that rounds to 0 refused with the target mapping intact.
"""
import re

from console import Failure, boot_to_shell


def case_remoteck(con):
    """/bin/remoteck's checks all pass."""
    boot_to_shell(con)
    out = con.run('remoteck; echo st=$?', timeout=300)
    if not re.search(r'(?m)^remoteck: all \d+ checks passed\nst=0$', out):
        raise Failure('remoteck said: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('remote_access_remoteck', case_remoteck, None),
]
