"""Attaching programs to control groups, from user space.

The case boots the test archive and runs /bin/cgattachck at the shell prompt: device
programs attached to groups of a cgroup2 mount of its own follow the rules of the three modes
(flags 0, override, multi): flags 3 refused with nothing left attached, -EPERM under a
parent's final program and for a change of mode, -E2BIG at the 65th program, -EINVAL for the
same program twice and for a multi detach without a program, -ENOENT for a detach when
nothing is attached, queries with capacity 0 (flags and count only) and too small (-ENOSPC),
groups made later inheriting their parent's programs, and targets that are no cgroup2
directory (-EBADF) or a removed group (-ENOENT).
"""
from console import boot_to_shell, run_checks


def case_bpf_cgroup_attach(con):
    """/bin/cgattachck passes every check: modes, multi limits, inheritance, targets."""
    boot_to_shell(con)
    run_checks(con, 'cgattachck', 'cgattachck')


case_bpf_cgroup_attach.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_cgroup_attach', case_bpf_cgroup_attach, None),
]
