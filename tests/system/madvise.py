"""madvise and mincore from user space, through the real calls.

The case boots the test archive, mounts a tmpfs and runs /bin/madvck in it: the
bad-input table of both calls (misaligned starts, lengths rounding to nothing or wrapping,
ranges above the address space, unknown advices, bad vectors) with the mapping checked
unchanged afterwards, discarded pages reading back as zeros, holes reported after both sides
were advised, flag advices splitting and merging regions and steering fork, lazy freeing,
deactivation and page-out keeping the data, and a tmpfs file's cache as mincore sees it,
with a hole punched through MADV_REMOVE, and memory locking (mlock, mlock2, mlockall and
their unlocks) followed through "VmLck" and mincore.
"""
import re

from console import Failure, boot_to_shell, run_checks


def ok(con, cmd):
    out = con.run('%s; echo st=$?' % cmd)
    if not re.search(r'(?m)^st=0$', out):
        raise Failure('%r failed: %r' % (cmd, out))


def case_madvise(con):
    """/bin/madvck passes every check in a tmpfs mount and leaves no file behind."""
    boot_to_shell(con)
    ok(con, 'mkdir /m && mount -t tmpfs tm /m')
    run_checks(con, 'madvck /m', 'madvck')
    left = con.run('ls -a /m').split()
    if left != ['.', '..']:
        raise Failure('madvck left files: %r' % left)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('madvise', case_madvise, None),
]
