"""Device, sysctl and socket-option programs and cgroup storage, from user space.

Both cases boot the test archive and run /bin/cgprogck at the shell prompt. The first
needs no attachment: cgroup storage maps created with good and bad attributes (a value of
4097 bytes refused), refusing deletes and unknown keys; programs of the three types loaded or
refused by the verifier. The second attaches programs to a group of a cgroup2 mount: a device
program keeps a task inside from opening or making a denied device node; sysctl programs
refuse a /proc/sys write or replace the value; socket-option programs rewrite, answer or
refuse setsockopt and getsockopt calls on a UDP socket; an attached program counts its runs in
its cgroup storage, which user space reads under the group's key.
"""
from console import boot_to_shell, run_checks


def case_bpf_cgroup_prog_loads(con):
    """/bin/cgprogck's checks without attachments all pass."""
    boot_to_shell(con)
    run_checks(con, 'cgprogck', 'cgprogck')


def case_bpf_cgroup_progs_attached(con):
    """/bin/cgprogck's checks of attached programs all pass."""
    boot_to_shell(con)
    run_checks(con, 'cgprogck attached', 'cgprogck')


case_bpf_cgroup_prog_loads.icount = True
case_bpf_cgroup_progs_attached.icount = True


# name, function, and the reason it is expected to fail while work it needs is not merged
# (None: expected to pass).
CASES = [
    ('bpf_cgroup_prog_loads', case_bpf_cgroup_prog_loads, None),
    ('bpf_cgroup_progs_attached', case_bpf_cgroup_progs_attached, None),
]
