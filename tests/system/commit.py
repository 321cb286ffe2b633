"""The commit charge under the strict overcommit policy, through the real calls.

The case boots the test archive and runs /bin/commitck, which sets
vm.overcommit_memory to 2 for its run: fork and exit, fork and exec, mremap, mprotect, brk,
munmap, shared anonymous memory and System V segments each leave Committed_AS where it was
after a few hundred rounds, a fork that would copy more than may be committed fails with
ENOMEM, and an allocation refused at the start is still refused after a few hundred forks.
"""
import re

from console import Failure, boot_to_shell, run_checks


def case_commit_charge(con):
    """/bin/commitck passes every check and leaves the policy as it found it."""
    boot_to_shell(con)
    run_checks(con, 'commitck', 'commitck', timeout=600)
    out = con.run('cat /proc/sys/vm/overcommit_memory')
    if not re.search(r'(?m)^0$', out):
        raise Failure('vm.overcommit_memory after the run: %r' % out)


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('commit_charge', case_commit_charge, None),
]
